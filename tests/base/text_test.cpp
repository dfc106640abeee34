#include <cerrno>

#include <gtest/gtest.h>

#include "base/text.h"
#include "registration/shell_tools.h"

namespace base {
namespace {

TEST(TextTest, QuoteLikeGo) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"runs ~ around\x7f\"and\\ends", R"("runs ~ around\x7f\"and\\ends")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"\xc2\x85\xef\xbb\xbf", R"("\u0085\ufeff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(TextTest, SanitizeReplacesEachInvalidByte) {
  EXPECT_EQ(sanitizeUtf8("ok"), "ok");
  // The literal is split because \xffb would be read as one hexadecimal escape.
  EXPECT_EQ(sanitizeUtf8("a\xff"
                         "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(sanitizeUtf8("\xe2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(sanitizeUtf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(sanitizeUtf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

// At each edge of the well-formed ranges: overlong forms, surrogates and code points beyond
// U+10FFFF read as U+FFFD of one byte, as do cut and broken sequences.
TEST(TextTest, DecodeUtf8AtTheEdgesOfTheRanges) {
  // The rows stand on either side of a limit: E0 9F BF would be an overlong form of U+07FF and is
  // refused, while E0 A0 80 is U+0800, the first that needs three bytes.
  const struct {
    std::string in;
    char32_t want;
    std::size_t size;
  } cases[] = {
      {"\x7f", 0x7F, 1},
      {"\xc1\xbf", 0xFFFD, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\x9f\xbf", 0xFFFD, 1},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xed\xa0\x80", 0xFFFD, 1},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},
      {"\xe2\x82", 0xFFFD, 1},
      {"\xe2\x82\x41", 0xFFFD, 1},
      {"\xf0\x9f\x98", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in));
    std::size_t size = 0;
    EXPECT_EQ(decodeUtf8(c.in, 0, size), c.want);
    EXPECT_EQ(size, c.size);
  }
}

TEST(TextTest, ReadUnicodeEscapeJoinsOnlyAWholePair) {
  const struct {
    std::string in;
    std::size_t size;
    char32_t code;
    bool lone;
  } cases[] = {
      {R"(\u0041)", 6, 0x41, false},
      {R"(\u00e9x)", 6, 0xE9, false},
      {R"(\uFFFF)", 6, 0xFFFF, false},
      {R"(\ud83d\ude00)", 12, 0x1F600, false},
      {R"(\uDBFF\uDFFF)", 12, 0x10FFFF, false},
      {R"(\ud800)", 6, 0xD800, true},
      {R"(\ud800\u0041)", 6, 0xD800, true},
      {R"(\ud800\ud800\udc00)", 6, 0xD800, true},
      {R"(\ud800\udc0)", 6, 0xD800, true},
      {R"(\ud800x\udc00)", 6, 0xD800, true},
      {R"(\udc00\ud800)", 6, 0xDC00, true},
      {R"(\u12)", 0, 0, false},
      {R"(\u12G4)", 0, 0, false},
      {R"(\U0041)", 0, 0, false},
      {R"(\x41)", 0, 0, false},
      {R"(\)", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const UnicodeEscape got = readUnicodeEscape(c.in, 0);
    EXPECT_EQ(got.size, c.size);
    if (c.size != 0) {
      EXPECT_EQ(got.code, c.code);
    }
    EXPECT_EQ(got.loneSurrogate(), c.lone);
  }
  EXPECT_EQ(readUnicodeEscape(R"(ab\u0041)", 2).code, 0x41u);
}

// The first letter is lowered in ordinary words; RFS opens with several capitals and stays.
// EDOTDOT and its text are those of Linux.
TEST(TextTest, ErrnoTextIsLowerCasedButKeepsAnAcronym) {
  const struct {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"}, {EACCES, "permission denied"},
      {ECONNREFUSED, "connection refused"},  {EIO, "input/output error"},
      {EDOTDOT, "RFS specific error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(errnoText(c.err), c.want);
  }
}

TEST(TextTest, ShellQuoteGivesOneWord) {
  const struct {
    std::string in, out;
  } cases[] = {{"plain/path-1.0", "plain/path-1.0"},
               {"A=b,c:d@e%f+g_h", "A=b,c:d@e%f+g_h"},
               {"", "''"},
               {"a b", "'a b'"},
               {"it's", "'it'\\''s'"},
               {"''", "''\\'''\\'''"},
               {"$HOME", "'$HOME'"},
               {"back\\slash", "'back\\slash'"},
               {"~user", "'~user'"},
               {"line\nbreak", "'line\nbreak'"},
               {"{\"a\":1}", "'{\"a\":1}'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shellQuote(c.in), c.out);
    // Splitting must give back the input as one word. For it's the quote is closed, an escaped
    // quote added and a new quote opened: 'it'\''s'.
    EXPECT_EQ(testtools::shellWords("x " + shellQuote(c.in)),
              (std::vector<std::string>{"x", c.in}));
    // Quoted always, a safe word still reads back as itself.
    const std::string always = shellQuote(c.in, Shell::kPosix, Quoting::kAlways);
    EXPECT_EQ(always.front(), '\'');
    EXPECT_EQ(testtools::shellWords("x " + always), (std::vector<std::string>{"x", c.in}));
  }
}

TEST(TextTest, ShellQuoteForFishEscapesQuoteAndBackslash) {
  const struct {
    std::string in, out;
  } cases[] = {{"plain", "'plain'"}, {"", "''"},           {"it's", "'it\\'s'"},
               {"a\\b", "'a\\\\b'"}, {"\\'", "'\\\\\\''"}, {"$x [y] \"z\"", "'$x [y] \"z\"'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shellQuote(c.in, Shell::kFish, Quoting::kAlways), c.out);
  }
  EXPECT_EQ(shellQuote("plain", Shell::kFish), "plain");
}

}  // namespace
}  // namespace base

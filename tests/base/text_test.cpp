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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(TextTest, SanitizeReplacesEachInvalidByte) {
  EXPECT_EQ(sanitizeUtf8("ok"), "ok");
  EXPECT_EQ(sanitizeUtf8("a\xff"
                         "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(sanitizeUtf8("\xe2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(sanitizeUtf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(sanitizeUtf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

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

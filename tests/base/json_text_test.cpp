#include "base/json_text.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace base {
namespace {

std::string written(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(JsonStringTest, EscapesOnlyWhatMustBeEscaped) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"line\nfeed\rtab\tbs\bff\f", R"("line\nfeed\rtab\tbs\bff\f")"},
      {std::string("nul\0bell\x07unit\x1f", 14), R"("nul\u0000bell\u0007unit\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      // Non-ASCII is kept as it is, except the two separators.
      {"caf\xC3\xA9 \xF0\x9F\x94\x91", "\"caf\xC3\xA9 \xF0\x9F\x94\x91\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"("a\u2028b\u2029c")"},
      // Invalid UTF-8: one U+FFFD per bad byte, never passed through.
      {"x\xFFy", "\"x\xEF\xBF\xBDy\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(written(c.in), c.want);
  }
}

// The writer copies whole words of plain bytes and long texts a piece at a time: whatever the
// position of a byte to escape, it must write what writing each character alone writes.
TEST(JsonStringTest, LongTextsAreWrittenCharacterByCharacter) {
  const auto byCharacter = [](std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
      std::size_t size = 1;
      (void)decodeUtf8(text, i, size);
      const std::string one = written(text.substr(i, size));
      out += one.substr(1, one.size() - 2);
      i += size;
    }
    return out + "\"";
  };
  const std::string stops[] = {"\"",
                               "\\",
                               "<",
                               ">",
                               "&",
                               "\n",
                               "\x01",
                               "\x1f",
                               "\x7f",
                               "\xc3\xa9",
                               "\xe2\x80\xa8",
                               "\xf0\x9f\x98\x80",
                               "\xff",
                               "\xe2\x82"};
  std::vector<std::string> texts;
  for (const std::string& stop : stops) {
    for (std::size_t at = 0; at < 20; ++at) {
      for (std::size_t size : {at, at + 1, at + 7, std::size_t{24}}) {
        std::string text = std::string(at, 'a') + stop;
        if (text.size() < size) text += std::string(size - text.size(), 'z');
        texts.push_back(text);
      }
    }
    // Around the ends of the pieces of a long text.
    for (std::size_t at : {4093u, 4094u, 4095u, 4096u, 8190u}) {
      texts.push_back(std::string(at, 'p') + stop + std::string(5000, 'q') + stop);
      texts.push_back(std::string(at, '"') + stop + "tail");
    }
  }
  std::string every;
  for (int c = 0; c < 0x80; ++c) every.push_back(static_cast<char>(c));
  for (std::size_t shift = 0; shift < 8; ++shift) texts.push_back(std::string(shift, 'x') + every);
  texts.push_back(std::string(9000, '<'));
  texts.push_back(std::string(9000, '\xff'));
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size() < 64 ? text : text.substr(0, 64) + "...");
    EXPECT_EQ(written(text), byCharacter(text));
  }
}

TEST(JsonWriterTest, WritesPiecesAfterWhatTheStringHolds) {
  std::string out = "prefix:";
  {
    JsonWriter w(out);
    w.raw('{');
    w.name("first", true);
    w.string("a\"b");
    w.name("second", false);
    w.raw("true");
    w.name("third", false);
    w.raw(std::string_view(std::string(5000, 'x')));
    w.raw('}');
  }
  EXPECT_EQ(out, "prefix:{\"first\":\"a\\\"b\",\"second\":true,\"third\":" +
                     std::string(5000, 'x') + "}");
  // Appending again keeps what was written.
  appendJsonString(out, "<");
  EXPECT_EQ(out.substr(out.size() - 9), "}\"\\u003c\"");
}

TEST(CompactRawJsonTest, KeepsTokensAndRemovesWhiteSpace) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {" { \"b\" : 1.50 ,\n\t\"a\" : [ 1e3 , -0 , 1E+3, 0.0e-2 ] } \r\n",
       R"({"b":1.50,"a":[1e3,-0,1E+3,0.0e-2]})"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"[ {} , [ [ ] ] , { \"k\" : { } } ]", R"([{},[[]],{"k":{}}])"},
      {" null ", "null"},
      {"true", "true"},
      {"-12", "-12"},
      {"\"a string\"", "\"a string\""},
      // Escapes already present are kept exactly as written.
      {R"(["\u00e9\/\"\\\n", "\uD83D\uDD11"])", R"(["\u00e9\/\"\\\n","\uD83D\uDD11"])"},
      // The five embedding characters are escaped; other non-ASCII stays raw.
      {"{\"<k>\": \"a&b\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\"}",
       "{\"\\u003ck\\u003e\":\"a\\u0026b\\u2028\\u2029\xC3\xA9\"}"},
      {"\"bad \xFF byte\"", "\"bad \xEF\xBF\xBD byte\""},
      // Duplicate members and their order survive.
      {R"({"z":1,"a":2,"z":3})", R"({"z":1,"a":2,"z":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<std::string> got = compactRawJsonText(c.in);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CompactRawJsonTest, AbsentIsNullAndPresentIsCompacted) {
  base::Result<std::string> absent = compactRawJson(std::optional<std::string>());
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, "null");
  base::Result<std::string> present = compactRawJson(std::optional<std::string>("[ 1 ]"));
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(*present, "[1]");
}

TEST(CompactRawJsonTest, RefusesTextThatIsNotOneJsonValue) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "invalid raw JSON: unexpected end of JSON input"},
      {"  ", "invalid raw JSON: unexpected end of JSON input"},
      {"{", "invalid raw JSON: unexpected end of JSON input"},
      {"[1,", "invalid raw JSON: unexpected end of JSON input"},
      {"\"abc", "invalid raw JSON: unexpected end of JSON input"},
      {"[1,]",
       "invalid raw JSON: invalid character ']' looking for beginning of value at offset 3"},
      {"{\"a\" 1}", "invalid raw JSON: invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\":2}",
       "invalid raw JSON: invalid character '\"' after object key:value pair at offset 7"},
      {"{1:2}",
       "invalid raw JSON: invalid character '1' looking for beginning of object key string at "
       "offset 1"},
      {"[1}", "invalid raw JSON: invalid character '}' after array element at offset 2"},
      {"01", "invalid raw JSON: invalid character '1' after top-level value at offset 1"},
      {"1 2", "invalid raw JSON: invalid character '2' after top-level value at offset 2"},
      {"1.", "invalid raw JSON: unexpected end of JSON input"},
      {"1.e3",
       "invalid raw JSON: invalid character 'e' after decimal point in numeric literal at offset "
       "2"},
      {"1e+", "invalid raw JSON: unexpected end of JSON input"},
      {"-x", "invalid raw JSON: invalid character 'x' in numeric literal at offset 1"},
      {"+1", "invalid raw JSON: invalid character '+' looking for beginning of value at offset 0"},
      {"tru", "invalid raw JSON: unexpected end of JSON input"},
      {"nul1",
       "invalid raw JSON: invalid character '1' in literal null (expecting 'l') at offset 3"},
      {"\"a\x01\"", "invalid raw JSON: invalid character '\\x01' in string literal at offset 2"},
      {R"("\x")", "invalid raw JSON: invalid character 'x' in string escape code at offset 2"},
      {R"("\u12g4")",
       "invalid raw JSON: invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"'single'",
       "invalid raw JSON: invalid character ''' looking for beginning of value at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<std::string> got = compactRawJsonText(c.in);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(CompactRawJsonTest, DeepNestingNeedsNoDeepStack) {
  constexpr std::size_t kDepth = 200000;
  std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  base::Result<std::string> got = compactRawJsonText(deep);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, deep);

  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"k\" : ";
  objects += "0";
  objects += std::string(kDepth, '}');
  got = compactRawJsonText(objects);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), objects.size() - 2 * kDepth);

  EXPECT_FALSE(compactRawJsonText(std::string(kDepth, '[')).ok());
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// Our validator against a well-kept parser: after many small edits of valid documents, both
// must agree on what is JSON, and what we accept must mean the same value once compacted.
TEST(CompactRawJsonTest, AgreesWithAParserOnEditedDocuments) {
  const std::string seeds[] = {
      R"({"alerts": [{"description": "password", "count": 12}, {"description": "", "count": -0}],
          "total": 1.5e+3, "nested": {"a": [true, false, null], "b": "x\"y\\z\/\u00e9"}})",
      R"([0, -1.25, 3e2, 4E-1, "a b", {}, [], [[{}]], {"k": {"k": []}}])",
      R"("just a string with < & >")",
  };
  const std::string alphabet = "{}[],:\"\\01-.eE+ tfnrl/x";
  std::mt19937 random(20260101);  // fixed: the same edits on every run
  int accepted = 0;
  int refused = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string doc = seed;
      const int edits = 1 + static_cast<int>(random() % 3);
      for (int e = 0; e < edits && !doc.empty(); ++e) {
        const std::size_t at = random() % doc.size();
        const char c = alphabet[random() % alphabet.size()];
        switch (random() % 3) {
          case 0:
            doc.erase(at, 1);
            break;
          case 1:
            doc.insert(at, 1, c);
            break;
          default:
            doc[at] = c;
            break;
        }
      }
      SCOPED_TRACE(doc);
      base::Result<std::string> ours = compactRawJsonText(doc);
      const bool theirs = nlohmann::json::accept(doc);
      ASSERT_EQ(ours.ok(), theirs) << (ours.ok() ? *ours : ours.error().message());
      if (ours.ok()) {
        ++accepted;
        EXPECT_EQ(nlohmann::json::parse(*ours), nlohmann::json::parse(doc));
        // Outside strings these cannot occur, inside they are escaped.
        EXPECT_EQ(ours->find_first_of("<>&"), std::string::npos);
      } else {
        ++refused;
      }
    }
  }
  // Both outcomes must have been exercised for the comparison to mean anything.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace base

/*
 * Checks the writing of JSON strings in two escape forms, the compaction of raw JSON text and a
 * scan under bounds on depth and number of values. Tables pair an input with the exact bytes or
 * message wanted, while generated texts are compared with a second result: the nlohmann library's
 * own output, or the same text written one character at a time. compactRawJsonText gives either
 * the compacted text or an error, and scanJson reports a grammar fault apart from a crossed bound.
 * Random edits of valid documents then compare the verdicts of both parsers.
 */
#include "base/json_text.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace base {
namespace {

std::string written(std::string_view text, JsonEscapes escapes = JsonEscapes::kEmbeddable) {
  std::string out;
  appendJsonString(out, text, escapes);
  return out;
}

TEST(JsonStringTest, EscapesOnlyWhatMustBeEscaped) {
  const struct {
    std::string in;
    std::string embeddable;
    std::string library{};  // empty: the same
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"line\nfeed\rtab\tbs\bff\f", R"("line\nfeed\rtab\tbs\bff\f")"},
      {std::string("nul\0bell\x07unit\x1f", 14), R"("nul\u0000bell\u0007unit\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      // Non-ASCII is kept as it is, except the two separators in the embeddable form.
      {"caf\xC3\xA9 \xF0\x9F\x94\x91", "\"caf\xC3\xA9 \xF0\x9F\x94\x91\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"("a\u2028b\u2029c")",
       "\"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c\""},
      // Invalid UTF-8, never passed through: one U+FFFD per bad byte, or as the library replaces.
      {"x\xFFy", "\"x\xEF\xBF\xBDy\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE2\x82z", "\"\xEF\xBF\xBD\xEF\xBF\xBDz\"", "\"\xEF\xBF\xBDz\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(written(c.in), c.embeddable);
    EXPECT_EQ(written(c.in, JsonEscapes::kLibrary), c.library.empty() ? c.embeddable : c.library);
  }
}

// The library's form must be what the JSON library writes, for every way UTF-8 can break: each
// lead byte followed by bytes at the edges of the ranges that continue it.
TEST(JsonStringTest, LibraryFormIsTheLibrarysOwn) {
  // 0x80 to 0xBF can continue a sequence, but some lead bytes narrow the range of the second byte:
  // E0 needs A0 or more, ED 9F or less, F0 90 or more, F4 8F or less. Both sides of those limits
  // are here, with ASCII bytes, a new lead byte (C2) and FF, which occurs nowhere in UTF-8.
  const unsigned char followers[] = {0x00, 'a',  0x7F, 0x80, 0x8F, 0x90,
                                     0x9F, 0xA0, 0xBF, 0xC2, 0xFF};
  std::vector<std::string> texts;
  // An int counter, because an unsigned char would wrap from 255 to 0 and the loop would not end.
  for (int lead = 0; lead < 256; ++lead) {
    for (const unsigned char second : followers) {
      for (const unsigned char third : followers) {
        // The endings leave the text at three bytes, complete a four-byte sequence such as F0 90
        // 80 80, or put a quote that must be escaped right behind a possibly broken one. Together
        // this makes 256 * 11 * 11 * 3 = 92928 texts.
        for (const std::string_view fourth : {"", "\x80", "\"z"}) {
          // Built from a list of characters, so a 0x00 stays in the text instead of ending it.
          std::string text = {static_cast<char>(lead), static_cast<char>(second),
                              static_cast<char>(third)};
          texts.push_back(text + std::string(fourth));
        }
      }
    }
  }
  for (const std::string& text : texts) {
    // dump writes without line breaks (-1), leaves non-ASCII raw (false) and puts U+FFFD where the
    // bytes are broken; its default handler would throw there. ASSERT ends the test at the first
    // mismatch.
    ASSERT_EQ(written(text, JsonEscapes::kLibrary),
              nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << testing::PrintToString(text);
  }
}

// A text is written as writing each of its characters alone writes them, wherever the characters
// that need a change stand among those that do not.
TEST(JsonStringTest, TextsAreWrittenCharacterByCharacter) {
  // Writes each character as a text of its own, strips its two quotes and joins the rest. This
  // matches the whole only in the embeddable form, where each bad byte has its own U+FFFD; the
  // library form writes E2 82 as a single one.
  const auto byCharacter = [](std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
      std::size_t size = 1;
      (void)decodeUtf8(text, i, size);
      // decodeUtf8 has set size to the length of the character at i, or to 1 for a bad byte, so E2
      // 82 is written as two separate texts.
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
    for (std::size_t at = 0; at < 10; ++at) {
      // The first stop lands at offsets 0 to 9 and the second follows after 0, 1 or 2 plain bytes.
      // With at = 5 the text is five a's, the stop, two z's and the stop again; with at = 3 the
      // stops touch.
      texts.push_back(std::string(at, 'a') + stop + std::string(at % 3, 'z') + stop);
    }
  }
  std::string every;
  for (int c = 0; c < 0x80; ++c) every.push_back(static_cast<char>(c));
  texts.push_back(every);
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(written(text), byCharacter(text));
  }
}

// White space between tokens goes, and string contents change only for embedding or broken UTF-8.
// Numbers keep their spelling, so 1.50 does not become 1.5, and members are neither sorted nor
// merged, as a round trip through nlohmann::json would do.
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

// An absent optional gives the text null, itself a JSON value, so the result can be placed into a
// document either way.
TEST(CompactRawJsonTest, AbsentIsNullAndPresentIsCompacted) {
  base::Result<std::string> absent = compactRawJson(std::optional<std::string>());
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, "null");
  base::Result<std::string> present = compactRawJson(std::optional<std::string>("[ 1 ]"));
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(*present, "[1]");
}

// A text that stops too early gets one message without an offset. Otherwise the message names the
// first byte that cannot follow and its offset counted from 0: in [1,] the bracket at 3. In 01 the
// zero is already a whole number, so the 1 is reported as coming after the top-level value.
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
    // The streamed *got is evaluated only when the assertion fails, that is, when there is a value
    // to show.
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(CompactRawJsonTest, DeepNestingNeedsNoDeepStack) {
  // A pass that called itself for each level would hold 200000 frames on the stack at once. The
  // three texts cover arrays, objects and a text that ends with its brackets still open.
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
  // Each level is opened by 7 characters, of which the two blanks around the colon go, hence 2 *
  // kDepth fewer.
  EXPECT_EQ(got->size(), objects.size() - 2 * kDepth);

  EXPECT_FALSE(compactRawJsonText(std::string(kDepth, '[')).ok());
}

// Bounds are inclusive: ten arrays inside each other pass with maxDepth 10 and fail with 9. A
// scalar has depth 0, so 7 passes with maxDepth 0 while [] does not. The mixed array holds 8
// values: the array itself, 1, [2,3], 2, 3, the object, 4 and [].
TEST(ScanJsonTest, BoundsOfNestingAndWidth) {
  const std::string deep10 = std::string(10, '[') + std::string(10, ']');
  std::string objects10;
  for (int i = 0; i < 9; ++i) objects10 += R"({"k":)";
  objects10 += "{}" + std::string(9, '}');
  const struct {
    std::string text;
    JsonBounds bounds;
    bool tooDeep;
    bool tooManyValues;
  } cases[] = {
      {deep10, {10, 100}, false, false},
      {deep10, {9, 100}, true, false},
      {objects10, {10, 100}, false, false},
      {objects10, {9, 100}, true, false},
      // Every value counts, containers and the top-level one too; member names do not.
      {R"([1,[2,3],{"a":4},[]])", {10, 8}, false, false},
      {R"([1,[2,3],{"a":4},[]])", {10, 7}, false, true},
      {"7", {0, 1}, false, false},
      {"[]", {0, 1}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.bounds.maxDepth) + " " +
                 std::to_string(c.bounds.maxValues));
    const JsonScan scan = scanJson(c.text, c.bounds);
    EXPECT_EQ(scan.tooDeep, c.tooDeep);
    EXPECT_EQ(scan.tooManyValues, c.tooManyValues);
    // A crossed bound leaves problem empty although ok() is false, so a caller has to look at the
    // flags as well.
    EXPECT_EQ(scan.problem, "");
    EXPECT_EQ(scan.ok(), !c.tooDeep && !c.tooManyValues);
  }
  // The pass stops at whichever comes first, a fault or a bound.
  const JsonScan faultFirst = scanJson("[1,]" + std::string(20, '['), {10, 100});
  EXPECT_EQ(faultFirst.problem, "invalid character ']' looking for beginning of value at offset 3");
  EXPECT_FALSE(faultFirst.tooDeep);
  // The eleventh bracket crosses maxDepth 10 and ends the pass, so the misplaced ] behind the
  // twenty brackets is not reached and gives no problem.
  const JsonScan boundFirst = scanJson(std::string(20, '[') + "1,]", {10, 100});
  EXPECT_EQ(boundFirst.problem, "");
  EXPECT_TRUE(boundFirst.tooDeep);
}

TEST(ScanJsonTest, WhereTheLastTopLevelMemberOfTheNameStarts) {
  const struct {
    std::string text;
    std::string want;  // the text from the member's value on, or "none"
  } cases[] = {
      {R"({"id":1})", "1}"},
      {R"({"id":"first","x":{"id":2},"y":"\"id\":3","id" :  4.50 })", "4.50 }"},
      {R"({"id":[7]})", "[7]}"},
      {R"({"x":{"id":2}})", "none"},
      {R"([{"id":2}])", "none"},
      {R"({"ID":2,"i\"d":3})", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const JsonScan scan = scanJson(c.text, JsonBounds{}, "id");
    ASSERT_TRUE(scan.ok()) << scan.problem;
    // npos must be sorted out first, as substr throws for a start beyond the end.
    EXPECT_EQ(scan.memberValue == std::string_view::npos ? "none" : c.text.substr(scan.memberValue),
              c.want);
  }
}

// The grammar alone: what the library could not hold or would refuse before a repair is no fault.
TEST(ScanJsonTest, NumbersOfAnySizeAndBytesToRepairAreNoFault) {
  for (const std::string text :
       {"8E888888777778888777777777777777776", "[-1e999999,123456789012345678901234567890]",
        "[\"\\ud800\xff\xc0\"]"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(scanJson(text, JsonBounds{}).ok());
  }
  // Long ones are noted, in their order.
  const JsonScan scan = scanJson(R"([12345,1,"123456",{"n":-1.5e10}])", {10, 100, 5});
  EXPECT_EQ(scan.longNumbers, (std::vector<std::string_view>{"12345", "-1.5e10"}));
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
  // Pure ASCII, so an edit adds no broken UTF-8, which compactRawJsonText would repair. These are
  // characters of brackets, numbers, escapes and literals, so many edits leave a text that is
  // nearly JSON.
  const std::string alphabet = "{}[],:\"\\01-.eE+ tfnrl/x";
  std::mt19937 random(20260101);  // fixed: the same edits on every run
  int accepted = 0;
  int refused = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string doc = seed;
      const int edits = 1 + static_cast<int>(random() % 3);
      // Stops at an empty document, since the modulo below would divide by zero.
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
        // Compares values, not bytes: both sides go through the same parser, so member order and
        // number spelling do not count here.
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

/*
 * Pins down which JSON texts give a value, which are refused and which are mended on the way.
 * Results are mostly reduced to text by shown, so one string comparison covers both a value and a
 * refusal, and the expected side is often built or parsed by nlohmann::json itself. The repairs
 * argument decides how much is mended, from kNoRepairs, where invalid UTF-8 is refused, up to
 * kEveryRepair. A counting handler shows that stray bytes are caught before any parsing, and the
 * last tests check reported byte offsets.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

// The second field stays empty, so no number is read as zero and 1e400 is still refused under
// these repairs.
constexpr base::JsonRepairs kEveryRepair{true, {}};

// The document as text with the kind of each number visible (1 and 1.0 differ), or "refused".
std::string shown(const json& j) { return j.is_discarded() ? "refused" : j.dump(); }
std::string shown(const base::JsonDocument& d) { return shown(d.value); }

TEST(ReadJsonDocumentTest, StringsReadAsTheLibraryReadsTheirRepairs) {
  // Long enough to put the two repairs far apart, at offsets 5000 and 10001. The bad byte grows
  // from one byte to three and the six-byte escape shrinks to three, so 15007 bytes come out as
  // 15006.
  const std::string longRun(5000, 'x');
  const struct {
    std::string body;  // between the quotes
    std::string want;  // the value's bytes; empty with `refused`
    // An empty want is a legal value, as the first row shows, so a refusal needs its own flag.
    bool refused = false;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC\u0000z)", std::string("A\xC3\xA9\xE2\x82\xAC") + '\0' + "z"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // Repaired where the library would refuse the whole text.
      {R"(a\ud800b)",
       "a\xEF\xBF\xBD"
       "b"},
      {R"(\udc00)", "\xEF\xBF\xBD"},
      {R"(\ud800\u0041)",
       "\xEF\xBF\xBD"
       "A"},
      {R"(\ud800\ud800\udc00)", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"(\ud800)", "\xEF\xBF\xBD"},
      {R"(\\ud800)", "\\ud800"},
      {"a\xFF\xFE", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {longRun + "\xFF" + longRun + R"(\ud800)" + longRun,
       longRun + "\xEF\xBF\xBD" + longRun + "\xEF\xBF\xBD" + longRun},
      // Refused.
      {"a\tb", "", true},
      {std::string("a") + '\x1F', "", true},
      {R"(\x)", "", true},
      {R"(\u12)", "", true},
      {R"(\uZZZZ)", "", true},
      {R"(\ud800\uZZZZ)", "", true},
      {"\\\xC3\xA9", "", true},
      {"\\\xFF", "", true},
      {R"(\U0041)", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    // A braced pair that starts with a string becomes a JSON object. Both sides go through dump,
    // so the way a character was escaped in the input makes no difference.
    const std::string want = c.refused ? "refused" : shown(json{{"k", c.want}});
    EXPECT_EQ(shown(base::readJsonDocument(R"({"k":")" + c.body + "\"}", kEveryRepair)), want);
    // The same body is tried as a member name, since names need the same repairs and refusals as
    // values.
    const std::string wantName = c.refused ? "refused" : shown(json{{c.want, nullptr}});
    EXPECT_EQ(shown(base::readJsonDocument("{\"" + c.body + "\":null}", kEveryRepair)), wantName);
  }
  // Without that repair a lone surrogate escape is the library's to refuse; invalid UTF-8 is
  // always read as U+FFFD.
  EXPECT_EQ(shown(base::readJsonDocument(R"(["\ud800"])", {})), "refused");
  EXPECT_EQ(shown(base::readJsonDocument("[\"\xFF\"]", {})), "[\"\xEF\xBF\xBD\"]");
}

TEST(ReadJsonDocumentTest, DocumentsAsTheLibraryBuildsThem) {
  const std::string longText(100, 'x');
  const std::string cases[] = {
      R"({"a":1,"b":[true,false,null,{"c":"d"}],"e":{}})",
      R"([[],[[]],{"":""},-0,1.5,-7,18446744073709551615,1e-400])",
      // A later member of the same name replaces an earlier one.
      R"({"a":"first","a":{"b":[1]},"b":2,"b":"last"})",
      R"({")" + longText + R"(":[")" + longText + R"(",")" + longText + R"("]})",
      R"(  {"a" : [ "x" , "y" ] }  )",
      "\"" + longText + "\"",
      // Refused.
      R"({"a":1,})",
      R"({"a":1} {"b":2})",
      R"(["x" "y"])",
      R"(["x")",
      R"({"a":tru})",
      R"([1e400])",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // With exceptions off, a failed parse gives a discarded value, which shown turns into
    // "refused", so the library supplies the expected result for good and bad texts alike.
    EXPECT_EQ(shown(base::readJsonDocument(text, kEveryRepair)),
              shown(json::parse(text, nullptr, false)));
  }
}

TEST(ReadJsonDocumentTest, ANumberToDropReadsAsZero) {
  const std::string text = R"({"id":1E400,"x":1E400})";
  base::JsonRepairs repairs;
  // The view points into the text itself, here at offset 6, so the text must outlive the repairs.
  // The equal number under "x" is not covered by it and still overflows, which refuses the whole
  // document.
  repairs.numberAsZero = std::string_view(text).substr(text.find('1'), 5);
  EXPECT_EQ(shown(base::readJsonDocument(text, repairs)), "refused");
  const std::string one = R"({"id":1E400,"x":[1]})";
  repairs.numberAsZero = std::string_view(one).substr(one.find('1'), 5);
  EXPECT_EQ(shown(base::readJsonDocument(one, repairs)), R"({"id":0,"x":[1]})");
}

// Counts what the library hands over, to show whether it saw a text at all.
class CountingSax final : public base::JsonSax {
 public:
  // Counts scalars and the starts of objects and arrays, but not names or ends.
  int values = 0;
  // The library stops parsing when a handler returns false; the count is at least 1 after the
  // increment, so this lets it go on.
  bool null() override { return ++values > 0; }
  bool boolean(bool /*v*/) override { return ++values > 0; }
  bool number_integer(number_integer_t /*v*/) override { return ++values > 0; }
  bool number_unsigned(number_unsigned_t /*v*/) override { return ++values > 0; }
  bool number_float(number_float_t /*v*/, const string_t& /*text*/) override {
    return ++values > 0;
  }
  bool string(string_t& /*v*/) override { return ++values > 0; }
  bool binary(binary_t& /*v*/) override { return ++values > 0; }
  bool start_object(std::size_t /*size*/) override { return ++values > 0; }
  bool key(string_t& /*name*/) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t /*size*/) override { return ++values > 0; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }
};

// The library would read these as {"a":1} (it stops at a NUL, it skips a leading byte order
// mark): they are refused before it sees them, whatever the repairs.
TEST(ReadJsonTest, StrayBytesAreRefusedUnread) {
  const struct {
    std::string text;
    // Offset of the stray byte: {"a":1} takes bytes 0 to 6, so a NUL right after it is at 7.
    std::size_t at;
  } cases[] = {
      {std::string(R"({"a":1})") + '\0' + "junk", 7},
      {std::string(R"({"a":1})") + '\0', 7},
      {std::string(R"({"a":"x)") + '\0' + "\"}", 7},
      {"\xEF\xBB\xBF{\"a\":1}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const base::JsonRepairs& repairs : {kEveryRepair, base::JsonRepairs{}, base::kNoRepairs}) {
      CountingSax sax;
      const base::JsonReading reading = base::readJson(c.text, repairs, sax);
      EXPECT_FALSE(reading.read);
      EXPECT_EQ(reading.strayByte, c.at);
      // No value reached the handler, although the text before the NUL would have produced some.
      EXPECT_EQ(sax.values, 0);
      const base::JsonDocument doc = base::readJsonDocument(c.text, repairs);
      EXPECT_EQ(shown(doc), "refused");
      EXPECT_EQ(doc.strayByte, c.at);
    }
  }
  CountingSax sax;
  const base::JsonReading reading = base::readJson(R"({"a":[1,2]})", base::kNoRepairs, sax);
  EXPECT_TRUE(reading.read);
  EXPECT_EQ(reading.strayByte, std::string_view::npos);
  // The object, the array and the two numbers make four; the name "a" is not counted.
  EXPECT_EQ(sax.values, 4);
}

// Texts that must be read as they stand keep what the library refuses refused.
TEST(ReadJsonDocumentTest, WithoutRepairsTheLibrarysRefusalsStand) {
  EXPECT_EQ(shown(base::readJsonDocument("[\"\xFF\"]", base::kNoRepairs)), "refused");
  EXPECT_EQ(shown(base::readJsonDocument(R"(["\ud800"])", base::kNoRepairs)), "refused");
  EXPECT_EQ(shown(base::readJsonDocument("[\"\xC3\xA9\"]", base::kNoRepairs)), "[\"\xC3\xA9\"]");
  // A complete surrogate pair is valid JSON and needs no repair, so it is decoded even here.
  EXPECT_EQ(shown(base::readJsonDocument(R"(["\ud83d\ude00"])", base::kNoRepairs)),
            "[\"\xF0\x9F\x98\x80\"]");
}

TEST(ReadJsonDocumentTest, WhereAndWhyTheLibraryStopped) {
  const struct {
    std::string text;
    // At an unexpected end this is the text's length, 3 for "[1,"; otherwise it is the last byte
    // read, such as the x at 3. For 1e400 that is its final digit at 5, and as the number is well
    // formed but too large, it is no syntax error.
    std::size_t failedAt;
    bool syntaxError;
  } cases[] = {
      {"", 0, true},      {"[1,", 3, true},      {"[1,x]", 3, true},
      {"[1] 2", 4, true}, {"[1e400]", 5, false}, {"[1,2]", std::string_view::npos, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const base::JsonDocument doc = base::readJsonDocument(c.text, base::kNoRepairs);
    EXPECT_EQ(doc.failedAt, c.failedAt);
    EXPECT_EQ(doc.syntaxError, c.syntaxError);
    EXPECT_EQ(doc.strayByte, std::string_view::npos);
  }
}

TEST(StrayJsonByteTest, NulAnywhereOrALeadingByteOrderMark) {
  EXPECT_EQ(base::strayJsonByte(R"({"a":1})"), std::string_view::npos);
  EXPECT_EQ(base::strayJsonByte(""), std::string_view::npos);
  // The explicit length keeps the NUL and the x after it; without it the string would end at "{}".
  EXPECT_EQ(base::strayJsonByte(std::string("{}\0x", 4)), 2u);
  EXPECT_EQ(base::strayJsonByte("\xEF\xBB\xBF{}"), 0u);
  // Past the start of the text these three bytes are an ordinary character, so they may stand
  // inside a string.
  EXPECT_EQ(base::strayJsonByte("[\"\xEF\xBB\xBF\"]"), std::string_view::npos);
}

}  // namespace

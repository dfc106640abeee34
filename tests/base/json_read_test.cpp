#include "base/json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

// Reads every string and number through the reader's own decoding, or none.
constexpr base::JsonRepair kAllLong{0, 0};
constexpr base::JsonRepair kNoneLong{SIZE_MAX, SIZE_MAX};

// The document as text with the kind of each number visible (1 and 1.0 differ), or "refused".
std::string shown(const json& j) { return j.is_discarded() ? "refused" : j.dump(); }

TEST(ReadRepairedJsonTest, StringsDecodeAsTheLibraryDoes) {
  const struct {
    std::string body;  // between the quotes
    std::string want;  // the value's bytes; empty with `refused`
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
      // Refused.
      {"a\tb", "", true},
      {std::string("a") + '\x1F', "", true},
      {R"(\x)", "", true},
      {R"(\u12)", "", true},
      {R"(\uZZZZ)", "", true},
      {R"(\ud800\uZZZZ)", "", true},
      {"\\\xC3\xA9", "", true},
      {R"(\U0041)", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string want = c.refused ? "refused" : shown(json{{"k", c.want}});
    const std::string asValue = R"({"k":")" + c.body + "\"}";
    EXPECT_EQ(shown(base::readRepairedJson(asValue, kAllLong)), want);
    EXPECT_EQ(shown(base::readRepairedJson(asValue, kNoneLong)), want);
    const std::string wantName = c.refused ? "refused" : shown(json{{c.want, nullptr}});
    const std::string asName = "{\"" + c.body + "\":null}";
    EXPECT_EQ(shown(base::readRepairedJson(asName, kAllLong)), wantName);
    EXPECT_EQ(shown(base::readRepairedJson(asName, kNoneLong)), wantName);
  }
}

TEST(ReadRepairedJsonTest, LongNumbersReadAsTheLibraryReadsThem) {
  const std::string digits(400, '7');
  const std::string zeros(400, '0');
  const struct {
    std::string number;
    bool refused = false;
  } cases[] = {
      {"123456789012345678901234567890"},
      {"-123456789012345678901234567890"},
      {"0." + zeros + "1"},
      {"-0." + zeros},
      {"1" + digits + "e-420"},
      {"1." + digits + "E+2"},
      {"2.5" + zeros + "e-330"},
      {"1" + zeros + "e-999999"},
      // Beyond a double, or not a number as JSON writes it.
      {"1" + digits, true},
      {"-1" + zeros + "E400", true},
      {"0" + digits, true},
      {"1." + digits + "e", true},
      {"1." + digits + "e+", true},
      {"1" + digits + ".", true},
      {"1" + digits + "-1", true},
      {"--" + digits, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number.substr(0, 40));
    const std::string text = R"({"n":[)" + c.number + "]}";
    const std::string want = shown(json::parse(text, nullptr, false));
    ASSERT_EQ(want == "refused", c.refused);
    EXPECT_EQ(shown(base::readRepairedJson(text, base::JsonRepair{0, 24})), want);
    EXPECT_EQ(shown(base::readRepairedJson(text, kNoneLong)), want);
  }
}

TEST(ReadRepairedJsonTest, DocumentsAsTheLibraryBuildsThem) {
  const std::string longText(100, 'x');
  const std::string cases[] = {
      R"({"a":1,"b":[true,false,null,{"c":"d"}],"e":{}})",
      R"([[],[[]],{"":""},-0,1.5,-7,18446744073709551615])",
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
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const std::string want = shown(json::parse(text, nullptr, false));
    EXPECT_EQ(shown(base::readRepairedJson(text, base::JsonRepair{0, 24})), want);
    EXPECT_EQ(shown(base::readRepairedJson(text, kNoneLong)), want);
  }
}

TEST(ReadRepairedJsonTest, ANumberToDropReadsAsZero) {
  const std::string text = R"({"id":1E400,"x":1E400})";
  base::JsonRepair repair;
  repair.zeroAt = text.find('1');
  repair.zeroSize = 5;
  EXPECT_EQ(shown(base::readRepairedJson(text, repair)), "refused");
  const std::string one = R"({"id":1E400,"x":[1]})";
  repair.zeroAt = one.find('1');
  EXPECT_EQ(shown(base::readRepairedJson(one, repair)), R"({"id":0,"x":[1]})");
}

}  // namespace

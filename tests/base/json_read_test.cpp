#include "base/json_read.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

constexpr base::JsonRepairs kEveryRepair{true, {}};

// The document as text with the kind of each number visible (1 and 1.0 differ), or "refused".
std::string shown(const json& j) { return j.is_discarded() ? "refused" : j.dump(); }

TEST(ReadRepairedJsonTest, StringsReadAsTheLibraryReadsTheirRepairs) {
  const std::string longRun(5000, 'x');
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
    const std::string want = c.refused ? "refused" : shown(json{{"k", c.want}});
    EXPECT_EQ(shown(base::readRepairedJson(R"({"k":")" + c.body + "\"}", kEveryRepair)), want);
    const std::string wantName = c.refused ? "refused" : shown(json{{c.want, nullptr}});
    EXPECT_EQ(shown(base::readRepairedJson("{\"" + c.body + "\":null}", kEveryRepair)), wantName);
  }
  // Without that repair a lone surrogate escape is the library's to refuse; invalid UTF-8 is
  // always read as U+FFFD.
  EXPECT_EQ(shown(base::readRepairedJson(R"(["\ud800"])", {})), "refused");
  EXPECT_EQ(shown(base::readRepairedJson("[\"\xFF\"]", {})), "[\"\xEF\xBF\xBD\"]");
}

TEST(ReadRepairedJsonTest, DocumentsAsTheLibraryBuildsThem) {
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
    EXPECT_EQ(shown(base::readRepairedJson(text, kEveryRepair)),
              shown(json::parse(text, nullptr, false)));
  }
}

TEST(ReadRepairedJsonTest, ANumberToDropReadsAsZero) {
  const std::string text = R"({"id":1E400,"x":1E400})";
  base::JsonRepairs repairs;
  repairs.numberAsZero = std::string_view(text).substr(text.find('1'), 5);
  EXPECT_EQ(shown(base::readRepairedJson(text, repairs)), "refused");
  const std::string one = R"({"id":1E400,"x":[1]})";
  repairs.numberAsZero = std::string_view(one).substr(one.find('1'), 5);
  EXPECT_EQ(shown(base::readRepairedJson(one, repairs)), R"({"id":0,"x":[1]})");
}

TEST(StrayJsonByteTest, NulAnywhereOrALeadingByteOrderMark) {
  EXPECT_EQ(base::strayJsonByte(R"({"a":1})"), std::string_view::npos);
  EXPECT_EQ(base::strayJsonByte(""), std::string_view::npos);
  EXPECT_EQ(base::strayJsonByte(std::string("{}\0x", 4)), 2u);
  EXPECT_EQ(base::strayJsonByte("\xEF\xBB\xBF{}"), 0u);
  EXPECT_EQ(base::strayJsonByte("[\"\xEF\xBB\xBF\"]"), std::string_view::npos);
}

}  // namespace

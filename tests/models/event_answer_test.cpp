// The event answer read straight from its text must give exactly what parsing it and reading
// the parsed value give, or decline and leave the answer to that general road.

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "models/records.h"

namespace models {
namespace {

using nlohmann::json;

// Every member of an event is set here, and the context holds raw '<', '>' and '&', which the
// writer turns into escapes. It is a bare object without a trailing comma, so rows can join copies
// into a list.
const std::string kFullEvent =
    R"({"alert_id":"a1","alert_type":"secret","state":"ACTIVE","risk_category":"secrets",)"
    R"("developer_name":"dev1","url":"https://git.example/o/r/blob/c1/app.py",)"
    R"("data_source_type":"GitHub","repo_type":"private","source_name":"ZEL_CLOUD_SCAN",)"
    R"("repo_file_path":"app.py","commit_id":"c1","commit_time":"2024-03-01T10:00:00+02:00",)"
    R"("time_generated":"2024-03-01 10:05:00","secret_hash":"h1","severity":"high",)"
    R"("tip_of_default_branch":true,"secret_activeness":"active","description":"aws_access_key",)"
    R"("is_managed_secret":false,"context":"KEY = <redacted> && more",)"
    R"("context_url":"https://git.example/o/r/commit/c1"})";

// Each row goes through both readers. Agreement alone would not be enough: a text reader that
// declined everything would never disagree, so each row also fixes whether the direct reading is
// to happen. A row that moves from one group to the other is a change of behaviour even if the
// final events stay the same.
TEST(EventAnswerTextTest, AgreesWithTheGeneralRoadOrDeclines) {
  const struct {
    const char* name;
    std::string answer;
    bool fast;  // read by the text reader
  } cases[] = {
      // The usual shapes, read directly.
      {"page of two", R"({"alerts":[)" + kFullEvent + "," + kFullEvent + "]}", true},
      {"null answer", "null", true},
      {"no alerts", "{}", true},
      {"null alerts", R"({"alerts":null})", true},
      {"empty list", R"({"alerts":[]})", true},
      {"null and empty events", R"({"alerts":[null,{}]})", true},
      {"null members",
       R"({"alerts":[{"alert_id":null,"commit_time":null,"is_managed_secret":null}]})", true},
      {"escapes",
       R"({"alerts":[{"context":"a\u003cb\u0026\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000\uFFFF"}]})",
       true},
      {"raw non-ASCII and bad bytes",
       "{\"alerts\":[{\"context\":\"\xc3\xa9\xf0\x9f\x98\x80\xff\"}]}", true},
      {"escapes after long plain runs",
       R"({"alerts":[{"context":"abcdefghijklmnop\nqrstuvw\"xyz0123456789abcdef\\",)"
       R"("url":"abcdefg\u00e9hijklmnopqrstuvwxyz"}]})",
       true},
      {"high and DEL bytes in a long run",
       "{\"alerts\":[{\"context\":"
       "\"\x7f\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}]}",
       true},
      {"members out of their usual order",
       R"({"alerts":[{"severity":"high","alert_id":"a","state":"x","alert_type":"t"}]})", true},
      {"unknown members",
       R"({"total":12,"next":null,"meta":{"a":[1,-2.5,0,true,false,null,"x",{"b":[]}]},)"
       R"("alerts":[{"extra":{"k":[0]},"alert_idx":"z","alert_id":"a"}]})",
       true},
      // Member names are read in place unless they hold an escape.
      {"escaped member names",
       R"({"al\u0065rts":[{"alert\u005fid":"a","\u0073tate":"s","x\"y":{"k\\":[]}}]})", true},
      {"escaped name of an unknown member", R"({"n\u00e9":1,"alerts":[{"\ud83d\ude00":"x"}]})",
       true},
      {"escapes first, last and alone",
       R"({"alerts":[{"alert_id":"\n","state":"a\"","url":"\u00e9b","context":""}]})", true},
      {"white space everywhere",
       " \t\r\n{ \"alerts\" : [ { \"alert_id\" : \"a\" , \"tip_of_default_branch\" : false } ] } "
       "\n",
       true},
      // Right for the general road, but left to it.
      {"key by letter case", R"({"alerts":[{"Alert_ID":"a"}]})", false},
      {"top key by letter case", R"({"ALERTS":[{"alert_id":"a"}]})", false},
      {"long s folds", "{\"alerts\":[{\"\xc5\xbftate\":\"x\"}]}", false},
      {"repeated member", R"({"alerts":[{"alert_id":"a","alert_id":"b"}]})", false},
      {"repeated alerts", R"({"alerts":[],"alerts":[{}]})", false},
      {"exponent", R"({"n":1e5,"alerts":[]})", false},
      {"long number", R"({"n":123456789012345678901234,"alerts":[]})", false},
      {"byte order mark", "\xEF\xBB\xBF{\"alerts\":[]}", false},
      {"deep nesting", R"({"n":)" + std::string(40, '[') + std::string(40, ']') + "}", false},
      // Failures: always the general road's.
      {"number for a text", R"({"alerts":[{"alert_id":5}]})", false},
      {"text for a flag", R"({"alerts":[{"is_managed_secret":"yes"}]})", false},
      {"bad time", R"({"alerts":[{"commit_time":"yesterday"}]})", false},
      {"array answer", R"([{"alert_id":"a"}])", false},
      {"text answer", R"("alerts")", false},
      {"alerts object", R"({"alerts":{"alert_id":"a"}})", false},
      {"event number", R"({"alerts":[1]})", false},
      {"trailing comma", R"({"alerts":[{"alert_id":"a",}]})", false},
      {"trailing text", R"({"alerts":[]}x)", false},
      {"two values", R"({"alerts":[]} {})", false},
      {"unterminated", R"({"alerts":[{"alert_id":"a)", false},
      {"lone high surrogate", R"({"alerts":[{"context":"\ud800x"}]})", false},
      {"lone low surrogate", R"({"alerts":[{"context":"\udc00"}]})", false},
      {"raw control character", "{\"alerts\":[{\"context\":\"a\tb\"}]}", false},
      {"raw control character after a long run",
       "{\"alerts\":[{\"context\":\"abcdefghijklmnopqrstuvw\x01xyz\"}]}", false},
      {"raw line break after a long run",
       "{\"alerts\":[{\"context\":\"abcdefghijklmnopqrst\nuvwxyz\"}]}", false},
      {"bad escape", R"({"alerts":[{"context":"\x41"}]})", false},
      {"bad escape in a member name", R"({"alerts":[{"alert\x41id":"a"}]})", false},
      {"unterminated member name", R"({"alerts":[{"alert_id)", false},
      {"escaped name by letter case", R"({"alerts":[{"\u0041lert_id":"a"}]})", false},
      {"overflowing number", R"({"n":1e400,"alerts":[]})", false},
      {"leading zero", R"({"n":01,"alerts":[]})", false},
      {"white space only", " \n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both readers get the same cleaned text. The JSON parser throws on invalid UTF-8, so without
    // this step the row holding the byte \xff would fail on the general road instead of being
    // read.
    const std::string text = base::sanitizeUtf8(c.answer);
    std::optional<std::vector<Event>> general;
    // The general road can fail in two ways, gathered here into one: a Status when the JSON is
    // well formed but a value does not fit, such as a number for alert_id, and an exception when
    // the parser refuses the text, as with a trailing comma or 1e400.
    std::optional<std::string> generalFailure;
    try {
      const base::Status s = readEventSearchAnswer(json::parse(text), general);
      if (!s) generalFailure = s.error().message();
    } catch (const json::exception& e) {
      generalFailure = e.what();
    }

    // The output starts with three default events because no row yields three. Anything left over
    // after a successful read, or anything changed by a declined one, therefore shows in the
    // comparisons below.
    std::optional<std::vector<Event>> fast = std::vector<Event>(3);
    const bool read = readEventAnswerText(text, fast);
    // This checks the choice of road only; whether the result is right is settled in the branches
    // that follow.
    EXPECT_EQ(read, c.fast);
    if (read) {
      // The streamed message is evaluated only when the expectation fails, and then generalFailure
      // holds a value, so the dereference never meets an empty optional.
      EXPECT_FALSE(generalFailure.has_value()) << *generalFailure;
      // Comparing the optionals also tells an absent list from an empty one: "null" and "{}" must
      // give no list, while {"alerts":[]} must give a list without events.
      EXPECT_EQ(fast, general);
    } else {
      // A declined read must not leave half its work behind, even when the trouble comes late. In
      // {"alerts":[{"alert_id":"a",}]} a whole member has gone by before the fault, yet the three
      // events must still be there for the general road to replace.
      EXPECT_EQ(fast, std::vector<Event>(3)) << "left untouched";
    }
  }
}

// The table above compares two readers with each other, so a member that both dropped would go
// unnoticed. Writing the event out and comparing it with a literal text closes that gap.
TEST(EventAnswerTextTest, ReadsEveryMember) {
  std::optional<std::vector<Event>> events;
  ASSERT_TRUE(readEventAnswerText(R"({"alerts":[)" + kFullEvent + "]}", events));
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(
      toJson(events),
      R"([{"alert_id":"a1","alert_type":"secret","state":"ACTIVE","risk_category":"secrets",)"
      R"("developer_name":"dev1","url":"https://git.example/o/r/blob/c1/app.py",)"
      R"("data_source_type":"GitHub","repo_type":"private","source_name":"ZEL_CLOUD_SCAN",)"
      R"("repo_file_path":"app.py","commit_id":"c1","commit_time":"2024-03-01T10:00:00+02:00",)"
      R"("time_generated":"2024-03-01 10:05:00","secret_hash":"h1","severity":"high",)"
      R"("tip_of_default_branch":true,"secret_activeness":"active",)"
      R"("description":"aws_access_key","is_managed_secret":false,)"
      R"("context":"KEY = \u003credacted\u003e \u0026\u0026 more",)"
      R"("context_url":"https://git.example/o/r/commit/c1"}])");
}

}  // namespace
}  // namespace models

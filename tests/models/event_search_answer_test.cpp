// The event search answer, read as the JSON library hands over its values: what each shape of
// answer gives, and which failure wins.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "models/records.h"

namespace models {
namespace {

using nlohmann::json;

// Every member is set, so a page built from it shows any member that the reader loses or the
// writer leaves out.
const std::string kFullEvent =
    R"({"alert_id":"a1","alert_type":"secret","state":"ACTIVE","risk_category":"secrets",)"
    R"("developer_name":"dev1","url":"https://git.example/o/r/blob/c1/app.py",)"
    R"("data_source_type":"GitHub","repo_type":"private","source_name":"ZEL_CLOUD_SCAN",)"
    R"("repo_file_path":"app.py","commit_id":"c1","commit_time":"2024-03-01T10:00:00+02:00",)"
    R"("time_generated":"2024-03-01 10:05:00","secret_hash":"h1","severity":"high",)"
    R"("tip_of_default_branch":true,"secret_activeness":"active","description":"aws_access_key",)"
    R"("is_managed_secret":false,"context":"KEY = <redacted> && more",)"
    R"("context_url":"https://git.example/o/r/commit/c1"})";

const std::string kFullEventWritten =
    R"({"alert_id":"a1","alert_type":"secret","state":"ACTIVE","risk_category":"secrets",)"
    R"("developer_name":"dev1","url":"https://git.example/o/r/blob/c1/app.py",)"
    R"("data_source_type":"GitHub","repo_type":"private","source_name":"ZEL_CLOUD_SCAN",)"
    R"("repo_file_path":"app.py","commit_id":"c1","commit_time":"2024-03-01T10:00:00+02:00",)"
    R"("time_generated":"2024-03-01 10:05:00","secret_hash":"h1","severity":"high",)"
    R"("tip_of_default_branch":true,"secret_activeness":"active",)"
    R"("description":"aws_access_key","is_managed_secret":false,)"
    R"("context":"KEY = \u003credacted\u003e \u0026\u0026 more",)"
    R"("context_url":"https://git.example/o/r/commit/c1"})";

// Marks a case whose failure is the JSON library's own message for the text.
const std::string kLibrarysFailure = "(the library's failure)";

// Gives the message the JSON library has for a text it refuses. Asking the library while the test
// runs keeps its wording out of the table, so the rows don't depend on how the library phrases an
// error.
std::string librarysFailure(const std::string& text) {
  try {
    // A text that the library accepts has no failure to return. This sentence then stands in for
    // one and shows what was read, so a row wrongly marked as refused fails with a readable
    // difference.
    return "(the library reads it as " + json::parse(text).dump() + ")";
  } catch (const json::exception& e) {
    return e.what();
  }
}

// The table pins which outcome wins when several are possible. An exact key beats a folded one on
// either side of it; between folded keys byte order decides, so "ALERT_id" beats the earlier
// "alert_ID" because 'A' (0x41) sorts before 'a' (0x61). Of repeated members the last one counts,
// so {"alert_id":5,"alert_id":"b"} reads as "b", and a misfit can't be reported as soon as it is
// met.
TEST(EventAnswerTest, EveryShapeByTheKeyRule) {
  // This is what an event with nothing set writes: the flag appears even when false, while the
  // other members are left out. Null events and events with only null members give the same text.
  const std::string managed = R"({"is_managed_secret":false})";
  const struct {
    const char* name;
    std::string answer;
    std::string want;  // the events written back, or the failure
  } cases[] = {
      {"page of two", R"({"alerts":[)" + kFullEvent + "," + kFullEvent + "]}",
       "[" + kFullEventWritten + "," + kFullEventWritten + "]"},
      {"null answer", "null", "null"},
      {"no alerts", R"({"total":0})", "null"},
      {"null alerts", R"({"alerts":null})", "null"},
      {"empty list", R"({"alerts":[]})", "[]"},
      {"null and empty events", R"({"alerts":[null,{}]})", "[" + managed + "," + managed + "]"},
      {"null members",
       R"({"alerts":[{"alert_id":null,"commit_time":null,"is_managed_secret":null}]})",
       "[" + managed + "]"},
      {"escapes",
       R"({"alerts":[{"context":"a\u003cb\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000\u2028"}]})",
       "[{\"is_managed_secret\":false,\"context\":"
       "\"a\\u003cb\\\"\\\\/\\b\\f\\n\\r\\t\xc3\xa9\xf0\x9f\x98\x80\\u0000\\u2028\"}]"},
      {"invalid UTF-8 read as U+FFFD", "{\"alerts\":[{\"context\":\"\xc3\xa9\xff\xe2\x82\"}]}",
       "[{\"is_managed_secret\":false,\"context\":\"\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}"
       "]"},
      {"members in any order", R"({"alerts":[{"severity":"high","alert_id":"a"}]})",
       R"([{"alert_id":"a","severity":"high","is_managed_secret":false}])"},
      {"unknown members of every kind",
       R"({"total":1e-400,"meta":{"a":[1,-2.5,1e5,123456789012345678901234,true,null,"x",)"
       R"({"b":[[[]]]}]},"alerts":[{"extra":{"alert_id":"no"},"alert_idx":"z","alert_id":"a"}]})",
       R"([{"alert_id":"a","is_managed_secret":false}])"},
      {"escaped member names", R"({"al\u0065rts":[{"alert\u005fid":"a","\u0073tate":"s"}]})",
       R"([{"alert_id":"a","state":"s","is_managed_secret":false}])"},
      // Letter case: the exact key wins wherever it stands, else the first in byte order.
      {"key by letter case", R"({"ALERTS":[{"Alert_ID":"a"}]})",
       R"([{"alert_id":"a","is_managed_secret":false}])"},
      {"exact key after a folded one", R"({"alerts":[{"ALERT_ID":"folded","alert_id":"exact"}]})",
       R"([{"alert_id":"exact","is_managed_secret":false}])"},
      {"exact key before a folded one", R"({"alerts":[{"alert_id":"exact","ALERT_ID":"folded"}]})",
       R"([{"alert_id":"exact","is_managed_secret":false}])"},
      {"first folded key in byte order", R"({"alerts":[{"alert_ID":"b","ALERT_id":"a"}]})",
       R"([{"alert_id":"a","is_managed_secret":false}])"},
      {"long s and Kelvin sign fold",
       "{\"alerts\":[{\"\xc5\xbftate\":\"s\",\"ris\xe2\x84\xaa_category\":\"r\"}]}",
       R"([{"state":"s","risk_category":"r","is_managed_secret":false}])"},
      // Of repeated members the last counts, also when an earlier one would not fit.
      {"repeated member", R"({"alerts":[{"alert_id":"a","alert_id":"b"}]})",
       R"([{"alert_id":"b","is_managed_secret":false}])"},
      {"repeated member that did not fit", R"({"alerts":[{"alert_id":5,"alert_id":"b"}]})",
       R"([{"alert_id":"b","is_managed_secret":false}])"},
      {"repeated alerts", R"({"alerts":[{"alert_id":"a"}],"alerts":[]})", "[]"},
      {"repeated alerts after a failing one", R"({"alerts":[1],"alerts":[{}]})",
       "[" + managed + "]"},
      {"exact alerts over folded ones", R"({"ALERTS":[{"alert_id":"a"}],"alerts":null})", "null"},
      {"folded alerts after the exact one", R"({"alerts":[],"Alerts":[1]})", "[]"},
      // Failures.
      {"number for a text", R"({"alerts":[{"alert_id":5}]})",
       "cannot unmarshal number into Event.alert_id of type string"},
      {"text for a flag", R"({"alerts":[{"is_managed_secret":"yes"}]})",
       "cannot unmarshal string into Event.is_managed_secret of type bool"},
      {"object for a text", R"({"alerts":[{"url":{"a":[1]}}]})",
       "cannot unmarshal object into Event.url of type string"},
      {"the first field in table order fails",
       R"({"alerts":[{"url":5,"state":true,"context":[]}]})",
       "cannot unmarshal bool into Event.state of type string"},
      {"bad time", R"({"alerts":[{"commit_time":"yesterday"}]})",
       R"(cannot parse "yesterday" as RFC 3339 time into Event.commit_time)"},
      {"failure in a later event", R"({"alerts":[{},{"severity":1},{"severity":[]}]})",
       "cannot unmarshal number into Event.severity of type string"},
      {"array answer", R"([{"alert_id":"a"}])", "cannot read array into the event answer object"},
      {"text answer", R"("alerts")", "cannot read string into the event answer object"},
      {"alerts object", R"({"alerts":{"alert_id":"a"}})",
       "cannot unmarshal object into list of Event"},
      {"event number", R"({"alerts":[1]})", "cannot unmarshal number into Event"},
      // Text the library refuses fails with its message, whatever was read before.
      {"trailing comma", R"({"alerts":[{"alert_id":"a",}]})", kLibrarysFailure},
      {"a misfit, then a fault", R"({"alerts":[{"alert_id":5}],})", kLibrarysFailure},
      {"two values", R"({"alerts":[]} {})", kLibrarysFailure},
      {"unterminated", R"({"alerts":[{"alert_id":"a)", kLibrarysFailure},
      {"lone surrogate", R"({"alerts":[{"context":"\ud800x"}]})", kLibrarysFailure},
      {"raw control character", "{\"alerts\":[{\"context\":\"a\tb\"}]}", kLibrarysFailure},
      {"number beyond a double", R"({"n":1e400,"alerts":[]})", kLibrarysFailure},
      {"white space only", " \n", kLibrarysFailure},
  };
  // Among misfits the order of the record's fields decides, not the order in the text: with
  // "url":5 before "state":true, the failure names state. Between events the earlier one wins, so
  // a number in the second is reported before an array in the third.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects three events, so this starting value can't be mistaken for a result. It also
    // makes a successful read replace old content: "null" has to turn this list into an absent
    // one.
    std::optional<std::vector<Event>> events = std::vector<Event>(3);
    // The raw text goes in without cleaning, so invalid UTF-8 is the reader's business here. In
    // that row the byte \xff and the cut-off pair \xe2\x82 come out as three U+FFFD, one for each
    // byte.
    const base::Status s = readEventSearchAnswer(c.answer, events);
    // A refused text fails with the library's message even if a misfit stands before the fault.
    // For {"alerts":[{"alert_id":5}],} the trailing comma is reported and not the number, so a
    // misfit has to wait until the whole text has been parsed.
    if (c.want == kLibrarysFailure) {
      // The error is read on the next line, so the test must stop here if the reading succeeded.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), librarysFailure(c.answer));
    } else {
      // One column serves for both outcomes. A read that succeeds where a failure was expected, or
      // the reverse, shows up as events compared with a message.
      EXPECT_EQ(s.ok() ? toJson(events) : s.error().message(), c.want);
    }
    // This holds for misfits and refused texts alike: events read before the failure must not
    // reach the caller.
    if (!s.ok()) {
      EXPECT_EQ(events, std::vector<Event>(3)) << "left untouched";
    }
  }
}

}  // namespace
}  // namespace models

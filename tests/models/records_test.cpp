/*
 * Checks the JSON form of the model records in both directions. Written texts are compared
 * character for character, which fixes member order, omitted members and escapes; reading is
 * checked field by field, or by the exact failure message. Single records are read through
 * readOne, which goes by way of readList, so those tests also cover the list reader. The tests
 * share no changing state and can run in any order. Several of them also check that a failed read
 * leaves its output as it was.
 */
#include "models/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace models {
namespace {

using nlohmann::json;

// One record read as the only item of a list answer.
template <typename Record>
base::Result<Record> readOne(const std::string& text) {
  // The text must be exactly one JSON value, since it is wrapped in brackets and only the first
  // item is returned. "null" becomes the list [null], which gives a default record and not an
  // absent list, so at(0) has an item to return.
  std::optional<std::vector<Record>> list;
  if (base::Status s = readList("[" + text + "]", list); !s.ok()) return s.error();
  return list->at(0);
}

TEST(SearchParamsJsonTest, WritesMembersInOrderAndOmitsEmptyTexts) {
  // The filters, page and limit are written even when empty or zero; only the four text members
  // disappear.
  SearchParams bare;
  EXPECT_EQ(toJson(bare), R"({"filters":[],"page":0,"limit":0})");

  SearchParams full;
  // The initializers are positional: id, values, op, exact_match. A missing op is left out, while
  // a missing exact_match is written as the text "true". Values can be texts or flags, and a
  // character pointer converts to bool in C++, so the texts are spelled out as std::string.
  full.Filters = {Filter{"state", {std::string("DELETED")}, "NEQ", std::nullopt},
                  Filter{"is_managed", {false}, std::nullopt, std::nullopt}};
  full.DistinctCols = "d";
  full.GroupBy = "severity,state";
  full.OrderBy = "time_generated";
  full.OrderDirection = "DESC";
  // Page and limit are grouped here but written flat, as the last two members of the outer object.
  full.Pagination = {3, 7};
  EXPECT_EQ(toJson(full),
            R"({"filters":[{"id":"state","value":["DELETED"],"op":"NEQ","exact_match":"true"},)"
            R"({"id":"is_managed","value":[false],"exact_match":"true"}],"distinctCols":"d",)"
            R"("groupBy":"severity,state","orderBy":"time_generated","orderDirection":"DESC",)"
            R"("page":3,"limit":7})");

  // With only the grouping set, the members around it must vanish one by one: "groupBy" directly
  // follows the filters and "page" directly follows it.
  SearchParams secretTypes;
  secretTypes.Filters = {Filter{"state", {std::string("DELETED")}, "NEQ", std::nullopt}};
  secretTypes.GroupBy = "description";
  secretTypes.Pagination = {1, 1000};
  EXPECT_EQ(toJson(secretTypes),
            R"({"filters":[{"id":"state","value":["DELETED"],"op":"NEQ","exact_match":"true"}],)"
            R"("groupBy":"description","page":1,"limit":1000})");
}

// The rows separate the two kinds of truth value: a flag among the values is written bare, as true
// or false, while exact_match is a quoted text. A given exact_match of "false" is kept and not
// replaced by the default.
TEST(FilterJsonTest, CustomForm) {
  const struct {
    Filter filter;
    std::string want;
  } cases[] = {
      {Filter{"severity", {std::string("high"), std::string("low")}, std::nullopt, std::nullopt},
       R"({"id":"severity","value":["high","low"],"exact_match":"true"})"},
      {Filter{"tip_of_default_branch", {true}, std::nullopt, std::nullopt},
       R"({"id":"tip_of_default_branch","value":[true],"exact_match":"true"})"},
      {Filter{"x", {std::string("a"), false}, "NEQ", "false"},
       R"({"id":"x","value":["a",false],"op":"NEQ","exact_match":"false"})"},
      {Filter{"q", {std::string("<&>")}, std::nullopt, std::nullopt},
       R"({"id":"q","value":["\u003c\u0026\u003e"],"exact_match":"true"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The copy is taken before the first write, because the default for exact_match must go into
    // the text only and not be stored in the filter.
    const Filter before = c.filter;
    EXPECT_EQ(toJson(c.filter), c.want);
    EXPECT_EQ(toJson(c.filter), c.want);  // writing twice gives the same text
    EXPECT_EQ(c.filter, before);          // and leaves the filter as it was
  }
}

// Events differ from the other two records: an empty one writes just is_managed_secret, while an
// empty data source or resource still writes every member with its zero value.
TEST(RecordJsonTest, EmptyRecords) {
  EXPECT_EQ(toJson(Event{}), R"({"is_managed_secret":false})");
  EXPECT_EQ(toJson(DataSource{}),
            R"({"name":"","type":"","connection_url":"","detector_type":"","is_monitored":false,)"
            R"("completed_setup":false,"created":"","last_updated":""})");
  EXPECT_EQ(toJson(Resource{}),
            R"({"uri":"","name":"","data_source_type":"","data_source_name":"",)"
            R"("connection_url":"","is_monitored":false,"detector_type":"","visibility":"",)"
            R"("low_count":0,"medium_count":0,"high_count":0,"critical_count":0})");
}

// Every field differs from its default, because the writer leaves out empty event members and a
// field left unset would go unchecked. TipOfDefaultBranch has to be true for the same reason, as
// false is not written.
Event fullEvent() {
  Event e;
  e.EventId = "id1";
  e.EventType = "secret";
  e.State = "ACTIVE";
  e.RiskCategory = "secrets";
  e.DeveloperName = "dev";
  e.Url = "https://h/x?a=1&b=2";
  e.DataSourceType = "github_cloud";
  e.RepoType = "cloud_private";
  e.SourceName = "ZEL_CLOUD_SCAN";
  e.RepoFilePath = "a/b.go";
  e.CommitId = "abc";
  // The half second and the offset are both there to be seen again in the written text.
  e.CommitTime = base::parseRFC3339("2024-05-06T07:08:09.5+02:00");
  e.TimeGenerated = "2024-05-07T00:00:00Z";
  e.SecretHash = "h";
  e.Severity = "high";
  e.TipOfDefaultBranch = true;
  e.SecretActiveness = "active";
  e.Description = "password";
  e.IsManagedSecret = true;
  e.Context = "key=<secret>";
  e.ContextUrl = "https://c";
  return e;
}

// The expected texts fix the written names as well as the order: EventId and EventType, for
// instance, are written as alert_id and alert_type.
TEST(RecordJsonTest, FullRecordsInTableOrder) {
  EXPECT_EQ(
      toJson(fullEvent()),
      R"({"alert_id":"id1","alert_type":"secret","state":"ACTIVE","risk_category":"secrets",)"
      R"("developer_name":"dev","url":"https://h/x?a=1\u0026b=2",)"
      R"("data_source_type":"github_cloud","repo_type":"cloud_private",)"
      R"("source_name":"ZEL_CLOUD_SCAN","repo_file_path":"a/b.go","commit_id":"abc",)"
      R"("commit_time":"2024-05-06T07:08:09.5+02:00","time_generated":"2024-05-07T00:00:00Z",)"
      R"("secret_hash":"h","severity":"high","tip_of_default_branch":true,)"
      R"("secret_activeness":"active","description":"password","is_managed_secret":true,)"
      R"("context":"key=\u003csecret\u003e","context_url":"https://c"})");

  // The record is filled by position, so swapping two fields of the same type would still compile.
  // The values all differ, which makes such a swap show in the text, and -2 shows that counts are
  // signed.
  Resource r{"u", "n", "dst", "dsn", "https://x?a&b", true, "zel", "cloud_public", 1, -2, 3, 4};
  EXPECT_EQ(toJson(r),
            R"({"uri":"u","name":"n","data_source_type":"dst","data_source_name":"dsn",)"
            R"("connection_url":"https://x?a\u0026b","is_monitored":true,"detector_type":"zel",)"
            R"("visibility":"cloud_public","low_count":1,"medium_count":-2,"high_count":3,)"
            R"("critical_count":4})");

  // The two neighbouring flags have opposite values, so exchanging them would change the text.
  DataSource d{"n", "slack", "https://s", "agent", true, false, "c", "l"};
  EXPECT_EQ(toJson(d),
            R"({"name":"n","type":"slack","connection_url":"https://s","detector_type":"agent",)"
            R"("is_monitored":true,"completed_setup":false,"created":"c","last_updated":"l"})");
}

// An absent list is written as null and an empty one as [], for each record type and for plain
// texts. List items are never dropped: repeated and empty texts stay in place.
TEST(RecordJsonTest, ListsTellAbsentFromEmpty) {
  EXPECT_EQ(toJson(std::optional<std::vector<Event>>()), "null");
  EXPECT_EQ(toJson(std::optional<std::vector<Event>>(std::vector<Event>{})), "[]");
  EXPECT_EQ(toJson(std::optional<std::vector<Event>>(std::vector<Event>{Event{}, Event{}})),
            R"([{"is_managed_secret":false},{"is_managed_secret":false}])");
  EXPECT_EQ(toJson(std::optional<std::vector<Resource>>()), "null");
  EXPECT_EQ(toJson(std::optional<std::vector<Resource>>(std::vector<Resource>{})), "[]");
  EXPECT_EQ(toJson(std::optional<std::vector<DataSource>>()), "null");
  EXPECT_EQ(toJson(std::optional<std::vector<DataSource>>(std::vector<DataSource>{})), "[]");
  EXPECT_EQ(toJson(std::optional<std::vector<std::string>>()), "null");
  EXPECT_EQ(toJson(std::vector<std::string>{}), "[]");
  EXPECT_EQ(toJson(std::vector<std::string>{"password", "password", "", "a<b&c"}),
            R"(["password","password","","a\u003cb\u0026c"])");
}

// The time comes back in its shortest form without moving to another offset. Trailing zeros of the
// fraction go, so .500 becomes .5 and .000 disappears with its point; +00:00 becomes Z, and nine
// digits of fraction survive whole.
TEST(CommitTimeTest, ReadAndWrittenBackWithItsOffset) {
  const struct {
    json in;
    std::optional<std::string> want;  // the written commit_time, or none
  } cases[] = {
      {json("2024-05-06T07:08:09.500+02:00"), "2024-05-06T07:08:09.5+02:00"},
      {json("2024-05-06T07:08:09Z"), "2024-05-06T07:08:09Z"},
      {json("2024-05-06T07:08:09.123456789-05:30"), "2024-05-06T07:08:09.123456789-05:30"},
      {json("2024-05-06T07:08:09.000+00:00"), "2024-05-06T07:08:09Z"},
      {json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    base::Result<Event> e = readOne<Event>(json{{"commit_time", c.in}}.dump());
    ASSERT_TRUE(e.ok()) << e.error().message();
    const std::string text = toJson(*e);
    if (c.want) {
      EXPECT_EQ(text, R"({"commit_time":")" + *c.want + R"(","is_managed_secret":false})");
    } else {
      // The field is checked as well as the text, so that a null is known to be read as no time
      // and not as some zero time that the writer happens to skip.
      EXPECT_FALSE(e->CommitTime.has_value());
      EXPECT_EQ(text, R"({"is_managed_secret":false})");
    }
  }
  // A missing key must end the same way as the null in the table.
  EXPECT_FALSE(readOne<Event>("{}")->CommitTime.has_value());
}

TEST(RecordReadTest, KeyRulesAndZeroValues) {
  // Two keys look ordinary but are not: "ſeverity" begins with a long s and "rısk_category" has a
  // dotless i. Both are expected to match, so an editor that normalizes these letters would empty
  // the test of its meaning. "state" and "STATE" both occur, and the exact one must win.
  const std::string answer = R"({
    "ALERT_ID": "folded", "Alert_Type": "t", "state": "exact", "STATE": "ignored",
    "ſeverity": "long s", "rısk_category": "dotless", "url": null, "unknown": {"x": [1]},
    "is_managed_secret": true, "tip_of_default_branch": null
  })";
  base::Result<Event> e = readOne<Event>(answer);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->EventId, "folded");
  EXPECT_EQ(e->EventType, "t");
  EXPECT_EQ(e->State, "exact");
  EXPECT_EQ(e->Severity, "long s");
  EXPECT_EQ(e->RiskCategory, "dotless");
  // A null leaves the zero value of the field, just as a missing key does.
  EXPECT_EQ(e->Url, "");
  EXPECT_TRUE(e->IsManagedSecret);
  EXPECT_FALSE(e->TipOfDefaultBranch);

  // Near misses are not matches.
  base::Result<Event> near = readOne<Event>(R"({"alert_id ":"x","alertid":"y"})");
  // Folding covers letters only: a trailing space or a missing underscore makes a different key,
  // which is skipped as unknown without failing the record.
  ASSERT_TRUE(near.ok());
  EXPECT_EQ(near->EventId, "");

  base::Result<Resource> r = readOne<Resource>(
      R"({"LOW_COUNT": -9223372036854775808, "high_count": 9223372036854775807,
          "Connection_Url": "c", "medium_count": null})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Both ends of the 64-bit range must be read exactly. The JSON library keeps non-negative
  // integers as unsigned, so the upper limit arrives in another number kind than the lower one.
  EXPECT_EQ(r->LowCount, INT64_MIN);
  EXPECT_EQ(r->HighCount, INT64_MAX);
  EXPECT_EQ(r->MediumCount, 0);
  EXPECT_EQ(r->ConnectionUrl, "c");

  base::Result<DataSource> d =
      readOne<DataSource>(R"({"connection_URL": "u", "IS_MONITORED": true})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->ConnectionURL, "u");
  EXPECT_TRUE(d->IsMonitored);

  // A null in place of a whole record counts as a record with nothing set, not as a failure.
  base::Result<DataSource> fromNull = readOne<DataSource>("null");
  ASSERT_TRUE(fromNull.ok());
  EXPECT_EQ(*fromNull, DataSource{});
}

// Nothing is converted to make it fit. The text "5" is no count, and 1e3 is refused although it is
// whole, because the library holds it as a floating-point number and prints it as 1000.0.
// 9223372036854775808 is one more than the largest int64 and is refused, not wrapped. Messages for
// counts quote the offending number; those for texts and flags name only its kind.
TEST(RecordReadTest, WrongKindsFailTheWholeRecord) {
  const struct {
    const char* answer;
    std::string want;
  } resources[] = {
      {R"({"low_count":"5"})", "cannot unmarshal string into Resource.low_count of type int64"},
      {R"({"low_count":1.5})", "cannot unmarshal number 1.5 into Resource.low_count of type int64"},
      {R"({"high_count":1e3})",
       "cannot unmarshal number 1000.0 into Resource.high_count of type int64"},
      {R"({"critical_count":9223372036854775808})",
       "cannot unmarshal number 9223372036854775808 into Resource.critical_count of type int64"},
      {R"({"is_monitored":"true"})",
       "cannot unmarshal string into Resource.is_monitored of type bool"},
      {R"({"name":5})", "cannot unmarshal number into Resource.name of type string"},
      {R"({"uri":["a"]})", "cannot unmarshal array into Resource.uri of type string"},
      {R"({"visibility":{}})", "cannot unmarshal object into Resource.visibility of type string"},
      {R"([1])", "cannot unmarshal array into Resource"},
      {R"("r")", "cannot unmarshal string into Resource"},
  };
  for (const auto& c : resources) {
    SCOPED_TRACE(c.answer);
    base::Result<Resource> r = readOne<Resource>(c.answer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }

  // The time must follow RFC 3339 strictly here: a space in place of the T is refused, and an
  // empty text is a failure, unlike a null, which means no time. Likewise 0 does not pass for
  // false.
  const struct {
    const char* answer;
    std::string want;
  } events[] = {
      {R"({"commit_time":"yesterday"})",
       R"(cannot parse "yesterday" as RFC 3339 time into Event.commit_time)"},
      {R"({"commit_time":"2024-05-06 07:08:09Z"})",
       R"(cannot parse "2024-05-06 07:08:09Z" as RFC 3339 time into Event.commit_time)"},
      {R"({"commit_time":""})", R"(cannot parse "" as RFC 3339 time into Event.commit_time)"},
      {R"({"commit_time":1700000000})",
       "cannot unmarshal number into Event.commit_time of type RFC 3339 time"},
      {R"({"tip_of_default_branch":0})",
       "cannot unmarshal number into Event.tip_of_default_branch of type bool"},
  };
  for (const auto& c : events) {
    SCOPED_TRACE(c.answer);
    base::Result<Event> e = readOne<Event>(c.answer);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), c.want);
  }
}

TEST(RecordReadTest, ListsKeepAbsentApartFromEmpty) {
  std::optional<std::vector<Resource>> list;
  ASSERT_TRUE(readList("null", list).ok());
  EXPECT_FALSE(list.has_value());

  // The same variable is used again, so this also shows an absent list turning into a present,
  // empty one.
  ASSERT_TRUE(readList("[]", list).ok());
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());

  std::optional<std::vector<Event>> events;
  // The null item keeps its place as a default event, so positions in the answer and in the list
  // agree.
  ASSERT_TRUE(readList(R"([{"alert_id":"a"},null,{"alert_id":"b"}])", events).ok());
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].EventId, "a");
  EXPECT_EQ((*events)[1], Event{});
  EXPECT_EQ((*events)[2].EventId, "b");

  // A failure anywhere in the list fails it and leaves the output alone.
  std::optional<std::vector<DataSource>> sources;
  // The first item is good and the second fails, yet not even the first may reach the output.
  base::Status bad = readList(R"([{"name":"a"},{"is_monitored":1}])", sources);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "cannot unmarshal number into DataSource.is_monitored of type bool");
  EXPECT_FALSE(sources.has_value());

  // The output is still absent from the failed read before, and an object is refused as a list
  // even when it is empty.
  base::Status object = readList("{}", sources);
  ASSERT_FALSE(object.ok());
  EXPECT_EQ(object.error().message(), "cannot unmarshal object into list of DataSource");
}

// Only the descriptions are returned, one for each group and in order, so a null group or one
// without a description gives an empty name and is not skipped. The count is still checked: a
// wrong kind there fails the whole answer even though its value isn't handed on. If both members
// are wrong, the description is reported.
TEST(SecretTypesAnswerTest, GroupsBySameRules) {
  std::vector<std::string> names;
  ASSERT_TRUE(
      readSecretTypesAnswer(
          R"({"alerts":[{"Description":"password","count":3,"n":7},null,{"count":1}]})", names)
          .ok());
  EXPECT_EQ(names, (std::vector<std::string>{"password", "", ""}));

  const struct {
    const char* answer;
    std::string want;  // the names joined by commas, or the failure
  } cases[] = {
      {"null", ""},
      {R"({"other":1})", ""},
      {R"({"alerts":null})", ""},
      {R"({"alerts":[]})", ""},
      {R"({"alerts":[{"description":"password","count":"3"}]})",
       "cannot unmarshal string into group.count of type int64"},
      {R"({"alerts":[{"description":7,"count":"3"}]})",
       "cannot unmarshal number into group.description of type string"},
      {R"({"alerts":[{"description":"x","count":1.5}]})",
       "cannot unmarshal number 1.5 into group.count of type int64"},
      {R"({"alerts":{"description":"x"}})", "cannot read object into the list of groups"},
      {R"({"alerts":["x"]})", "cannot read string into a group"},
      {R"([{"description":"x"}])", "cannot read array into the secret type answer object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The starting entry works for both outcomes. A failed read must keep it, and a successful one
    // must remove it: for "null" or a missing list the joined names have to be empty, which an
    // entry left behind would spoil.
    std::vector<std::string> read{"untouched"};
    const base::Status s = readSecretTypesAnswer(c.answer, read);
    std::string got;
    if (s.ok()) {
      for (const std::string& name : read) got += (got.empty() ? "" : ",") + name;
    } else {
      got = s.error().message();
      EXPECT_EQ(read, std::vector<std::string>{"untouched"});
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace models

/*
 * Checks the query code against bodies written as JSON text, then checks the generated data set it
 * runs on. A body passes through parseQuery into a Query, which search or aggregate applies to a
 * Collection, giving items for one page and a total counted before paging. Parsing refuses a wrong
 * shape, while unknown attributes and out-of-range numbers parse and are refused later, so each
 * kind of error is tested at its own stage. The search tests share six rows built afresh for every
 * test; the data set tests call makeDataset themselves.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "dataset.h"
#include "query.h"

namespace sandbox {
namespace {

using json = nlohmann::ordered_json;

// Uses EXPECT because ASSERT returns without a value and so can't be used in a function that
// returns one. A body that fails to parse is recorded as a failure and the caller goes on with a
// default Query, so further failures may follow from the same cause.
Query mustParse(const std::string& body) {
  auto q = parseQuery(body);
  EXPECT_TRUE(q.ok()) << (q.ok() ? "" : q.error().message());
  return q.ok() ? *q : Query{};
}

TEST(ParseQuery, ReadsTheClientsBody) {
  Query q = mustParse(
      R"({"filters":[{"id":"state","value":["DELETED"],"op":"NEQ","exact_match":"true"},)"
      R"({"id":"tip_of_default_branch","value":[false],"exact_match":"false"}],)"
      R"("groupBy":" description , severity,","orderBy":"severity","orderDirection":"DESC",)"
      R"("page":3,"limit":25})");
  // Fatal, because the lines below index both filters.
  ASSERT_EQ(q.filters.size(), 2u);
  EXPECT_EQ(q.filters[0].id, "state");
  EXPECT_EQ(q.filters[0].values, std::vector<json>{"DELETED"});
  // The client sends op and exact_match as strings; parsing turns them into booleans. The second
  // filter has no op, which counts as equality.
  EXPECT_TRUE(q.filters[0].notEqual);
  EXPECT_TRUE(q.filters[0].exact);
  EXPECT_EQ(q.filters[1].values, std::vector<json>{false});
  EXPECT_FALSE(q.filters[1].notEqual);
  EXPECT_FALSE(q.filters[1].exact);
  // Spaces are trimmed and the trailing comma adds no third, empty field. The parentheses around
  // the vector keep the preprocessor from splitting the macro argument at the comma inside the
  // braces.
  EXPECT_EQ(q.groupBy, (std::vector<std::string>{"description", "severity"}));
  EXPECT_EQ(q.orderBy, std::vector<std::string>{"severity"});
  EXPECT_EQ(q.orderDirection, "DESC");
  EXPECT_EQ(q.page, 3);
  EXPECT_EQ(q.limit, 25);
}

TEST(ParseQuery, DefaultsForAbsentMembers) {
  Query q = mustParse("{}");
  EXPECT_TRUE(q.filters.empty());
  EXPECT_TRUE(q.groupBy.empty());
  EXPECT_TRUE(q.orderBy.empty());
  // Pages count from 1, so an empty body asks for the first ten results.
  EXPECT_EQ(q.page, 1);
  EXPECT_EQ(q.limit, 10);
}

TEST(ParseQuery, RefusesMalformedBodies) {
  // Numbers are not coerced: page "1" in quotes and limit 2.5 are both refused.
  const struct {
    const char* body;
    const char* message;  // part of the failure text
  } cases[] = {
      {"", "not JSON"},
      {"{\"filters\":", "not JSON"},
      {"[]", "must be a JSON object"},
      {R"({"filters":{}})", "filters must be an array"},
      {R"({"filters":["state"]})", "each filter must be an object"},
      {R"({"filters":[{"value":["x"]}]})", "non-empty string id"},
      {R"({"filters":[{"id":"state","value":"x"}]})", "needs a value array"},
      {R"({"filters":[{"id":"state","value":[{"a":1}]}]})", "strings or booleans"},
      {R"({"filters":[{"id":"state","value":["x"],"op":"GT"}]})", "unsupported op \"GT\""},
      {R"({"filters":[{"id":"state","value":["x"],"exact_match":"yes"}]})", "exact_match"},
      {R"({"groupBy":1})", "groupBy must be a string"},
      {R"({"page":"1"})", "page must be an integer"},
      {R"({"limit":2.5})", "limit must be an integer"},
  };
  // A body that parses after all ends the whole test at the ASSERT, so the rows after it don't
  // run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto q = parseQuery(c.body);
    ASSERT_FALSE(q.ok());
    EXPECT_NE(q.error().message().find(c.message), std::string::npos) << q.error().message();
  }
}

TEST(Matches, ComparesValuesAsTheServiceDoes) {
  const struct {
    const char* name;
    std::vector<json> values;
    // Negates the OR over all values, not each comparison. RESOLVED against NEQ {DELETED,
    // RESOLVED} must be false; negating each value first would give true, since RESOLVED differs
    // from DELETED.
    bool notEqual;
    bool exact;
    // A null here plays the part of an attribute that the row lacks: it fails every equality but
    // passes NEQ.
    json value;
    bool want;
  } cases[] = {
      {"equal text", {"ACTIVE"}, false, true, "ACTIVE", true},
      {"letter case ignored", {"critical"}, false, true, "CRITICAL", true},
      {"values are OR-ed", {"low", "high"}, false, true, "high", true},
      {"no value matches", {"low", "high"}, false, true, "medium", false},
      {"exact match is whole value", {"pass"}, false, true, "password", false},
      {"inexact match is substring", {"PASS"}, false, false, "password", true},
      {"NEQ excludes the value", {"DELETED"}, true, true, "DELETED", false},
      {"NEQ keeps others", {"DELETED"}, true, true, "ACTIVE", true},
      {"NEQ of several", {"DELETED", "RESOLVED"}, true, true, "RESOLVED", false},
      {"boolean false", {false}, false, true, false, true},
      {"boolean mismatch", {false}, false, true, true, false},
      {"boolean against text", {true}, false, true, "true", true},
      {"text against boolean", {"false"}, false, true, false, true},
      {"missing attribute never equals", {"x"}, false, true, nullptr, false},
      {"missing attribute passes NEQ", {"x"}, true, true, nullptr, true},
      {"number", {json(3)}, false, true, 3, true},
      {"empty value list matches nothing", {}, false, true, "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by position: id, values, notEqual, exact. Swapping the two booleans would still
    // compile and quietly change what the rows test.
    Filter f{"attr", c.values, c.notEqual, c.exact};
    EXPECT_EQ(matches(f, c.value), c.want);
  }
}

TEST(CompareValues, SeveritiesByWeightAndTimesByInstant) {
  // Alphabetically "high" comes after "critical", so only ranking by weight gives a negative
  // result here. The info and low pair below would pass either way.
  EXPECT_LT(compareValues("severity", "high", "critical"), 0);
  EXPECT_GT(compareValues("severity", "medium", "LOW"), 0);
  EXPECT_LT(compareValues("severity", "info", "low"), 0);
  // Alphabetical outside the severity field.
  EXPECT_GT(compareValues("state", "high", "critical"), 0);
  // 10:00+02:00 is 08:00Z, before 09:00Z, though its text sorts after.
  EXPECT_LT(compareValues("commit_time", "2026-01-01T10:00:00+02:00", "2026-01-01T09:00:00Z"), 0);
  EXPECT_LT(compareValues("t", "2026-01-01T09:00:00Z", "2026-01-01T10:00:00Z"), 0);
  // As text the order would be reversed, because '.' sorts before 'Z'; the half second counts only
  // when both are read as times.
  EXPECT_GT(compareValues("t", "2026-01-01T09:00:00.5Z", "2026-01-01T09:00:00Z"), 0);
  // 11:00+02:00 is 09:00Z, so two different texts compare as equal.
  EXPECT_EQ(compareValues("t", "2026-01-01T11:00:00+02:00", "2026-01-01T09:00:00Z"), 0);
  EXPECT_LT(compareValues("x", nullptr, "a"), 0);
  EXPECT_LT(compareValues("x", false, true), 0);
  // Numbers compare by value; as text "10" would come before "2".
  EXPECT_LT(compareValues("x", 2, 10), 0);
}

// A small collection where every outcome can be worked out by hand.
class SearchTest : public ::testing::Test {
 protected:
  // googletest constructs the fixture anew for every test, so a test can't disturb the rows of the
  // next one.
  SearchTest() {
    const struct {
      const char* name;
      const char* severity;
      int size;
      bool managed;
    } rows[] = {
        {"a", "low", 3, false}, {"b", "critical", 1, false}, {"c", "high", 2, true},
        {"d", "low", 5, false}, {"e", "medium", 2, false},   {"f", "critical", 4, false},
    };
    for (const auto& r : rows) {
      Row row;
      row.shown = {{"name", r.name}, {"severity", r.severity}, {"size", r.size}};
      // Kept apart from the shown attributes so that filters and groups can use it while result
      // items leave it out.
      row.hidden = {{"is_managed", r.managed}};
      c.rows.push_back(row);
    }
    // Names accepted in filters, ordering and grouping. Anything else, such as "visibility", must
    // be refused, and a hidden attribute has to be listed here too.
    c.attributes = {"name", "severity", "size", "is_managed"};
    // Applies when the body has no orderBy. Rows c and e both have size 2 and keep their insertion
    // order.
    c.defaultOrder = {"size"};
    c.defaultDescending = true;
  }

  // Runs a search and reduces its items to their names, in result order. A failed search also
  // yields an empty list, but the EXPECT has recorded it by then, so a row that wants {} can't
  // pass by error.
  std::vector<std::string> names(const std::string& body) {
    auto r = search(c, mustParse(body));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& item : r->items) {
        out.push_back(item["name"].get<std::string>());
      }
    }
    return out;
  }

  Collection c;
};

TEST_F(SearchTest, FiltersOrdersAndPages) {
  // Ties keep insertion order even when descending: by severity alone b stays before f and a
  // before d. With size as second field the direction covers both, so f (4) precedes b (1) and d
  // (5) precedes a (3). A page past the end is empty, not an error.
  const struct {
    const char* body;
    std::vector<std::string> want;
  } cases[] = {
      {"{}", {"d", "f", "a", "c", "e", "b"}},  // default order: size descending
      {R"({"orderBy":"severity","orderDirection":"DESC"})", {"b", "f", "c", "e", "a", "d"}},
      {R"({"orderBy":"severity, size","orderDirection":"desc"})", {"f", "b", "c", "e", "d", "a"}},
      {R"({"orderBy":"name"})", {"a", "b", "c", "d", "e", "f"}},
      {R"({"filters":[{"id":"severity","value":["low","critical"]}],"orderBy":"name"})",
       {"a", "b", "d", "f"}},
      {R"({"filters":[{"id":"severity","value":["low"],"op":"NEQ"}],"orderBy":"name"})",
       {"b", "c", "e", "f"}},
      {R"({"filters":[{"id":"is_managed","value":[false]},{"id":"severity","value":["critical"]}],)"
       R"("orderBy":"name"})",
       {"b", "f"}},
      {R"({"orderBy":"name","page":2,"limit":4})", {"e", "f"}},
      {R"({"orderBy":"name","page":3,"limit":4})", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    EXPECT_EQ(names(tc.body), tc.want);
  }
}

TEST_F(SearchTest, HiddenAttributesFilterButAreNotShown) {
  auto r = search(c, mustParse(R"({"filters":[{"id":"is_managed","value":[true]}]})"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->items.size(), 1u);
  // This json is ordered_json, whose equality also depends on key order, so the expected keys
  // stand in the order the fixture inserted them.
  EXPECT_EQ(r->items[0], (json{{"name", "c"}, {"severity", "high"}, {"size", 2}}));
  EXPECT_EQ(r->total, 1u);
}

TEST_F(SearchTest, TotalCountsAllMatchesBeforePaging) {
  auto r = search(c, mustParse(R"({"page":1,"limit":2})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->items.size(), 2u);
  // All six rows match; the limit of 2 shortens items but not total.
  EXPECT_EQ(r->total, 6u);
}

// Each body here is well formed and gets through mustParse; it is search that refuses it, by the
// collection's attributes or by the allowed ranges. Messages are compared whole.
TEST_F(SearchTest, RefusesWhatItCannotAnswer) {
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"filters":[{"id":"visibility","value":["x"]}]})",
       "unknown filter attribute \"visibility\""},
      {R"({"orderBy":"name,colour"})", "unknown order field \"colour\""},
      {R"({"orderBy":"name","orderDirection":"up"})",
       "orderDirection must be ASC or DESC, not \"up\""},
      {R"({"page":0})", "page must be at least 1"},
      {R"({"limit":0})", "limit must be between 1 and 1000"},
      {R"({"limit":1001})", "limit must be between 1 and 1000"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto r = search(c, mustParse(tc.body));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.message);
  }
}

TEST_F(SearchTest, GroupsWithCountsLargestFirst) {
  auto r = aggregate(c, mustParse(R"({"groupBy":"severity"})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Ties (critical and low, 2 each) fall back to severity order, ascending.
  EXPECT_EQ(r->items,
            json::parse(R"([{"severity":"low","count":2},{"severity":"critical","count":2},
      {"severity":"medium","count":1},{"severity":"high","count":1}])"));
  // Counts groups, not rows: six rows fall into four severities.
  EXPECT_EQ(r->total, 4u);
}

TEST_F(SearchTest, GroupsOnSeveralFieldsAfterFiltering) {
  auto r = aggregate(c, mustParse(R"({"filters":[{"id":"severity","value":["low"],"op":"NEQ"}],)"
                                  R"("groupBy":"is_managed,severity","page":2,"limit":2})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // All groups: (false,critical)=2, (false,medium)=1, (true,high)=1; page 2 holds the last.
  EXPECT_EQ(r->items, json::parse(R"([{"is_managed":true,"severity":"high","count":1}])"));
  // Still counts all three groups, though page 2 holds just one.
  EXPECT_EQ(r->total, 3u);
}

TEST_F(SearchTest, GroupingByAnUnknownFieldFails) {
  auto r = aggregate(c, mustParse(R"({"groupBy":"secret_type"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unknown group field \"secret_type\"");
}

TEST(SplitFields, TrimsAndDropsEmptyPieces) {
  EXPECT_EQ(splitFields(" a, b,,c ,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitFields(" , ,").empty());
  EXPECT_TRUE(splitFields("").empty());
}

TEST(Dataset, IsTheSameEveryTime) {
  Dataset a = makeDataset();
  Dataset b = makeDataset();
  // Fatal, so that the loop can index b with a's positions. Rows are compared in order, so a
  // reordering counts as a difference.
  ASSERT_EQ(a.events.rows.size(), b.events.rows.size());
  for (std::size_t i = 0; i < a.events.rows.size(); ++i) {
    ASSERT_EQ(a.events.rows[i].shown, b.events.rows[i].shown) << i;
  }
}

// Recomputes the per-severity counts from the events and compares them with the counts stored on
// each resource, so a change to one side of the data has to be matched on the other.
TEST(Dataset, ResourceCountsAgreeWithTheEvents) {
  Dataset d = makeDataset();
  // Per resource URI, the severities of its findings that are not deleted.
  std::map<std::string, std::map<std::string, std::int64_t>> fromEvents;
  for (const auto& e : d.events.rows) {
    // Deleted findings are left out of the stored counts. The row is const, and the const
    // operator[] needs the key to exist, so every event must carry a state.
    if (e.shown["state"] == "DELETED") continue;
    std::string url = e.shown["url"];
    for (const auto& r : d.resources.rows) {
      std::string uri = r.shown["uri"];
      // Issues are PROJECT-N; Slack messages link to the workspace archive (left out below).
      if (url.starts_with(uri + "/") || url.starts_with(uri + "-")) {
        fromEvents[uri][e.shown["severity"].get<std::string>()]++;
      }
    }
  }
  std::int64_t total = 0;
  for (const auto& r : d.resources.rows) {
    std::string uri = r.shown["uri"];
    if (r.shown["data_source_type"] == "slack") {
      continue;
    }
    SCOPED_TRACE(uri);
    for (const char* sev : {"low", "medium", "high", "critical"}) {
      // A resource without findings gets 0 from the map's operator[], so its stored counts must be
      // zero, not merely absent.
      std::int64_t want = fromEvents[uri][sev];
      EXPECT_EQ(r.shown[std::string(sev) + "_count"].get<std::int64_t>(), want) << sev;
      total += want;
    }
  }
  // Keeps the comparison from passing on nothing: if no event URL matched a resource, zeros would
  // agree with zeros.
  EXPECT_GT(total, 100);
}

TEST(Dataset, CoversTheVarietyAnAssistantAsksAbout) {
  Dataset d = makeDataset();
  EXPECT_GE(d.dataSources.rows.size(), 5u);
  EXPECT_GE(d.resources.rows.size(), 24u);
  EXPECT_GE(d.events.rows.size(), 200u);
  // Distinct values per attribute over all events. Sets compared with EXPECT_EQ below are closed,
  // so a new severity or source must be added here as well; the others have only a minimum size.
  std::map<std::string, std::set<std::string>> seen;
  for (const auto& e : d.events.rows) {
    for (const char* key : {"state", "severity", "risk_category", "description", "repo_type",
                            "source_name", "data_source_type"}) {
      seen[key].insert(e.shown[key].get<std::string>());
    }
    // Every attribute an event shows is one the searches accept.
    for (const auto& [key, value] : e.shown.items()) {
      EXPECT_TRUE(d.events.attributes.contains(key)) << key;
    }
  }
  EXPECT_TRUE(seen["state"].contains("DELETED"));
  EXPECT_EQ(seen["severity"], (std::set<std::string>{"info", "low", "medium", "high", "critical"}));
  EXPECT_EQ(seen["risk_category"],
            (std::set<std::string>{"secrets", "pii", "non_inclusive_language"}));
  EXPECT_EQ(seen["source_name"],
            (std::set<std::string>{"ZEL_CLOUD_SCAN", "AGENT_SCAN", "CLI_SCAN"}));
  EXPECT_GE(seen["description"].size(), 8u);
  EXPECT_GE(seen["data_source_type"].size(), 5u);
  EXPECT_GE(seen["repo_type"].size(), 4u);
}

TEST(Dataset, FixedFiltersOfTheClientLeaveOutManagedAndRemovedResources) {
  Dataset d = makeDataset();
  auto r = search(
      d.resources,
      mustParse(R"({"filters":[{"id":"is_managed","value":[false],"exact_match":"true"},)"
                R"({"id":"state","value":["created"],"exact_match":"true"}],"limit":1000})"));
  ASSERT_TRUE(r.ok());
  // Proves that the filters removed something; the name checks below then look for two particular
  // resources that must not come back.
  EXPECT_LT(r->total, d.resources.rows.size());
  for (const auto& item : r->items) {
    EXPECT_NE(item["name"], "old-website");
    EXPECT_NE(item["name"], "archived-monolith");
  }
}

}  // namespace
}  // namespace sandbox

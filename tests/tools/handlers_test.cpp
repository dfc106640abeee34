/*
 * Checks the four query tools from JSON arguments to result text by running their handlers against
 * a FakeClient. A test sets the fake's canned answers, runs a handler through the fixture with an
 * argument text, then looks at the recorded calls, the returned text or failure, and the captured
 * log. The fixture owns the client, the context and a log on a manual clock, and builds a tool
 * anew for each use. Recorded calls and log text pile up within a test, so a check of one step has
 * to clear the calls first or cut off the earlier log text.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json_text.h"
#include "base/log.h"
#include "support/log_capture.h"
#include "tools/fake_client.h"
#include "tools/tools.h"

namespace tools {
namespace {

using List = std::vector<std::string>;
using Lists = std::vector<List>;

enum class Which { kEvents, kResources, kDataSources, kSecretTypes };

// GoogleTest constructs a fresh fixture for each TEST_F, so answers, calls and log text do not
// carry over from one test to another; within a test they do.
class HandlerTest : public ::testing::Test {
 protected:
  mcp::ServerTool tool(Which which) {
    switch (which) {
      case Which::kEvents:
        return QueryEvents(client, log_.logger());
      case Which::kResources:
        return QueryResources(client, log_.logger());
      case Which::kDataSources:
        return QueryDataSources(client, log_.logger());
      case Which::kSecretTypes:
        return ListSecretTypes(client, log_.logger());
    }
    // Reached only by a value outside the enumerators, since each case returns; it gives the
    // function a return on every path.
    return {};
  }

  // Runs the handler with "arguments" as given ("" for a call without the member).
  base::Result<mcp::CallToolResult> call(Which which, const char* arguments) {
    mcp::CallToolRequest request;
    request.name = tool(which).tool.name;
    // An empty text leaves request.arguments as constructed, while "null" stores a parsed JSON
    // null; the two are separate inputs.
    if (*arguments != '\0') request.arguments = mcp::Json::parse(arguments);
    // Passes the fixture's own ctx, which lets tests check by address that the handler hands that
    // object on to the client.
    return tool(which).handler(ctx, request);
  }

  // The result's one text, failing the test when the call failed or the shape is wrong.
  std::string text(Which which, const char* arguments) {
    base::Result<mcp::CallToolResult> result = call(which, arguments);
    if (!result.ok()) {
      ADD_FAILURE() << "call failed: " << result.error().message();
      return "";
    }
    // EXPECT instead of ASSERT, because GoogleTest's ASSERT macros return void and cannot be used
    // in a function that returns a string. Execution therefore goes on after a mismatch, and the
    // last return has to cope with empty content.
    EXPECT_EQ(result->content.size(), 1u);
    EXPECT_FALSE(result->isError);
    return result->content.empty() ? "" : result->content[0].text;
  }

  std::string logged() const { return log_.text(); }

  // Builds the expected log line with base::formatLogLine and the time of clock_, which nothing
  // here moves forward, so comparisons can be exact, time included. The failure text goes in as
  // the attribute "error".
  std::string errorLine(std::string_view message, std::string_view failure) const {
    return base::formatLogLine(clock_.now(), base::Level::kError, message,
                               {{"error", std::string(failure)}});
  }

  FakeClient client;
  base::Context ctx = base::Context().withCancel();

 private:
  // Declared before log_, because members are initialized in declaration order and log_ is built
  // from this clock.
  base::ManualClock clock_{base::SystemTime(std::chrono::seconds(1'700'000'000))};
  testsupport::LogCapture log_{base::Level::kInfo, clock_};
};

TEST_F(HandlerTest, EventsWithoutArgumentsSearchWithDefaults) {
  // No arguments, JSON null, an empty object and an array all read as nothing given, and none of
  // them is an error.
  for (const char* arguments : {"", "null", "{}", "[1,2]"}) {
    SCOPED_TRACE(arguments);
    client.calls.clear();
    EXPECT_EQ(text(Which::kEvents, arguments), "null");
    ASSERT_EQ(client.calls.size(), 1u);
    const RecordedCall& c = client.calls[0];
    EXPECT_EQ(c.operation, "SearchEvents");
    EXPECT_EQ(c.ctx, &ctx);
    EXPECT_EQ(c.lists, Lists(8));
    EXPECT_EQ(c.flags, (std::vector<std::optional<bool>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(c.texts, (List{"", ""}));
    EXPECT_EQ(c.pagination, (models::PaginationParams{1, 10}));
  }
  EXPECT_EQ(logged(), "");
}

TEST_F(HandlerTest, EventValuesReachTheClientInTheirPositions) {
  // Each list gets a different value, so two arguments swapped on the way to the query would show
  // as a wrong position.
  const char* arguments = R"({
    "secret_types":"password, api_key", "data_source_types":"github_cloud",
    "source_names":"CLI_SCAN", "visibilities":"cloud_public", "severities":"high,low",
    "secret_activeness":"active", "states":"ACTIVE,TRIAGED", "risk_categories":"pii",
    "tip_of_default_branch":false, "is_managed_secret":true,
    "order_by":"time_generated, severity", "order_direction":"asc", "page":2, "limit":50})";
  const Lists lists = {{"password", "api_key"}, {"github_cloud"}, {"CLI_SCAN"},
                       {"cloud_public"},        {"high", "low"},  {"active"},
                       {"ACTIVE", "TRIAGED"},   {"pii"}};
  EXPECT_EQ(text(Which::kEvents, arguments), "null");
  ASSERT_EQ(client.calls.size(), 1u);
  EXPECT_EQ(client.calls[0].operation, "SearchEvents");
  EXPECT_EQ(client.calls[0].lists, lists);
  // false was given and must arrive as false, not as the empty optional of a missing flag; the two
  // flags differ, so a swap would show.
  EXPECT_EQ(client.calls[0].flags, (std::vector<std::optional<bool>>{false, true}));
  EXPECT_EQ(client.calls[0].texts, (List{"time_generated, severity", "asc"}));
  EXPECT_EQ(client.calls[0].pagination, (models::PaginationParams{2, 50}));

  // The same call with a grouping aggregates; the ordering is dropped without a word.
  client.calls.clear();
  client.aggregateAnswer = std::optional<std::string>("{}");
  // Replacing zero characters at index 1 inserts the group_by member right after the opening
  // brace; its trailing comma joins it to secret_types.
  const std::string grouped =
      std::string(arguments).replace(1, 0, R"("group_by":"severity,state",)");
  EXPECT_EQ(text(Which::kEvents, grouped.c_str()), "{}");
  ASSERT_EQ(client.calls.size(), 1u);
  EXPECT_EQ(client.calls[0].operation, "AggregateEvents");
  EXPECT_EQ(client.calls[0].ctx, &ctx);
  EXPECT_EQ(client.calls[0].lists, lists);
  EXPECT_EQ(client.calls[0].flags, (std::vector<std::optional<bool>>{false, true}));
  // An aggregate call records only the group-by text, hence one entry where the search had two.
  EXPECT_EQ(client.calls[0].texts, (List{"severity,state"}));
  EXPECT_EQ(client.calls[0].pagination, (models::PaginationParams{2, 50}));
  EXPECT_EQ(logged(), "");
}

// The choice depends on group_by being non-empty, without trimming: two blanks aggregate and are
// passed on as two blanks, while "" searches just as a missing group_by does. An order_by or
// order_direction does not affect it.
TEST_F(HandlerTest, GroupByAloneChoosesAggregation) {
  const struct {
    Which which;
    const char* arguments;
    std::string operation;
    std::string groupBy;  // empty when searching
  } cases[] = {
      {Which::kEvents, R"({"group_by":"  "})", "AggregateEvents", "  "},
      {Which::kEvents, R"({"group_by":""})", "SearchEvents", ""},
      {Which::kEvents, R"({"order_by":"severity"})", "SearchEvents", ""},
      {Which::kResources, R"({"group_by":" "})", "AggregateResources", " "},
      {Which::kResources, R"({"group_by":"","order_direction":"DESC"})", "SearchResources", ""},
      {Which::kDataSources, R"({"group_by":"type,detector_type"})", "AggregateDataSources",
       "type,detector_type"},
      {Which::kDataSources, R"({"group_by":" "})", "AggregateDataSources", " "},
      {Which::kDataSources, R"({})", "SearchDataSources", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    client.calls.clear();
    EXPECT_EQ(text(c.which, c.arguments), "null");
    ASSERT_EQ(client.calls.size(), 1u);
    EXPECT_EQ(client.calls[0].operation, c.operation);
    // Search rows skip this check because their texts hold the ordering, or nothing for data
    // sources.
    if (!c.groupBy.empty()) {
      EXPECT_EQ(client.calls[0].texts, List{c.groupBy});
    }
  }
}

// Makes four calls first and inspects them afterwards by index, so the order of the calls here
// fixes which entry is which.
TEST_F(HandlerTest, ResourceAndDataSourceValuesReachTheClientInTheirPositions) {
  EXPECT_EQ(
      text(Which::kResources, R"({"data_source_types":"slack","detector_types":"zel, agent",)"
                              R"("visibilities":"unknown","order_by":"high_count,critical_count",)"
                              R"("order_direction":"desc","limit":50})"),
      "null");
  EXPECT_EQ(text(Which::kResources,
                 R"({"visibilities":"a","group_by":"visibility","order_by":"name","page":3,)"
                 R"("limit":5})"),
            "null");
  EXPECT_EQ(text(Which::kDataSources,
                 R"({"data_source_types":"github_cloud,slack","detector_types":"cli"})"),
            "null");
  EXPECT_EQ(text(Which::kDataSources, R"({"group_by":"type","page":3,"limit":5})"), "null");
  ASSERT_EQ(client.calls.size(), 4u);

  EXPECT_EQ(client.calls[0].operation, "SearchResources");
  EXPECT_EQ(client.calls[0].lists, (Lists{{"slack"}, {"zel", "agent"}, {"unknown"}}));
  EXPECT_EQ(client.calls[0].texts, (List{"high_count,critical_count", "desc"}));
  // limit was given and page was not, so only page takes its default.
  EXPECT_EQ(client.calls[0].pagination, (models::PaginationParams{1, 50}));

  EXPECT_EQ(client.calls[1].operation, "AggregateResources");
  EXPECT_EQ(client.calls[1].lists, (Lists{{}, {}, {"a"}}));
  EXPECT_EQ(client.calls[1].texts, (List{"visibility"}));
  EXPECT_EQ(client.calls[1].pagination, (models::PaginationParams{3, 5}));

  EXPECT_EQ(client.calls[2].operation, "SearchDataSources");
  EXPECT_EQ(client.calls[2].lists, (Lists{{"github_cloud", "slack"}, {"cli"}}));
  EXPECT_EQ(client.calls[2].pagination, (models::PaginationParams{1, 10}));

  EXPECT_EQ(client.calls[3].operation, "AggregateDataSources");
  EXPECT_EQ(client.calls[3].lists, (Lists{{}, {}}));
  EXPECT_EQ(client.calls[3].texts, (List{"type"}));
  EXPECT_EQ(client.calls[3].pagination, (models::PaginationParams{3, 5}));
  for (const RecordedCall& c : client.calls) EXPECT_EQ(c.ctx, &ctx);
}

// For each list tool a success without a value is written as null, and a success with an empty
// list as []. Both come from the client's answer, so the fake is set to each in turn.
TEST_F(HandlerTest, ListResultsTellNullFromEmpty) {
  EXPECT_EQ(text(Which::kEvents, "{}"), "null");
  // An optional that holds an empty vector, as opposed to the empty optional that the fake starts
  // with.
  client.eventsAnswer = std::optional<std::vector<models::Event>>(std::vector<models::Event>{});
  EXPECT_EQ(text(Which::kEvents, "{}"), "[]");
  models::Event event;
  event.EventId = "e1";
  event.Context = "token=<redacted> & more\xE2\x80\xA8";
  // The default event shows that empty members are left out while is_managed_secret is written
  // even when false.
  client.eventsAnswer = std::optional<std::vector<models::Event>>({event, models::Event{}});
  EXPECT_EQ(text(Which::kEvents, "{}"),
            R"([{"alert_id":"e1","is_managed_secret":false,)"
            R"("context":"token=\u003credacted\u003e \u0026 more\u2028"},)"
            R"({"is_managed_secret":false}])");

  EXPECT_EQ(text(Which::kResources, "{}"), "null");
  client.resourcesAnswer =
      std::optional<std::vector<models::Resource>>(std::vector<models::Resource>{});
  EXPECT_EQ(text(Which::kResources, "{}"), "[]");
  models::Resource resource;
  resource.Name = "repo";
  // The expected text has the other members too: unlike an event, a resource writes its empty
  // strings and zero counts.
  resource.HighCount = 3;
  client.resourcesAnswer = std::optional<std::vector<models::Resource>>({resource});
  EXPECT_EQ(text(Which::kResources, "{}"),
            R"([{"uri":"","name":"repo","data_source_type":"","data_source_name":"",)"
            R"("connection_url":"","is_monitored":false,"detector_type":"","visibility":"",)"
            R"("low_count":0,"medium_count":0,"high_count":3,"critical_count":0}])");

  EXPECT_EQ(text(Which::kDataSources, "{}"), "null");
  client.dataSourcesAnswer =
      std::optional<std::vector<models::DataSource>>(std::vector<models::DataSource>{});
  EXPECT_EQ(text(Which::kDataSources, "{}"), "[]");
  models::DataSource source;
  source.ConnectionURL = "https://h/?a=1&b=2";
  client.dataSourcesAnswer = std::optional<std::vector<models::DataSource>>({source});
  EXPECT_EQ(text(Which::kDataSources, "{}"),
            R"([{"name":"","type":"","connection_url":"https://h/?a=1\u0026b=2",)"
            R"("detector_type":"","is_monitored":false,"completed_setup":false,"created":"",)"
            R"("last_updated":""}])");
  EXPECT_EQ(logged(), "");
}

// Compacting drops the blanks between tokens and escapes <, > and & inside strings, but leaves
// numbers as spelled: 1.50 keeps its zero, 1e3 is not expanded to 1000 and -0 keeps its sign.
// Parsing and writing the value again could lose this. No answer and the text null both give null.
TEST_F(HandlerTest, AggregatesAreCompactedTokenForToken) {
  const struct {
    std::optional<std::string> raw;
    std::string want;
  } cases[] = {
      {std::nullopt, "null"},
      {"null", "null"},
      {" {\n  \"severity\" : \"high\",\n  \"count\" : 1.50, \"x\": 1e3 }",
       R"({"severity":"high","count":1.50,"x":1e3})"},
      {"[ { \"k\" : \"<a & b>\" } ]", R"([{"k":"\u003ca \u0026 b\u003e"}])"},
      {"-0", "-0"},
  };
  for (const Which which : {Which::kEvents, Which::kResources, Which::kDataSources}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want);
      client.aggregateAnswer = c.raw;
      EXPECT_EQ(text(which, R"({"group_by":"severity"})"), c.want);
    }
  }
  EXPECT_EQ(logged(), "");
}

// The tool ignores its arguments, so values that fail the readers of other tools, such as a text
// for page, still succeed here. Duplicates and the empty entry must survive: the list is neither
// filtered nor made unique.
TEST_F(HandlerTest, SecretTypesIgnoreArgumentsAndKeepTheListAsIs) {
  EXPECT_EQ(text(Which::kSecretTypes, ""), "[]");
  client.secretTypesAnswer = List{"password", "password", "", "a<b&c"};
  for (const char* arguments : {"", "{}", R"({"page":"x","group_by":1})", "[3]"}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(text(Which::kSecretTypes, arguments),
              R"(["password","password","","a\u003cb\u0026c"])");
  }
  ASSERT_EQ(client.calls.size(), 5u);
  for (const RecordedCall& c : client.calls) {
    EXPECT_EQ(c.operation, "FetchSecretTypes");
    EXPECT_EQ(c.ctx, &ctx);
  }
  EXPECT_EQ(logged(), "");
}

// One row for a call that must fail while reading its arguments. failure is used twice, as the
// returned error message and as the error attribute of the log line whose message is logged.
struct ReaderFailure {
  Which which;
  const char* arguments;
  std::string logged;
  std::string failure;
};

// Every reading step of every tool: its own logged message and the reader's failure, with the
// arguments after it never read (a later bad argument would otherwise win).
const ReaderFailure kReaderFailures[] = {
    {Which::kEvents, R"({"secret_types":["a"],"page":"x"})", "Failed to get secret types argument",
     "failed to get secret_types argument: parameter secret_types is not of type string, is "
     "array"},
    {Which::kEvents, R"({"data_source_types":1,"page":"x"})",
     "Failed to get data source types argument",
     "failed to get data_source_types argument: parameter data_source_types is not of type "
     "string, is number"},
    {Which::kEvents, R"({"source_names":null,"page":"x"})", "Failed to get source names argument",
     "failed to get source_names argument: parameter source_names is not of type string, is "
     "null"},
    {Which::kEvents, R"({"visibilities":true,"page":"x"})", "Failed to get visibilities argument",
     "failed to get visibilities argument: parameter visibilities is not of type string, is "
     "bool"},
    {Which::kEvents, R"({"severities":{},"page":"x"})", "Failed to get severities argument",
     "failed to get severities argument: parameter severities is not of type string, is object"},
    {Which::kEvents, R"({"secret_activeness":1,"page":"x"})",
     "Failed to get secret activeness argument",
     "failed to get secret_activeness argument: parameter secret_activeness is not of type "
     "string, is number"},
    {Which::kEvents, R"({"states":[],"page":"x"})", "Failed to get states argument",
     "failed to get states argument: parameter states is not of type string, is array"},
    {Which::kEvents, R"({"risk_categories":2,"page":"x"})",
     "Failed to get risk categories argument",
     "failed to get risk_categories argument: parameter risk_categories is not of type string, "
     "is number"},
    {Which::kEvents, R"({"tip_of_default_branch":"true","is_managed_secret":1})",
     "Failed to get tip of default branch argument",
     "failed to get tip_of_default_branch argument: parameter tip_of_default_branch is not of "
     "type bool, is string"},
    {Which::kEvents, R"({"is_managed_secret":"yes","group_by":1,"page":"x"})",
     "Failed to get is managed secret argument",
     "failed to get is_managed_secret argument: parameter is_managed_secret is not of type bool, "
     "is string"},
    {Which::kEvents, R"({"group_by":7,"order_by":1})", "Failed to get group by argument",
     "parameter group_by is not of type string, is number"},
    {Which::kEvents, R"({"group_by":"g","order_by":[],"order_direction":1})",
     "Failed to get order by argument", "parameter order_by is not of type string, is array"},
    {Which::kEvents, R"({"group_by":"g","order_direction":null,"page":"x"})",
     "Failed to get order direction argument",
     "parameter order_direction is not of type string, is null"},
    {Which::kEvents, R"({"group_by":"g","page":"2"})", "Failed to get pagination parameters",
     "failed to get page argument: parameter page is not of type number, is string"},
    {Which::kEvents, R"({"limit":null})", "Failed to get pagination parameters",
     "failed to get limit argument: parameter limit is not of type number, is null"},

    {Which::kResources, R"({"data_source_types":1,"detector_types":1})",
     "Failed to get data source type argument",
     "failed to get data_source_types argument: parameter data_source_types is not of type "
     "string, is number"},
    {Which::kResources, R"({"detector_types":5,"visibilities":5})",
     "Failed to get detector type argument",
     "failed to get detector_types argument: parameter detector_types is not of type string, is "
     "number"},
    {Which::kResources, R"({"visibilities":["a"],"group_by":1})",
     "Failed to get resource visibility argument",
     "failed to get visibilities argument: parameter visibilities is not of type string, is "
     "array"},
    {Which::kResources, R"({"group_by":false,"order_by":1})", "Failed to get group by argument",
     "parameter group_by is not of type string, is bool"},
    {Which::kResources, R"({"order_by":{},"order_direction":1})", "Failed to get order by argument",
     "parameter order_by is not of type string, is object"},
    {Which::kResources, R"({"order_direction":1,"page":"x"})",
     "Failed to get order direction argument",
     "parameter order_direction is not of type string, is number"},
    {Which::kResources, R"({"page":1,"limit":"10"})", "Failed to get pagination parameters",
     "failed to get limit argument: parameter limit is not of type number, is string"},

    {Which::kDataSources, R"({"data_source_types":null,"detector_types":1})",
     "Failed to get data source type argument",
     "failed to get data_source_types argument: parameter data_source_types is not of type "
     "string, is null"},
    {Which::kDataSources, R"({"detector_types":1,"group_by":1})",
     "Failed to get detector type argument",
     "failed to get detector_types argument: parameter detector_types is not of type string, is "
     "number"},
    {Which::kDataSources, R"({"group_by":3,"page":"x"})", "Failed to get group by argument",
     "parameter group_by is not of type string, is number"},
    {Which::kDataSources, R"({"page":[1]})", "Failed to get pagination parameters",
     "failed to get page argument: parameter page is not of type number, is array"},
};

TEST_F(HandlerTest, ReaderFailuresAreLoggedOnceAndReturnedUnchanged) {
  for (const ReaderFailure& c : kReaderFailures) {
    SCOPED_TRACE(c.arguments);
    // The captured log only grows, so its length before the call marks where this row's output
    // begins.
    const std::string before = logged();
    base::Result<mcp::CallToolResult> result = call(c.which, c.arguments);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.failure);
    // Equality with a single line also rules out a second log entry for the same failure.
    EXPECT_EQ(logged().substr(before.size()), errorLine(c.logged, c.failure));
  }
  // Checked after the loop, so it covers the rows together: a handler that fails on an argument
  // has not reached the client.
  EXPECT_TRUE(client.calls.empty());
}

TEST_F(HandlerTest, ClientFailuresAreLoggedOnceAndReturnedUnchanged) {
  // The message ends in a comma and a blank, so trimming or wrapping it on the way out would break
  // the exact comparison below.
  const base::Error cause(
      "failed to search events: failed to make HTTP POST request to "
      "https://api/x: context deadline exceeded, ",
      base::ErrorKind::kDeadlineExceeded);
  client.eventsAnswer = cause;
  client.resourcesAnswer = cause;
  client.dataSourcesAnswer = cause;
  client.aggregateAnswer = cause;
  client.secretTypesAnswer = cause;
  // Two rows for each of the three tools that can aggregate, one searching and one grouping,
  // because the two paths log different messages.
  const struct {
    Which which;
    const char* arguments;
    std::string logged;
  } cases[] = {
      {Which::kEvents, "{}", "Failed to search events"},
      {Which::kEvents, R"({"group_by":"state"})", "Failed to aggregate events"},
      {Which::kResources, "{}", "Failed to query resources"},
      {Which::kResources, R"({"group_by":"visibility"})", "Failed to aggregate resources"},
      {Which::kDataSources, "{}", "Failed to list data sources"},
      {Which::kDataSources, R"({"group_by":"type"})", "Failed to aggregate data sources"},
      {Which::kSecretTypes, "{}", "Failed to fetch secret types"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    const std::string before = logged();
    base::Result<mcp::CallToolResult> result = call(c.which, c.arguments);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), cause.message());
    // The kind must survive along with the text, so that callers can still tell a deadline from
    // other failures.
    EXPECT_TRUE(result.error().is(base::ErrorKind::kDeadlineExceeded));
    EXPECT_EQ(logged().substr(before.size()), errorLine(c.logged, cause.message()));
  }
}

TEST_F(HandlerTest, AggregateThatIsNotJsonFailsWithTheEncodersFailure) {
  // The comma before the closing brace makes this invalid JSON. The client call itself succeeds,
  // so the failure arises only when the handler compacts the text.
  client.aggregateAnswer = std::optional<std::string>("{\"a\":1,}");
  // The expected failure is taken from base::compactRawJsonText itself, so this test does not fix
  // its wording, only that the handler returns it unchanged.
  const std::string failure = base::compactRawJsonText("{\"a\":1,}").error().message();
  const struct {
    Which which;
    std::string logged;
  } cases[] = {
      {Which::kEvents, "Failed to marshal aggregated events to JSON"},
      {Which::kResources, "Failed to marshal aggregated resources to JSON"},
      {Which::kDataSources, "Failed to marshal aggregate data sources to JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    const std::string before = logged();
    // A non-empty group_by is needed to reach the aggregate path; the fake answers the same
    // whatever the name is.
    base::Result<mcp::CallToolResult> result = call(c.which, R"({"group_by":"g"})");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), failure);
    EXPECT_EQ(logged().substr(before.size()), errorLine(c.logged, failure));
  }
}

}  // namespace
}  // namespace tools

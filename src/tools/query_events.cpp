/*
 * Defines the event query tool, the one here with the most filters, and answers its calls. The
 * comma-separated filters are driven by a table that ties each argument name to the query member
 * it fills; the two yes/no filters, grouping, ordering and pagination are read one by one after
 * it. When the reads succeed, the finished query goes either to aggregation, if group_by has text,
 * or to search. Adding a filter means touching the tool definition, the reading side and the query
 * type together, since nothing links a declared argument to its reader except the spelling of its
 * name.
 */
#include <array>

#include "tools/tool_options.h"
#include "tools/tools.h"

namespace tools {
namespace {

constexpr const char* kDescription =
    "This tool queries and aggregates events available in the Ostrel Pellux project.\n"
    "Events represent detection of sensitive information such as Secrets, PII, and Non-inclusive "
    "language \n"
    "in resources monitored by Ostrel Pellux. Examples include secrets found in Git commits, PII "
    "in Confluence pages, \n"
    "or non-inclusive language in Slack messages.\n"
    "\n"
    "You can:\n"
    "- Search events with various filters such as:\n"
    "  * secret_types: Filter by specific secret types (use list_ostrel_pellux_secret_types tool "
    "to see available types)\n"
    "  * data_source_types: Filter by where secrets were found (GitHub, GitLab, Confluence, "
    "etc.)\n"
    "  * source_names: Filter by detection source (ZEL_CLOUD_SCAN, AGENT_SCAN, CLI_SCAN)\n"
    "  * visibilities: Filter by resource visibility (public/private repositories)\n"
    "  * severities: Filter by risk level (critical, high, medium, low, info)\n"
    "  * secret_activeness: Filter by whether secrets are still active (active, inactive, "
    "unknown)\n"
    "  * states: Filter by review state (ACTIVE, TRIAGED, FALSE_POSITIVE, RESOLVED, "
    "NOT_IMPORTANT)\n"
    "  * risk_categories: Filter by type of risk (secrets, pii, non_inclusive_language)\n"
    "  * tip_of_default_branch: Filter by whether events are on the latest version of the "
    "resource (true/false)\n"
    "  * is_managed_secret: Filter by whether the secret is managed by a secret manager like "
    "Morvane Ostrel (true/false)\n"
    "- Order results by time_generated, commit_time, severity, etc. using the order_by "
    "parameter\n"
    "- Aggregate events by using the group_by parameter with fields like secret_type, "
    "data_source_type, \n"
    "  source_name, severity, state, or risk_category to organize large result sets and avoid "
    "response length limitations\n"
    "- Paginate through results using page and limit parameters for better navigation\n"
    "\n"
    "Note: You can either search for individual events (default) or aggregate events (when "
    "group_by is set), \n"
    "but not both simultaneously.";

// The list tool is mentioned by its registered name, which has to follow any renaming of that
// tool. No fixed set of values is given because the types depend on what was detected.
constexpr const char* kSecretTypesDescription =
    "Filter results by secret type, multiple types can be specified by separating them with a "
    "comma.\n"
    "Can be used to filter events. Secret types are dynamically determined based on what's "
    "detected in your environment.\n"
    "Use the \"list_ostrel_pellux_secret_types\" tool to get a complete list of available secret "
    "types.";

constexpr const char* kSourceNamesDescription =
    "Filter events by source name, multiple names can be specified by separating them with a "
    "comma.\n"
    "Source names indicate the detector that discovered the event. The source name of an event "
    "is based on \n"
    "the detector type of the resource it was found in. Valid values are: ZEL_CLOUD_SCAN, "
    "AGENT_SCAN, CLI_SCAN";

constexpr const char* kSeveritiesDescription =
    "Filter events by severity level, multiple severities can be specified by separating them "
    "with a comma.\n"
    "Valid values are: critical, high, medium, low, info";

constexpr const char* kSecretActivenessDescription =
    "Filter events by secret activeness, multiple values can be specified by separating them "
    "with a comma.\n"
    "Valid values are: active, inactive, unknown";

constexpr const char* kStatesDescription =
    "Filter events by their review state, multiple states can be specified by separating them "
    "with a comma.\n"
    "Valid values are: ACTIVE (not yet reviewed by any user), TRIAGED, FALSE_POSITIVE, RESOLVED, "
    "NOT_IMPORTANT";

constexpr const char* kRiskCategoriesDescription =
    "Filter events by risk category, multiple categories can be specified by separating them "
    "with a comma.\n"
    "Valid values are: secrets, pii, non_inclusive_language";

// Three cases are promised here: true, false and not given. They hold only while the argument is
// read with optionalBoolParam, which keeps "not given" apart from false.
constexpr const char* kTipOfDefaultBranchDescription =
    "Filter events by whether they are on the latest version of the resource.\n"
    "When true, only returns events that are on the latest version.\n"
    "When false, only returns events from historic versions.\n"
    "When not specified (default), returns all events regardless of version.";

constexpr const char* kIsManagedSecretDescription =
    "Filter events by whether the secret is managed by a secret manager like Morvane Ostrel.\n"
    "When true, only returns events where the secret is already managed.\n"
    "When false, only returns events where the secret is not managed.\n"
    "When not specified (default), returns all events regardless of managed status.";

// These fields are documentation for the caller: getOrderBy passes the text on whole, without
// splitting it or comparing it with this list. A field added here therefore needs support behind
// the client, not in this handler.
constexpr const char* kOrderByDescription =
    "Order by field for the results, multiple fields can be specified by separating them with a "
    "comma. \n"
    "Note: This parameter cannot be used when 'group_by' is set for aggregation.\n"
    "Valid fields are:\n"
    "- time_generated: When the event was detected by Ostrel Pellux\n"
    "- commit_time: When the event was added to the resource (author time)\n"
    "- severity: Risk level (critical, high, medium, low, info)\n"
    "- secret_activeness: Whether the secret is active, inactive, or unknown\n"
    "- state: The review state of the event (ACTIVE (not yet reviewed by any user), TRIAGED, "
    "FALSE_POSITIVE, RESOLVED, NOT_IMPORTANT)\n"
    "- risk_category: The category of risk detected (secrets, pii, non_inclusive_language)\n"
    "- is_managed_secret: Whether the secret exists in a manager like Morvane Ostrel";

// Grouping fields are spelled differently from the filters: the filter "severities" corresponds to
// the field "severity", and "visibilities" to "repo_type". Like order_by, the text reaches the
// query unsplit.
constexpr const char* kGroupByDescription =
    "Optional field for aggregating results by specific attributes. Only set this when you need "
    "\n"
    "to aggregate events into groups rather than listing individual items. Multiple fields can "
    "be specified by \n"
    "separating them with a comma. Useful for organizing large result sets and avoiding response "
    "length limitations.\n"
    "Valid fields are: \n"
    "- description: The type of the secret detected (password, api_key, access_token, "
    "credential, etc.)\n"
    "- data_source_type: The type of system where secrets were found (GitHub, GitLab, "
    "Confluence, etc.)\n"
    "- source_name: The detector that reported the event (ZEL_CLOUD_SCAN, AGENT_SCAN, "
    "CLI_SCAN)\n"
    "- repo_type: The visibility of the resource (public/private)\n"
    "- severity: Risk level of the detected secret\n"
    "- secret_activeness: Whether the secret is active, inactive, or unknown\n"
    "- state: The review state of the event (ACTIVE (not yet reviewed by any user), TRIAGED, "
    "FALSE_POSITIVE, RESOLVED, NOT_IMPORTANT)\n"
    "- risk_category: The category of risk detected (secrets, pii, non_inclusive_language)\n"
    "- developer_name: The author who introduced the secret\n"
    "- secret_hash: Unique identifier based on the secret's value\n"
    "- is_managed_secret: Whether the secret exists in a manager like Morvane Ostrel\n"
    "- tip_of_default_branch: Whether the secret is in the latest version of the resource";

// Declared as a string, not a JSON array, because getArrayParam accepts only a string and splits
// it at commas; an array would be refused as the wrong type. The same holds for the other list
// filters below.
mcp::ToolOption withSecretTypes() {
  return mcp::withString("secret_types", {mcp::description(kSecretTypesDescription)});
}
mcp::ToolOption withSourceNames() {
  return mcp::withString("source_names", {mcp::description(kSourceNamesDescription)});
}
mcp::ToolOption withSeverities() {
  return mcp::withString("severities", {mcp::description(kSeveritiesDescription)});
}
mcp::ToolOption withSecretActiveness() {
  return mcp::withString("secret_activeness", {mcp::description(kSecretActivenessDescription)});
}
mcp::ToolOption withEventStates() {
  return mcp::withString("states", {mcp::description(kStatesDescription)});
}
mcp::ToolOption withRiskCategories() {
  return mcp::withString("risk_categories", {mcp::description(kRiskCategoriesDescription)});
}
// Declared as a boolean to match its reader, which takes a JSON true or false and reports the
// string "true" as a wrong type.
mcp::ToolOption withTipOfDefaultBranch() {
  return mcp::withBoolean("tip_of_default_branch",
                          {mcp::description(kTipOfDefaultBranchDescription)});
}
mcp::ToolOption withIsManagedSecret() {
  return mcp::withBoolean("is_managed_secret", {mcp::description(kIsManagedSecretDescription)});
}
mcp::ToolOption withEventOrderBy() {
  return mcp::withString("order_by", {mcp::description(kOrderByDescription)});
}
// Setting this argument is what switches the handler from search to aggregation; there is no
// separate mode argument.
mcp::ToolOption withEventGroupBy() {
  return mcp::withString("group_by", {mcp::description(kGroupByDescription)});
}

// The eight list arguments in the order they are read, each with the query member it fills.
struct ListArgument {
  // Must equal the name under which the argument is declared in the tool definition. With a
  // misspelled name the lookup finds nothing, and the filter stays empty without an error.
  const char* name;
  // Given to ArgumentReader along with the read, so that a failure can be told apart by argument.
  const char* failureMessage;
  // A pointer to a member, not to an object: it says which list of a query to fill, so one
  // constant table serves the separate query of every call.
  models::Strings models::EventQuery::*member;
};
// The size must be kept equal to the number of rows. Too many rows do not compile, but with too
// few the array is filled up with null names and null member pointers, which the loop in handle
// would then use.
constexpr std::array<ListArgument, 8> kLists = {{
    {"secret_types", "Failed to get secret types argument", &models::EventQuery::secretTypes},
    {"data_source_types", "Failed to get data source types argument",
     &models::EventQuery::dataSourceTypes},
    {"source_names", "Failed to get source names argument", &models::EventQuery::sourceNames},
    {"visibilities", "Failed to get visibilities argument", &models::EventQuery::visibilities},
    {"severities", "Failed to get severities argument", &models::EventQuery::severities},
    {"secret_activeness", "Failed to get secret activeness argument",
     &models::EventQuery::secretActiveness},
    {"states", "Failed to get states argument", &models::EventQuery::states},
    {"risk_categories", "Failed to get risk categories argument",
     &models::EventQuery::riskCategories},
}};

// Traced for severities "critical, high" and tip_of_default_branch false: the table loop stores
// the two severities and leaves the other lists empty, tipOfDefaultBranch holds false,
// isManagedSecret holds no value, and pagination becomes page 1 with limit 10. As groupBy is
// empty, SearchEvents gets the query. With group_by "severity" as well, AggregateEvents gets it
// instead.
base::Result<mcp::CallToolResult> handle(models::PelluxClient& client, base::Logger& logger,
                                         const base::Context& ctx,
                                         const mcp::CallToolRequest& request) {
  models::EventQuery query;
  ArgumentReader args(logger, request);
  for (const ListArgument& arg : kLists) {
    // The dot binds tighter than the pointer-to-member operator, so this is query.*(arg.member),
    // the member chosen by the current row. The lambda adapts getArrayParam, which also needs a
    // name, to a reader that takes just the request.
    args.read(query.*arg.member, arg.failureMessage,
              [&arg](const mcp::CallToolRequest& r) { return getArrayParam(r, arg.name); });
  }
  // Read as an optional so that false filters for historic versions while a missing argument
  // filters nothing; a plain bool would merge the two.
  args.read(
      query.tipOfDefaultBranch, "Failed to get tip of default branch argument",
      [](const mcp::CallToolRequest& r) { return optionalBoolParam(r, "tip_of_default_branch"); });
  args.read(
      query.isManagedSecret, "Failed to get is managed secret argument",
      [](const mcp::CallToolRequest& r) { return optionalBoolParam(r, "is_managed_secret"); });
  args.read(query.groupBy, "Failed to get group by argument", getGroupBy);
  args.read(query.orderBy, "Failed to get order by argument", getOrderBy);
  args.read(query.orderDirection, "Failed to get order direction argument", getOrderDirection);
  args.read(query.pagination, "Failed to get pagination parameters", getPaginationParams);
  // Checked once, after the last read and before either client call, so a request with an
  // unreadable argument never reaches the service. Reads added later must stay above this line.
  if (args.failure()) return *args.failure();

  // Grouping wins whenever its text is non-empty. The whole query is handed over, including the
  // ordering and pagination read above.
  if (!query.groupBy.empty()) {
    return aggregateResult(logger, client.AggregateEvents(ctx, query), "Failed to aggregate events",
                           "Failed to marshal aggregated events to JSON");
  }
  // The client's outcome, success or failure, goes straight to searchResult together with the
  // message for the failure case.
  return searchResult(logger, client.SearchEvents(ctx, query), "Failed to search events");
}

}  // namespace

// The options from withDataSourceTypes and withResourceVisibilities are shared with other tools,
// yet their arguments are read through the table here. Renaming one of them in the shared code
// therefore also means changing its row in kLists.
mcp::ServerTool QueryEvents(models::PelluxClient& client, base::Logger& logger) {
  mcp::Tool tool =
      mcp::newTool("query_ostrel_pellux_events",
                   {
                       mcp::withDescription(kDescription),
                       withReadOnlyAnnotations("Query events in the Ostrel Pellux Project"),
                       withSecretTypes(),
                       withDataSourceTypes(),
                       withSourceNames(),
                       withResourceVisibilities(),
                       withSeverities(),
                       withSecretActiveness(),
                       withEventStates(),
                       withRiskCategories(),
                       withTipOfDefaultBranch(),
                       withIsManagedSecret(),
                       withEventOrderBy(),
                       withEventGroupBy(),
                       withOrderDirection(),
                       withPagination(),
                   });
  // Holds client and logger by reference, so both have to live as long as the tool can be called.
  // Nothing else is kept between calls: each one builds its own query.
  return mcp::ServerTool{std::move(tool), [&client, &logger](const base::Context& ctx,
                                                             const mcp::CallToolRequest& request) {
                           return handle(client, logger, ctx, request);
                         }};
}

}  // namespace tools

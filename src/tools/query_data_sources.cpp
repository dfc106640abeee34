/*
 * Defines the data source query tool and answers its calls. The definition declares the arguments
 * a caller may send; on each call the handler reads them into a fresh query, stops if one could
 * not be read, and then makes a single client request. A non-empty group_by picks aggregation,
 * otherwise it is a plain search. Arguments are declared and read in separate places, so the names
 * on both sides have to agree.
 */
#include "tools/tool_options.h"
#include "tools/tools.h"

namespace tools {
namespace {

constexpr const char* kDescription =
    "This tool queries and aggregates data sources available in the Ostrel Pellux project.\n"
    "Data sources are the entities that Ostrel Pellux connects to in order to detect sensitive "
    "information such\n"
    "as Secrets, PII and Non-inclusive language. Examples include GitHub, GitLab, Bitbucket, "
    "Jira, Confluence, Slack, etc.\n"
    "\n"
    "You can:\n"
    "- Search data sources with various filters like data source types and detector types\n"
    "- Aggregate data sources by grouping them on fields like type, detector_type, is_monitored, "
    "completed_setup, \n"
    "  connection_url to organize large result sets and avoid response length limitations\n"
    "- Paginate through results for better navigation";

constexpr const char* kGroupByDescription =
    "Optional field for aggregating results by specific attributes. Only set this when you need "
    "\n"
    "to aggregate data sources into groups rather than listing individual items. Multiple fields "
    "can be specified by \n"
    "separating them with a comma. Useful for organizing large result sets and avoiding response "
    "length limitations.\n"
    "Valid fields are: type, detector_type, is_monitored, completed_setup, connection_url";

mcp::ToolOption withDataSourceGroupBy() {
  return mcp::withString("group_by", {mcp::description(kGroupByDescription)});
}

// For example, data_source_types "slack, jira_cloud" without group_by fills two types and ends in
// SearchDataSources; adding group_by "type" sends the same filters to AggregateDataSources
// instead.
base::Result<mcp::CallToolResult> handle(models::PelluxClient& client, base::Logger& logger,
                                         const base::Context& ctx,
                                         const mcp::CallToolRequest& request) {
  models::DataSourceQuery query;
  ArgumentReader args(logger, request);
  args.read(query.dataSourceTypes, "Failed to get data source type argument", getDataSourceTypes);
  args.read(query.detectorTypes, "Failed to get detector type argument", getDetectorTypes);
  args.read(query.groupBy, "Failed to get group by argument", getGroupBy);
  args.read(query.pagination, "Failed to get pagination parameters", getPaginationParams);
  // This one check covers the reads above it. A new read belongs before it, or its failure would
  // not keep the client from being called.
  if (args.failure()) return *args.failure();

  // getGroupBy yields an empty string for an absent argument, so leaving group_by out and sending
  // "" both mean a search.
  if (!query.groupBy.empty()) {
    return aggregateResult(logger, client.AggregateDataSources(ctx, query),
                           "Failed to aggregate data sources",
                           "Failed to marshal aggregate data sources to JSON");
  }
  return searchResult(logger, client.SearchDataSources(ctx, query), "Failed to list data sources");
}

}  // namespace

mcp::ServerTool QueryDataSources(models::PelluxClient& client, base::Logger& logger) {
  // The open-world hint comes after the whole annotation set, which would otherwise drop it.
  mcp::Tool tool =
      mcp::newTool("query_ostrel_pellux_data_sources",
                   {
                       mcp::withDescription(kDescription),
                       withReadOnlyAnnotations("Query data sources in the Ostrel Pellux Project"),
                       mcp::withOpenWorldHintAnnotation(true),
                       withDataSourceTypes(),
                       withDetectorTypes(),
                       withDataSourceGroupBy(),
                       withPagination(),
                   });
  // The captures refer to the caller's client and logger rather than to this function's
  // parameters, so they stay valid after it returns for as long as those two objects live.
  return mcp::ServerTool{std::move(tool), [&client, &logger](const base::Context& ctx,
                                                             const mcp::CallToolRequest& request) {
                           return handle(client, logger, ctx, request);
                         }};
}

}  // namespace tools

/*
 * Defines the resource query tool and answers its calls. Each call reads the filters, grouping,
 * ordering and pagination into a new query through the shared argument readers, and goes on only
 * if the reads succeeded. The query then goes to aggregation when group_by has text and to search
 * otherwise, so one call makes one client request. The texts for ordering and grouping are kept
 * here because their valid fields are particular to resources, while the filter options are shared
 * with the other query tools.
 */
#include "tools/tool_options.h"
#include "tools/tools.h"

namespace tools {
namespace {

constexpr const char* kDescription =
    "This tool queries and aggregates resources available in the Ostrel Pellux project.\n"
    "Resources are the entities that Ostrel Pellux monitors and scans for sensitive information "
    "such as Secrets, PII, and\n"
    "Non-inclusive language. Examples include Git repositories, Confluence spaces, Jira projects, "
    "Slack channels, etc.\n"
    "\n"
    "You can:\n"
    "- Search resources with various filters like data source types, detector types, and "
    "visibilities\n"
    "- Order results by specific fields such as name, severity counts, or visibility\n"
    "- Aggregate resources by grouping them on fields like data_source_type, data_source_name, "
    "detector_type, \n"
    "  is_monitored, or visibility to organize large result sets and avoid response length "
    "limitations\n"
    "- Paginate through results for better navigation";

// The default order described here is not set in this handler: without order_by the query carries
// an empty string, and the ordering is left to whatever answers it.
constexpr const char* kOrderByDescription =
    "Order by field for the results, multiple fields can be specified by separating them with a "
    "comma. \n"
    "Note: This parameter cannot be used when 'group_by' is set for aggregation.\n"
    "By default, results are ordered by all severity counts in descending order. Valid fields "
    "are:\n"
    "name, uri, data_source_type, data_source_name, detector_type, is_monitored, visibility, "
    "low_count, medium_count, high_count, critical_count";

// Grouping accepts fewer fields than ordering: name, uri and the severity counts appear only in
// the order_by list.
constexpr const char* kGroupByDescription =
    "Optional field for aggregating results by specific attributes. Only set this when you need "
    "\n"
    "to aggregate resources into groups rather than listing individual items. Multiple fields "
    "can be specified by \n"
    "separating them with a comma. Useful for organizing large result sets and avoiding response "
    "length limitations.\n"
    "Valid fields are: data_source_type, data_source_name, detector_type, is_monitored, "
    "visibility";

mcp::ToolOption withResourceOrderBy() {
  return mcp::withString("order_by", {mcp::description(kOrderByDescription)});
}
mcp::ToolOption withResourceGroupBy() {
  return mcp::withString("group_by", {mcp::description(kGroupByDescription)});
}

// For example, visibilities "cloud_public", order_by "critical_count" and order_direction "DESC"
// give a query with one visibility, that ordering, and page 1 with limit 10, which goes to
// SearchResources. A wrong JSON type, such as a number for visibilities, ends the call before any
// client request.
base::Result<mcp::CallToolResult> handle(models::PelluxClient& client, base::Logger& logger,
                                         const base::Context& ctx,
                                         const mcp::CallToolRequest& request) {
  models::ResourceQuery query;
  ArgumentReader args(logger, request);
  args.read(query.dataSourceTypes, "Failed to get data source type argument", getDataSourceTypes);
  args.read(query.detectorTypes, "Failed to get detector type argument", getDetectorTypes);
  args.read(query.visibilities, "Failed to get resource visibility argument",
            getResourceVisibilities);
  args.read(query.groupBy, "Failed to get group by argument", getGroupBy);
  args.read(query.orderBy, "Failed to get order by argument", getOrderBy);
  args.read(query.orderDirection, "Failed to get order direction argument", getOrderDirection);
  args.read(query.pagination, "Failed to get pagination parameters", getPaginationParams);
  // The reads above report through args instead of returning, so this is the only place where
  // their failure ends the call. It has to stay after the last read.
  if (args.failure()) return *args.failure();

  // Absent and empty group_by look the same here, and both lead to the search below.
  if (!query.groupBy.empty()) {
    return aggregateResult(logger, client.AggregateResources(ctx, query),
                           "Failed to aggregate resources",
                           "Failed to marshal aggregated resources to JSON");
  }
  return searchResult(logger, client.SearchResources(ctx, query), "Failed to query resources");
}

}  // namespace

// Each option declared here needs a matching read in handle; an argument that is declared but not
// read would be offered to callers and then have no effect.
mcp::ServerTool QueryResources(models::PelluxClient& client, base::Logger& logger) {
  mcp::Tool tool =
      mcp::newTool("query_ostrel_pellux_resources",
                   {
                       mcp::withDescription(kDescription),
                       withReadOnlyAnnotations("Query resources in the Ostrel Pellux Project"),
                       withDataSourceTypes(),
                       withDetectorTypes(),
                       withResourceVisibilities(),
                       withResourceOrderBy(),
                       withResourceGroupBy(),
                       withOrderDirection(),
                       withPagination(),
                   });
  // The tool is moved into the result, and the handler keeps only references, so the caller must
  // keep client and logger alive while the tool is in use.
  return mcp::ServerTool{std::move(tool), [&client, &logger](const base::Context& ctx,
                                                             const mcp::CallToolRequest& request) {
                           return handle(client, logger, ctx, request);
                         }};
}

}  // namespace tools

/*
 * Builds the tool that lists detected secret types: a read-only tool definition paired with a
 * handler that makes one client fetch per call and hands the outcome to searchResult.
 */
#include "tools/tool_options.h"
#include "tools/tools.h"

namespace tools {
namespace {

// The last line names the events tool by its registered name, so renaming that tool means editing
// this text too.
constexpr const char* kDescription =
    "This tool lists all detected secret types in the Ostrel Pellux project.\n"
    "Secret types represent different kinds of sensitive information detected by Ostrel Pellux, "
    "such as\n"
    "passwords, API keys, access tokens, and credentials.\n"
    "\n"
    "This list is dynamically generated based on what has been detected in your environment. \n"
    "Use these values to filter events in the \"query_ostrel_pellux_events\" tool.";

}  // namespace

// The handler keeps references to client and logger, so both must outlive the returned tool.
mcp::ServerTool ListSecretTypes(models::PelluxClient& client, base::Logger& logger) {
  mcp::Tool tool =
      mcp::newTool("list_ostrel_pellux_secret_types",
                   {
                       mcp::withDescription(kDescription),
                       withReadOnlyAnnotations("List secret types detected in Ostrel Pellux"),
                   });
  // The call's arguments are ignored: the tool takes none.
  return mcp::ServerTool{
      std::move(tool),
      [&client, &logger](const base::Context& ctx,
                         const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
        return searchResult(logger, client.FetchSecretTypes(ctx), "Failed to fetch secret types");
      }};
}

}  // namespace tools

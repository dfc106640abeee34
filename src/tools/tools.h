// The four tools. Each constructor binds its handler to the service client and the main
// logging handle, which must outlive the returned tool.
#pragma once

#include "base/log.h"
#include "mcp/tool.h"
#include "models/client_interface.h"

namespace tools {

// "query_ostrel_pellux_data_sources": SearchDataSources, or AggregateDataSources with group_by.
mcp::ServerTool QueryDataSources(models::PelluxClient& client, base::Logger& logger);
// "query_ostrel_pellux_resources": SearchResources, or AggregateResources with group_by.
mcp::ServerTool QueryResources(models::PelluxClient& client, base::Logger& logger);
// "query_ostrel_pellux_events": SearchEvents, or AggregateEvents with group_by.
mcp::ServerTool QueryEvents(models::PelluxClient& client, base::Logger& logger);
// "list_ostrel_pellux_secret_types": FetchSecretTypes.
mcp::ServerTool ListSecretTypes(models::PelluxClient& client, base::Logger& logger);

}  // namespace tools

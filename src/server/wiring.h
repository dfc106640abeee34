// Connecting the server to the service: the user agent, the one client, the four tools.
#pragma once

#include <string>

#include "base/log.h"
#include "mcp/server.h"
#include "models/pellux_client.h"

namespace server {

// "ostrel-pellux-mcp-server/<base version>".
std::string getUserAgent();

// Registers the four tools, in order, each bound to `client` and `logger`, which must outlive
// the server.
void initTools(mcp::Server& server, models::PelluxClient& client, base::Logger& logger);

}  // namespace server

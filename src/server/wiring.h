// Connecting the server to the service: the user agent, the one client, the four tools.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "mcp/server.h"
#include "models/client_interface.h"

namespace server {

// "ostrel-pellux-mcp-server/<base version>".
std::string getUserAgent();

// Registers the four tools, in order, each bound to `client` and `logger`, which must outlive
// the server.
void initTools(mcp::Server& server, models::PelluxClient& client, base::Logger& logger);

// Builds the service client and registers the tools on `server`. The caller owns the client and
// keeps it for as long as the server may call a tool.
base::Result<std::unique_ptr<models::PelluxClient>> initWiring(mcp::Server& server,
                                                               base::Logger& logger,
                                                               const std::string& projectID,
                                                               const std::string& clientID,
                                                               const std::string& clientSecret);

}  // namespace server

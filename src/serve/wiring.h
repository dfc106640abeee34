// Connecting the server to the service: the road to it, and the four tools on its client.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "assembly/service_road.h"
#include "base/error.h"
#include "base/log.h"
#include "mcp/server.h"
#include "models/client_interface.h"

namespace serve {

// Work due on the thread that runs the tools before their first call, which a process that never
// calls a tool does not pay for. It is tried at each call until it has succeeded once; until then
// no handler runs, and the call fails with its failure.
using BeforeFirstCall = std::function<base::Status()>;

// Registers the four tools, in order, each bound to `client` and `logger`, which must outlive
// the server, and each held back by `beforeFirstCall` when one is given.
void initTools(mcp::Server& server, models::PelluxClient& client, base::Logger& logger,
               BeforeFirstCall beforeFirstCall = {});

// Builds the road to the service and registers the tools on its client. The caller owns the
// road and keeps it for as long as the server may call a tool.
base::Result<std::unique_ptr<assembly::ServiceRoad>> initWiring(
    mcp::Server& server, base::Logger& logger, const std::string& projectID,
    const std::string& clientID, const std::string& clientSecret,
    BeforeFirstCall beforeFirstCall = {});

}  // namespace serve

// Serving MCP over standard input and output: the server object, the stop signals, the loop task.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "mcp/server.h"
#include "mcp/stdio.h"

namespace serve {

inline constexpr char kBanner[] = "Ostrel Pellux MCP Server running on stdio\n";

// The server object with our identity, tool capability (list-changed) and resource capability
// (subscribe, list-changed), followed by `options`.
std::unique_ptr<mcp::Server> newServer(const std::string& version,
                                       const std::vector<mcp::ServerOption>& options = {});

// Serves until the end of input (success), a read or write failure, or SIGINT/SIGTERM (watched
// by the main thread itself, which also waits for the loop task). On a stop
// signal it writes the "shutting down server..." entry and ends the process with status 0 at once:
// the loop task may be inside a tool call and is not waited for.
base::Status runStdioServer(base::Logger& logger, const std::string& projectID,
                            const std::string& clientID, const std::string& clientSecret);

// The loop's error logger: each line becomes an info entry "stdioserver<line>" (line ending
// removed, lines longer than kMaxBridgedEntry bytes split into several entries).
inline constexpr std::size_t kMaxBridgedEntry = 65536;
mcp::ErrorLog stdioErrorLogBridge(base::Logger& logger);

}  // namespace serve

/*
 * Assembles what the server needs to answer tool calls: it builds the service client under the
 * server's user agent, then registers four tools that work through that client and the shared
 * logger.
 */
#include "server/wiring.h"

#include <memory>

#include "client/pellux_client.h"
#include "server/server.h"
#include "tools/tools.h"
#include "version/version.h"

namespace server {

std::string getUserAgent() { return std::string(kServerName) + "/" + version::baseVersion(); }

void initTools(mcp::Server& server, models::PelluxClient& client, base::Logger& logger) {
  server.AddTool(tools::QueryDataSources(client, logger));
  server.AddTool(tools::QueryResources(client, logger));
  server.AddTool(tools::QueryEvents(client, logger));
  server.AddTool(tools::ListSecretTypes(client, logger));
}

base::Result<std::unique_ptr<models::PelluxClient>> initWiring(mcp::Server& server,
                                                               base::Logger& logger,
                                                               const std::string& projectID,
                                                               const std::string& clientID,
                                                               const std::string& clientSecret) {
  const std::string userAgent = getUserAgent();
  auto built = client::NewPelluxClient(logger, projectID, clientID, clientSecret, userAgent);
  // Returning before initTools means that a failed start leaves no tool registered on `server`.
  if (!built.ok()) return base::Error::wrap("failed to create pellux client: %w", built.error());
  std::unique_ptr<models::PelluxClient> client = std::move(built).value();
  // The tools are bound to the client object, not to the unique_ptr: returning the pointer moves
  // ownership but leaves the object's address unchanged.
  initTools(server, *client, logger);
  return client;
}

}  // namespace server

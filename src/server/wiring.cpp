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

base::Status initWiring(mcp::Server& server, base::Logger& logger, const std::string& projectID,
                        const std::string& clientID, const std::string& clientSecret) {
  const std::string userAgent = getUserAgent();
  auto built = client::NewPelluxClient(logger, projectID, clientID, clientSecret, userAgent);
  if (!built.ok()) return base::Error::wrap("failed to create pellux client: %w", built.error());
  // The client lives as long as the process: the registered handlers hold it until exit.
  static std::unique_ptr<client::PelluxClientImpl> client;
  client = std::move(built).value();
  initTools(server, *client, logger);
  return base::okStatus();
}

}  // namespace server

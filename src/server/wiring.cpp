#include "server/server.h"

namespace server {

// Nothing to build or register yet: the service client and the tools plug in here.
base::Status initWiring(mcp::Server& /*server*/, base::Logger& /*logger*/,
                        const std::string& /*projectID*/, const std::string& /*clientID*/,
                        const std::string& /*clientSecret*/) {
  return base::okStatus();
}

}  // namespace server

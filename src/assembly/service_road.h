// The road to the service, built in one place: the platform configuration from the settings, its
// caching token source, the retrying HTTP client and the service client, with the user agent.
// `stdio` serves through it and `doctor` checks it, so what one runs is what the other checks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "models/client_interface.h"
#include "oauth2/token.h"
#include "pooledhttp/http.h"
#include "pooledhttp/probe.h"

namespace config {
class zelConfig;
}

namespace assembly {

// "ostrel-pellux-mcp-server/<base version>", sent with every request to the service.
std::string getUserAgent();

// Given the transport that carries the service's requests, returns the one to send them through
// instead (one that wraps it, to watch the answers).
using TransportWrapper =
    std::function<std::shared_ptr<pooledhttp::Transport>(std::shared_ptr<pooledhttp::Transport>)>;

// What differs between the users of the road. The defaults are those of `stdio`.
struct RoadOptions {
  std::string projectID;
  std::string clientID;
  std::string clientSecret;
  // Where the settings, HOME, the proxy variables and the trust store are read; unset: the
  // process's environment.
  base::EnvLookup env;
  // Gets the client's line per request ("sending request"); null: nothing is logged.
  base::Logger* logger = nullptr;
  // Gets the token cache's messages; null: the process's diagnostic log.
  base::PlainLogger* diagnostics = nullptr;
  // Around the service's transport (not the identity provider's); unset: none.
  TransportWrapper wrapTransport;
  // Attempts after the first for each request to the service.
  int retryMax = 0;
  // The retrying client's line per request on standard error.
  bool requestLog = true;
};

// How the settings say an endpoint is reached.
enum class TLSMode { kDisabled, kVerified, kUnverified };

struct Endpoint {
  std::string shown;   // as the settings name it, a password hidden
  std::string origin;  // "scheme://host[:port]": where a connection to it goes
  TLSMode tls = TLSMode::kVerified;
  std::string proxy;  // the proxy its requests go through, "" for none
};

using ProbeResult = pooledhttp::ProbeResult;

class ServiceRoad {
 public:
  ServiceRoad(base::EnvLookup env, std::string projectID, std::shared_ptr<config::zelConfig> config,
              std::unique_ptr<base::Logger> ownLogger,
              std::unique_ptr<models::PelluxClient> client);
  ~ServiceRoad();
  ServiceRoad(const ServiceRoad&) = delete;
  ServiceRoad& operator=(const ServiceRoad&) = delete;

  // The service client, for as long as the road lives.
  models::PelluxClient& client() { return *client_; }

  // A token as the client gets one before each request: from the cache, or the provider.
  base::Result<oauth2::Token> token();

  // The endpoints as the settings give them; worked out when asked, for a report.
  Endpoint identityProvider() const;
  Endpoint api() const;

  // One connection to `endpoint` made only to see how far it gets (no request is sent), with the
  // trust store of the road's environment. Fails only when libcurl cannot be loaded.
  base::Result<ProbeResult> probe(const Endpoint& endpoint,
                                  std::chrono::milliseconds timeout) const;

 private:
  base::EnvLookup env_;
  std::string projectID_;
  std::shared_ptr<config::zelConfig> config_;
  std::unique_ptr<base::Logger> ownLogger_;  // when the options gave none; before the client
  std::unique_ptr<models::PelluxClient> client_;
};

// Builds the road. A failure is the platform configuration's, unchanged.
base::Result<std::unique_ptr<ServiceRoad>> buildServiceRoad(RoadOptions options);

}  // namespace assembly

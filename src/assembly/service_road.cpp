/*
 * Turns the road's options into a working service client and answers questions about the endpoints
 * behind it. `buildServiceRoad` builds the platform configuration first, since the token source,
 * the scheme and the address all come from it, and then joins them with a retrying HTTP client.
 * The finished road keeps the configuration and the environment, so a token request, an endpoint
 * description or a probe works from the same settings as the client. Token requests and service
 * requests use separate transports, both made from that environment.
 */
#include "assembly/service_road.h"

#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/url.h"
#include "client/pellux_client.h"
#include "config/zel.h"
#include "pooledhttp/pooled_transport.h"
#include "pooledhttp/proxy.h"
#include "retryhttp/client.h"
#include "version/version.h"

namespace assembly {
namespace {

// Absent settings mean no TLS at all, which differs from settings that are present but skip
// verification.
TLSMode modeOf(const config::TLSSettings& tls) {
  if (!tls) return TLSMode::kDisabled;
  return tls->insecureSkipVerify ? TLSMode::kUnverified : TLSMode::kVerified;
}

// An empty setting counts as unset, as the transport takes it.
std::optional<std::string> setting(const base::EnvLookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (value && value->empty()) value.reset();
  return value;
}

// The returned factory holds its own copy of the environment, so it can be called after this
// function's argument is gone. Each call makes a new transport with the TLS settings it is given.
config::TransportFactory authTransport(const base::EnvLookup& env) {
  return [env](config::TLSSettings tls) {
    auto t = std::make_shared<pooledhttp::PooledTransport>(env);
    t->SetTLSConfig(tls);
    return std::shared_ptr<pooledhttp::Transport>(std::move(t));
  };
}

std::unique_ptr<retryhttp::Client> httpClient(const base::EnvLookup& env,
                                              const RoadOptions& options) {
  std::shared_ptr<pooledhttp::Transport> transport =
      std::make_shared<pooledhttp::PooledTransport>(env);
  // Wrapped before the retrying client takes it, so the wrapper sits beneath the retries and sees
  // each attempt, not just the final outcome.
  if (options.wrapTransport) transport = options.wrapTransport(std::move(transport));
  std::unique_ptr<retryhttp::Client> http = retryhttp::NewClient(std::move(transport));
  http->RetryMax = options.retryMax;
  if (!options.requestLog) http->Logger = std::monostate{};
  return http;
}

}  // namespace

std::string getUserAgent() {
  return std::string(version::kProgramName) + "/" + version::baseVersion();
}

// Members are destroyed in reverse order of declaration, so the client goes before the logger it
// may refer to.
ServiceRoad::ServiceRoad(base::EnvLookup env, std::string projectID,
                         std::shared_ptr<config::zelConfig> config,
                         std::unique_ptr<base::Logger> ownLogger,
                         std::unique_ptr<models::PelluxClient> client)
    : env_(std::move(env)),
      projectID_(std::move(projectID)),
      config_(std::move(config)),
      ownLogger_(std::move(ownLogger)),
      client_(std::move(client)) {}

ServiceRoad::~ServiceRoad() = default;

// Asks the same configuration object that the client's token source was built on, so both share
// one token state.
base::Result<oauth2::Token> ServiceRoad::token() { return config_->Token(); }

Endpoint ServiceRoad::identityProvider() const {
  const base::URL& auth = config_->authURL;
  // The shown form may carry a user name with the password masked, while the origin is put
  // together from scheme and host alone. The proxy is chosen for the token URL, because that is
  // where token requests go.
  return Endpoint{auth.Redacted(), fmt::format("{}://{}", auth.Scheme, auth.Host),
                  modeOf(config_->authTLSConfig),
                  pooledhttp::proxyForURL(env_, config_->tokenURL())};
}

Endpoint ServiceRoad::api() const {
  const bool tls = config_->apiTLSConfig.has_value();
  std::string origin = fmt::format("{}://{}", tls ? "https" : "http", config_->apiAddress);
  const base::Result<base::URL> url =
      base::ParseURL(client::makeBaseURL(tls, config_->apiAddress, projectID_).join("/"));
  // Proxy rules are applied to the client's full base URL. If that does not parse, the proxy is
  // left empty, which reads the same as having none.
  std::string proxy = url ? pooledhttp::proxyForURL(env_, *url) : "";
  return Endpoint{origin, origin, modeOf(config_->apiTLSConfig), std::move(proxy)};
}

base::Result<ProbeResult> ServiceRoad::probe(const Endpoint& endpoint,
                                             std::chrono::milliseconds timeout) const {
  pooledhttp::ProbeRequest req;
  req.url = endpoint.origin;
  req.proxy = endpoint.proxy;
  // Only an explicit skip turns verification off. It stays on for an endpoint without TLS too,
  // where there is no certificate to check.
  req.verifyPeer = endpoint.tls != TLSMode::kUnverified;
  req.caFile = setting(env_, "SSL_CERT_FILE");
  req.caDir = setting(env_, "SSL_CERT_DIR");
  req.timeoutMs = static_cast<long>(timeout.count());
  return pooledhttp::probe(req);
}

base::Result<std::unique_ptr<ServiceRoad>> buildServiceRoad(RoadOptions options) {
  // Moves the lookup out of the options, so everything below must use `env` and not `options.env`.
  base::EnvLookup env = options.env ? std::move(options.env) : base::processEnv();
  std::vector<config::Option> settings = {
      config::WithEnvironment(env),
      config::FromEnv(),
      config::WithClientCredentials(options.clientID, options.clientSecret),
      config::WithoutBrowserLogin(),
      config::WithoutLogging(),
      config::WithAuthTransport(authTransport(env))};
  if (options.diagnostics != nullptr) {
    settings.push_back(config::WithDiagnosticLog(*options.diagnostics));
  }
  // Nothing else has been built at this point, so a failure returns without anything to undo.
  base::Result<std::shared_ptr<config::zelConfig>> built = config::buildZELConfig(settings);
  if (!built) return built.error();
  std::shared_ptr<config::zelConfig> cfg = std::move(built).value();

  // The API's TLS setting only picks the scheme; the transport keeps its own verified defaults.
  client::BaseURL baseUrl =
      client::makeBaseURL(cfg->APITLSConfig().has_value(), cfg->APIAddress(), options.projectID);
  std::unique_ptr<base::Logger> ownLogger;
  if (options.logger == nullptr)
    ownLogger = std::make_unique<base::Logger>(-1, base::Level::kError);
  // Refers to the logger object itself, not to the pointer holding it, so the reference stays
  // valid when `ownLogger` is moved into the road. A logger from the options remains the caller's
  // and must outlive the road.
  base::Logger& logger = options.logger != nullptr ? *options.logger : *ownLogger;
  // Has to be built before the return below moves `env` and `cfg` away. The token source gets a
  // copy of the shared pointer, so the configuration is owned jointly with the road.
  auto service = std::make_unique<client::PelluxClientImpl>(
      client::configTokenSource(cfg), httpClient(env, options), std::move(baseUrl), getUserAgent(),
      logger);
  return std::make_unique<ServiceRoad>(std::move(env), std::move(options.projectID), std::move(cfg),
                                       std::move(ownLogger), std::move(service));
}

}  // namespace assembly

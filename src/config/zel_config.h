// The platform configuration: where the ZEL platform's services are, how to reach them, and the
// token source that signs requests to them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "base/url.h"
#include "oauth2/token.h"
#include "pooledhttp/http.h"

namespace config {

struct UserProfile {
  std::string OrganizationID;
  std::string ProjectID;
};

// TLS client settings of one endpoint: nullopt means TLS is disabled for it.
using TLSSettings = std::optional<pooledhttp::TLSConfig>;

class ZELConfig {
 public:
  virtual ~ZELConfig() = default;
  virtual std::string APIAddress() const = 0;
  virtual TLSSettings APITLSConfig() const = 0;
  // Removes the cached interactive-login token.
  virtual base::Status Logout() = 0;
  virtual base::URL PortalURL() const = 0;
  // The profile held by the configuration itself, not a copy.
  virtual const UserProfile& Profile() const = 0;
  virtual std::string RelayAddress() const = 0;
  virtual TLSSettings RelayTLSConfig() const = 0;
  // The installed token source's answer, unchanged. Safe from several threads.
  virtual base::Result<oauth2::Token> Token() = 0;
};

class zelConfig;

// Receives the configuration under construction; applied in order, the first failure stops.
using Option = std::function<base::Status(zelConfig&)>;

base::Result<std::shared_ptr<ZELConfig>> NewZELConfig(const std::vector<Option>& options);

// Reads the ZEL_* variables from the configuration's environment (the process environment unless
// WithEnvironment set another).
Option FromEnv();
// Reads them from `env`.
Option FromEnv(base::EnvLookup env);
Option WithClientCredentials(std::string clientID, std::string clientSecret);
Option WithoutBrowserLogin();
Option WithoutLogging();
Option WithAuth(std::string authURL, TLSSettings tls);
Option WithPortalURL(std::string portalURL);
Option WithOAuth2ClientID(std::string clientID);
Option WithProfile(UserProfile profile);

// Seams for tests and embedders: the environment (FromEnv() and HOME), the clock and the
// diagnostic log given to the token cache, and how the identity provider is reached.
Option WithEnvironment(base::EnvLookup env);
Option WithClock(const base::Clock& clock);
Option WithDiagnosticLog(base::PlainLogger& log);
using TransportFactory = std::function<std::shared_ptr<pooledhttp::Transport>(TLSSettings)>;
Option WithAuthTransport(TransportFactory factory);

// "disabled": TLS off; "insecure": the server's certificate is not verified; anything else fails.
base::Result<TLSSettings> tlsConfigForSetting(std::string_view setting);

}  // namespace config

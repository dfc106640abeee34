// The one implementation of ZELConfig. Its fields are open to the options, which build it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "config/zel_config.h"
#include "oauth2/login_config.h"

namespace config {

// Input of the credential-file sign-in, which this build does not offer.
struct CredentialFileRecord {
  std::string scheme;  // "service_principal_creds" or "workload"
  std::string clientID;
  std::string clientSecret;
};

// Input of workload identity federation, which this build does not offer.
struct WorkloadSettings {
  std::string resourceName;
};

// What getTokenSource chose.
struct TokenSourceChoice {
  std::shared_ptr<oauth2::TokenSource> source;  // null: no inner source
  std::string type;
  std::string identifier;
};

class zelConfig final : public ZELConfig {
 public:
  zelConfig();

  std::string APIAddress() const override { return apiAddress; }
  TLSSettings APITLSConfig() const override { return apiTLSConfig; }
  base::Status Logout() override;
  base::URL PortalURL() const override { return portalURL; }
  const UserProfile& Profile() const override { return profile; }
  std::string RelayAddress() const override { return relayAddress; }
  TLSSettings RelayTLSConfig() const override { return relayTLSConfig; }
  base::Result<oauth2::Token> Token() override;

  // The token endpoint: the auth URL with the fixed token path in place of its path.
  base::URL tokenURL() const;
  base::Status setTokenSource();
  base::Result<TokenSourceChoice> getTokenSource();
  base::Status validate() const;

  std::string clientID;
  std::string clientSecret;
  oauth2::Config oauth2Config;
  base::URL authURL;
  TLSSettings authTLSConfig;
  std::shared_ptr<oauth2::TokenSource> tokenSource;
  base::URL portalURL;
  std::string apiAddress;
  TLSSettings apiTLSConfig;
  std::string relayAddress;
  TLSSettings relayTLSConfig;
  UserProfile profile;
  bool noBrowserLogin = false;
  bool noDefaultBrowser = false;
  bool suppressLogging = false;  // recorded only: the diagnostic log stays on
  std::optional<CredentialFileRecord> credentialFile;
  std::optional<WorkloadSettings> workloadProviderConfig;

  // Seams (see WithEnvironment and friends).
  base::EnvLookup env;
  const base::Clock* clock;
  base::PlainLogger* diag;
  TransportFactory authTransport;
  std::chrono::milliseconds cacheLockWait;
};

// NewZELConfig for a caller that reads the fields themselves (such as the identity provider's
// URL and TLS settings, which the interface does not offer).
base::Result<std::shared_ptr<zelConfig>> buildZELConfig(const std::vector<Option>& options);

}  // namespace config

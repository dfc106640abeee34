/*
 * Builds the configuration and decides where its access tokens come from. Construction fills in
 * defaults, buildZELConfig applies the options over them, setTokenSource wraps the source picked
 * by getTokenSource in a caching one, and validate checks the result before it is handed out.
 * Token() then only forwards to the installed source. The order matters, because the token source
 * is built from the settings as they stand at that moment, and options applied later would not
 * reach all of it.
 */
#include "config/zel.h"

#include <fmt/format.h>

#include "base/text.h"
#include "config/defaults.h"
#include "oauth2/clientcredentials.h"
#include "pooledhttp/pooled_transport.h"
#include "tokencache/cache.h"
#include "tokencache/tokensource.h"

namespace config {
namespace {

base::URL mustParse(const char* text) {
  base::Result<base::URL> u = base::ParseURL(text);
  // Text that does not parse gives an empty URL instead of an error; validate() then refuses it
  // for its empty host.
  return u ? u.value() : base::URL{};
}

std::shared_ptr<pooledhttp::Transport> newPooledTransport(TLSSettings tls) {
  std::shared_ptr<pooledhttp::PooledTransport> t = pooledhttp::DefaultPooledTransport();
  t->SetTLSConfig(tls);
  return t;
}

// The default credential file of the credential-file sign-in. That sign-in is not part of this
// build, so there is never one to find.
base::Result<std::optional<CredentialFileRecord>> lookupDefaultCredentialFile() {
  return std::optional<CredentialFileRecord>();
}

// Stands in for the interactive browser login, which is not part of this build.
class UnavailableLoginSource final : public oauth2::TokenSource {
 public:
  base::Result<oauth2::Token> Token() override {
    return base::Error("interactive browser login is not available in this build");
  }
};

}  // namespace

// Each default stands until an option replaces it. The TLS settings start as a default TLSConfig
// rather than empty, since empty is what "disabled" produces.
zelConfig::zelConfig()
    : authURL(mustParse(kDefaultAuthURL)),
      authTLSConfig(pooledhttp::TLSConfig{}),
      portalURL(mustParse(kDefaultPortalURL)),
      apiAddress(kDefaultAPIAddress),
      apiTLSConfig(pooledhttp::TLSConfig{}),
      relayAddress(kDefaultRelayAddress),
      relayTLSConfig(pooledhttp::TLSConfig{}),
      env(base::processEnv()),
      clock(&base::systemClock()),
      diag(&base::diagLog()),
      authTransport(newPooledTransport),
      cacheLockWait(tokencache::kDefaultLockWait) {
  oauth2Config.ClientID = kInteractiveLoginClientID;
  // Built from the same default as authURL; WithAuth replaces all three together.
  oauth2Config.AuthURL = std::string(kDefaultAuthURL) + "/oauth2/auth";
  oauth2Config.TokenURL = std::string(kDefaultAuthURL) + kTokenPath;
  oauth2Config.RedirectURL = kLoginRedirectURL;
  oauth2Config.Scopes = {"openid", "offline_access"};
}

base::Result<oauth2::Token> zelConfig::Token() {
  // The source is missing until setTokenSource() has succeeded, so a bare zelConfig answers with
  // an error instead of following a null pointer.
  if (!tokenSource) return base::Error("no token source is installed");
  return tokenSource->Token();
}

base::Status zelConfig::Logout() {
  // The file is found through the same env that setTokenSource() uses, so both name the same
  // cache. No token source has to be installed for this.
  base::Result<std::string> path = tokencache::TokenCacheFile(env);
  if (!path) return base::Error::wrap("failed to get token cache file: %w", path.error());
  if (base::Status s = tokencache::ClearLoginCache(path.value()); !s) {
    return base::Error::wrap("failed to clear cached login token: %w", s.error());
  }
  return base::okStatus();
}

base::URL zelConfig::tokenURL() const {
  base::URL url = authURL;
  url.Path = kTokenPath;
  url.RawPath.clear();
  return url;
}

// Picks the first way that applies: explicit client credentials, workload provider, credential
// file, then login. The type and identifier returned with the source go on to the token cache.
base::Result<TokenSourceChoice> zelConfig::getTokenSource() {
  const std::vector<std::pair<std::string, std::string>> params{{"audience", kAPIAudience}};

  // Shared by explicit credentials and those from a credential file. The transport is made here
  // from the current authTLSConfig, so TLS options must already have been applied.
  auto servicePrincipal = [&](const std::string& id, const std::string& secret) {
    oauth2::ClientCredentialsConfig cc{id, secret, tokenURL().String(), {}, params};
    return TokenSourceChoice{std::make_shared<oauth2::ClientCredentialsTokenSource>(
                                 std::move(cc), authTransport(authTLSConfig), *clock),
                             tokencache::kServicePrincipal, id};
  };

  // Half a pair does not count and falls through to the ways below; validate() later reports it.
  if (!clientID.empty() && !clientSecret.empty()) return servicePrincipal(clientID, clientSecret);

  // The remaining ways belong to sign-in methods that this build does not offer; they do only
  // what keeps the choice well defined.
  if (workloadProviderConfig) {
    return base::Error("workload identity sign-in is not available in this build");
  }
  if (!credentialFile) {
    base::Result<std::optional<CredentialFileRecord>> found = lookupDefaultCredentialFile();
    if (!found) return found.error();
    // The lookup result is kept in the configuration, so a record found once is not looked up
    // again.
    credentialFile = found.value();
  }
  if (credentialFile && credentialFile->scheme == "service_principal_creds") {
    return servicePrincipal(credentialFile->clientID, credentialFile->clientSecret);
  }
  if (credentialFile && credentialFile->scheme == "workload") {
    return base::Error("workload identity sign-in is not available in this build");
  }
  std::shared_ptr<oauth2::TokenSource> login;
  // With noBrowserLogin the source stays null while the type is still the login one, so
  // setTokenSource() passes on the login settings without a source behind them.
  if (!noBrowserLogin) login = std::make_shared<UnavailableLoginSource>();
  return TokenSourceChoice{std::move(login), tokencache::kLogin, ""};
}

base::Status zelConfig::setTokenSource() {
  base::Result<std::string> path = tokencache::TokenCacheFile(env);
  if (!path) return path.error();
  base::Result<TokenSourceChoice> choice = getTokenSource();
  if (!choice) return choice.error();
  // Stays empty for a service principal; only the login type carries OAuth settings, copied here,
  // so later changes to oauth2Config do not reach the installed source.
  std::optional<oauth2::Config> loginSettings;
  std::string identifier = choice->identifier;
  if (choice->type == tokencache::kLogin) {
    loginSettings = oauth2Config;
    identifier.clear();
  }
  tokencache::SourceEnvironment environment;
  environment.clock = clock;
  environment.diag = diag;
  environment.lockWait = cacheLockWait;
  tokenSource = std::make_shared<tokencache::cachingTokenSource>(
      path.value(), choice->type, identifier, choice->source, std::move(loginSettings),
      environment);
  return base::okStatus();
}

base::Status zelConfig::validate() const {
  // The two differ only when exactly one is empty: an ID without a secret gives false != true and
  // is refused. With both empty, the next check requires a login client ID instead.
  if (clientID.empty() != clientSecret.empty()) {
    return base::Error("both client ID and secret must be provided");
  }
  if (clientID.empty() && oauth2Config.ClientID.empty()) {
    return base::Error("either client credentials or oauth2 client ID must be provided");
  }
  // Same rule for the profile: both IDs or neither, so having no profile is valid.
  if (profile.OrganizationID.empty() != profile.ProjectID.empty()) {
    return base::Error(
        "when setting a user profile, both organization ID and project ID must be provided");
  }
  if (authURL.Host.empty()) return base::Error("the auth URL has to be non-empty");
  if (authURL.Scheme != "https") return base::Error("the auth URL has to use https at its scheme");
  if (portalURL.Host.empty()) return base::Error("the portal URL has to be non-empty");
  if (apiAddress.empty()) return base::Error("the API address has to be non-empty");
  if (relayAddress.empty()) return base::Error("the relay address has to be non-empty");
  return base::okStatus();
}

base::Result<std::shared_ptr<ZELConfig>> NewZELConfig(const std::vector<Option>& options) {
  base::Result<std::shared_ptr<zelConfig>> built = buildZELConfig(options);
  if (!built) return built.error();
  // Moves the pointer into one of the interface type; ownership stays shared and the object is the
  // same.
  return std::shared_ptr<ZELConfig>(std::move(built).value());
}

base::Result<std::shared_ptr<zelConfig>> buildZELConfig(const std::vector<Option>& options) {
  auto cfg = std::make_shared<zelConfig>();
  // Applied in list order, stopping at the first failure; the half-configured object is then
  // dropped and only the error returned.
  for (const Option& option : options) {
    if (base::Status s = option(*cfg); !s) {
      return base::Error::wrap("failed to apply configuration option: %w", s.error());
    }
  }
  // Runs after all the options because it reads their results. It also precedes validate(), so its
  // own errors are reported first, without the "not valid" wording.
  if (base::Status s = cfg->setTokenSource(); !s) return s.error();
  if (base::Status s = cfg->validate(); !s) {
    return base::Error::wrap("the configuration is not valid: %w", s.error());
  }
  return cfg;
}

}  // namespace config

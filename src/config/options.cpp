/*
 * Turns environment variables and caller arguments into changes to a zelConfig. A With function or
 * FromEnv changes nothing itself; it returns an Option, a callable that edits the configuration
 * when it is applied and reports failure through its Status. The environment reader builds and
 * applies some of these same options inline, so both routes share one set of rules. Options act in
 * the order they are applied, and a later one overwrites what an earlier one set.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "config/defaults.h"
#include "config/zel.h"

namespace config {
namespace {

// Variables that are not set leave the configuration as it was. The first value that cannot be
// parsed ends the reading, but changes made before it stay in cfg.
base::Status applyEnv(zelConfig& cfg, const base::EnvLookup& env) {
  const std::optional<std::string> id = env("ZEL_CLIENT_ID");
  const std::optional<std::string> secret = env("ZEL_CLIENT_SECRET");
  // Half a pair is ignored here, not reported. The status is dropped because this option has no
  // failing path.
  if (id && secret) (void)WithClientCredentials(*id, *secret)(cfg);

  // fmt fills only the braces, so "%w" passes through unchanged for Error::wrap to replace with
  // the cause.
  auto parseFailure = [](std::string_view name, const base::Error& e) {
    return base::Error::wrap(fmt::format("failed to parse environment variable {}: %w", name), e);
  };
  auto tlsFailure = [](std::string_view name, const base::Error& e) {
    return base::Error::wrap(
        fmt::format("failed to configure TLS based on environment variable {}: %w", name), e);
  };

  // Has to come before ZEL_AUTH_TLS is read below: WithAuth without TLS settings puts the default
  // ones back and would undo that variable's choice.
  if (const auto v = env("ZEL_AUTH_URL")) {
    if (base::Status s = WithAuth(*v, std::nullopt)(cfg); !s) {
      return parseFailure("ZEL_AUTH_URL", s.error());
    }
  }
  if (const auto v = env("ZEL_OAUTH_CLIENT_ID")) (void)WithOAuth2ClientID (*v)(cfg);
  if (const auto v = env("ZEL_PORTAL_URL")) {
    if (base::Status s = WithPortalURL(*v)(cfg); !s) {
      return parseFailure("ZEL_PORTAL_URL", s.error());
    }
  }
  if (const auto v = env("ZEL_API_ADDRESS")) cfg.apiAddress = *v;
  if (const auto v = env("ZEL_API_HOST")) {
    constexpr std::string_view kHTTPS = "https://";
    cfg.apiAddress =
        v->size() >= kHTTPS.size() && base::equalFold(v->substr(0, kHTTPS.size()), kHTTPS)
            ? v->substr(kHTTPS.size())
            : *v;
  }
  const std::pair<const char*, TLSSettings*> tlsRows[] = {{"ZEL_API_TLS", &cfg.apiTLSConfig},
                                                          {"ZEL_AUTH_TLS", &cfg.authTLSConfig}};
  for (const auto& [name, field] : tlsRows) {
    if (const auto v = env(name)) {
      base::Result<TLSSettings> tls = tlsConfigForSetting(*v);
      if (!tls) return tlsFailure(name, tls.error());
      *field = tls.value();
    }
  }
  if (const auto v = env("ZEL_RELAY_ADDRESS")) cfg.relayAddress = *v;
  if (const auto v = env("ZEL_RELAY_TLS")) {
    base::Result<TLSSettings> tls = tlsConfigForSetting(*v);
    if (!tls) return tlsFailure("ZEL_RELAY_TLS", tls.error());
    cfg.relayTLSConfig = tls.value();
  }
  const std::optional<std::string> org = env("ZEL_ORGANIZATION_ID");
  const std::optional<std::string> project = env("ZEL_PROJECT_ID");
  if (org && project) (void)WithProfile(UserProfile{*org, *project})(cfg);
  return base::okStatus();
}

}  // namespace

base::Result<TLSSettings> tlsConfigForSetting(std::string_view setting) {
  // "disabled" is an empty setting, which differs from a default TLSConfig. Matching is exact, so
  // "Disabled" or an empty string is an error.
  if (setting == "disabled") return TLSSettings();
  if (setting == "insecure") return TLSSettings(pooledhttp::TLSConfig{true});
  return base::Error(fmt::format("invalid TLS setting value: {}", base::quote(setting)));
}

Option FromEnv() {
  // The lookup is taken from cfg when the option runs, so WithEnvironment takes effect here only
  // if it is applied earlier.
  return [](zelConfig& cfg) { return applyEnv(cfg, cfg.env); };
}

Option FromEnv(base::EnvLookup env) {
  // Uses the given lookup for this reading only; cfg.env, which also locates the token cache file,
  // stays as it is.
  return [env = std::move(env)](zelConfig& cfg) { return applyEnv(cfg, env); };
}

Option WithClientCredentials(std::string clientID, std::string clientSecret) {
  return [id = std::move(clientID), secret = std::move(clientSecret)](zelConfig& cfg) {
    cfg.clientID = id;
    cfg.clientSecret = secret;
    return base::okStatus();
  };
}

Option WithoutBrowserLogin() {
  return [](zelConfig& cfg) {
    cfg.noBrowserLogin = true;
    return base::okStatus();
  };
}

Option WithoutLogging() {
  return [](zelConfig& cfg) {
    cfg.suppressLogging = true;
    return base::okStatus();
  };
}

Option WithAuth(std::string authURL, TLSSettings tls) {
  return [text = std::move(authURL), tls](zelConfig& cfg) -> base::Status {
    // Parsing comes first, so a bad URL leaves cfg untouched.
    base::Result<base::URL> u = base::ParseURL(text);
    if (!u) return base::Error::wrap("failed to parse auth URL: %w", u.error());
    cfg.authURL = std::move(u.value());
    // Empty settings mean the default TLS here, not "disabled".
    cfg.authTLSConfig = tls ? tls : TLSSettings(pooledhttp::TLSConfig{});
    cfg.oauth2Config.AuthURL = text + "/oauth2/auth";
    cfg.oauth2Config.TokenURL = text + kTokenPath;
    return base::okStatus();
  };
}

Option WithPortalURL(std::string portalURL) {
  return [text = std::move(portalURL)](zelConfig& cfg) -> base::Status {
    base::Result<base::URL> u = base::ParseURL(text);
    if (!u) return base::Error::wrap("failed to parse portal URL: %w", u.error());
    cfg.portalURL = std::move(u.value());
    return base::okStatus();
  };
}

Option WithOAuth2ClientID(std::string clientID) {
  return [id = std::move(clientID)](zelConfig& cfg) {
    cfg.oauth2Config.ClientID = id;
    return base::okStatus();
  };
}

Option WithProfile(UserProfile profile) {
  return [profile = std::move(profile)](zelConfig& cfg) {
    cfg.profile = profile;
    return base::okStatus();
  };
}

Option WithEnvironment(base::EnvLookup env) {
  return [env = std::move(env)](zelConfig& cfg) {
    cfg.env = env;
    return base::okStatus();
  };
}

Option WithClock(const base::Clock& clock) {
  // Only the address is kept, so the clock must outlive the configuration and the token source
  // built from it.
  return [&clock](zelConfig& cfg) {
    cfg.clock = &clock;
    return base::okStatus();
  };
}

Option WithDiagnosticLog(base::PlainLogger& log) {
  return [&log](zelConfig& cfg) {
    cfg.diag = &log;
    return base::okStatus();
  };
}

Option WithAuthTransport(TransportFactory factory) {
  return [factory = std::move(factory)](zelConfig& cfg) {
    cfg.authTransport = factory;
    return base::okStatus();
  };
}

}  // namespace config

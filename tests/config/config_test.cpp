/*
 * Builds configurations by passing option lists to NewZELConfig, then checks either the resulting
 * fields or the exact error text. Settings come from in-memory variable maps, and HOME, where it
 * is set, points at a temporary directory. A table covers the environment variables, while
 * separate tests cover option order and the choice of token source. Successful results are cast
 * down to the concrete zelConfig so that fields outside the public interface can be compared. Two
 * tests go further and call Token(), one against a recording transport and one with no credential
 * source.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/defaults.h"
#include "config/zel.h"
#include "config/zel_config.h"
#include "provider.h"
#include "support/fakes.h"
#include "support/files.h"
#include "tokencache/tokensource.h"

namespace config {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

using testsupport::TempDir;

// Never reaches the network; the tests here only build configurations.
Option noNetwork() {
  return WithAuthTransport(
      [](TLSSettings) { return std::make_shared<testsupport::RecordingTransport>(); });
}

// The result borrows from the shared pointer, so the caller must keep that pointer alive and must
// have checked that it is not null. A reference cast throws std::bad_cast on a different concrete
// type, which fails the test at once.
const zelConfig& asZel(const std::shared_ptr<ZELConfig>& cfg) {
  return dynamic_cast<const zelConfig&>(*cfg);
}

// Not the negation of verifying(): settings without a value mean TLS is off, and then both helpers
// return false. "disabled" yields that empty state, while "insecure" yields a value with
// insecureSkipVerify set.
bool insecure(const TLSSettings& tls) { return tls && tls->insecureSkipVerify; }
bool verifying(const TLSSettings& tls) { return tls && !tls->insecureSkipVerify; }

TEST(FromEnv, Table) {
  // Shared by all rows, so a file left behind by one row would be visible to the next.
  TempDir home;
  const struct {
    const char* name;
    Vars vars;
    std::string failure;  // empty: success
    // May be null only in rows with a failure text, because the loop moves on before calling it
    // there. A null check in a success row would throw std::bad_function_call.
    std::function<void(const zelConfig&)> check;
  } cases[] = {
      {"defaults",
       {},
       "",
       [](const zelConfig& c) {
         EXPECT_EQ(c.APIAddress(), "api.zel.cloud:443");
         EXPECT_EQ(c.RelayAddress(), "relay.zel.cloud:7224");
         EXPECT_EQ(c.PortalURL().String(), "https://portal.zel.cloud");
         EXPECT_EQ(c.authURL.String(), "https://auth.zel.cloud");
         EXPECT_TRUE(verifying(c.APITLSConfig()));
         EXPECT_TRUE(verifying(c.RelayTLSConfig()));
         EXPECT_TRUE(verifying(c.authTLSConfig));
         // Pins only the length, so the built-in ID can be replaced by another one of 36
         // characters without touching this row.
         EXPECT_EQ(c.oauth2Config.ClientID.size(), 36u);
         EXPECT_EQ(c.oauth2Config.AuthURL, "https://auth.zel.cloud/oauth2/auth");
         EXPECT_EQ(c.oauth2Config.TokenURL, "https://auth.zel.cloud/oauth2/token");
         EXPECT_EQ(c.oauth2Config.RedirectURL, "http://localhost:8443/oidc/callback");
         EXPECT_EQ(c.oauth2Config.Scopes, (std::vector<std::string>{"openid", "offline_access"}));
         EXPECT_EQ(c.Profile().OrganizationID, "");
         EXPECT_FALSE(c.noBrowserLogin);
       }},
      {"credentials and profile",
       {{"ZEL_CLIENT_ID", "id"},
        {"ZEL_CLIENT_SECRET", "secret"},
        {"ZEL_ORGANIZATION_ID", "org"},
        {"ZEL_PROJECT_ID", "proj"}},
       "",
       [](const zelConfig& c) {
         EXPECT_EQ(c.clientID, "id");
         EXPECT_EQ(c.clientSecret, "secret");
         EXPECT_EQ(c.Profile().OrganizationID, "org");
         EXPECT_EQ(c.Profile().ProjectID, "proj");
       }},
      {"half pairs are ignored",
       {{"ZEL_CLIENT_ID", "id"}, {"ZEL_ORGANIZATION_ID", "org"}},
       "",
       [](const zelConfig& c) {
         // A pair counts only when both variables are present, and here each partner is missing,
         // so both values are dropped and the build succeeds. Presence matters, not content: the
         // later row with ZEL_CLIENT_SECRET set to an empty string does apply the pair and then
         // fails validation.
         EXPECT_EQ(c.clientID, "");
         EXPECT_EQ(c.Profile().OrganizationID, "");
       }},
      {"https:// prefix of the API host is dropped in any case",
       {{"ZEL_API_HOST", "HtTpS://h:1"}},
       "",
       [](const zelConfig& c) { EXPECT_EQ(c.APIAddress(), "h:1"); }},
      {"http:// prefix stays",
       {{"ZEL_API_HOST", "http://h"}},
       "",
       [](const zelConfig& c) { EXPECT_EQ(c.APIAddress(), "http://h"); }},
      {"API host wins over API address",
       {{"ZEL_API_ADDRESS", "a:1"}, {"ZEL_API_HOST", "https://b:2"}},
       "",
       [](const zelConfig& c) { EXPECT_EQ(c.APIAddress(), "b:2"); }},
      {"TLS words",
       {{"ZEL_API_TLS", "disabled"}, {"ZEL_AUTH_TLS", "insecure"}, {"ZEL_RELAY_TLS", "disabled"}},
       "",
       [](const zelConfig& c) {
         // "disabled" leaves the setting without a value rather than with a changed flag, hence
         // the has_value() test here and the flag test for the auth setting.
         EXPECT_FALSE(c.APITLSConfig().has_value());
         EXPECT_TRUE(insecure(c.authTLSConfig));
         EXPECT_FALSE(c.RelayTLSConfig().has_value());
       }},
      {"auth TLS survives a changed auth URL",
       {{"ZEL_AUTH_URL", "https://idp.example:8443/x"}, {"ZEL_AUTH_TLS", "insecure"}},
       "",
       [](const zelConfig& c) {
         // The TLS choice must not be reset when the auth URL is replaced, although both variables
         // act on the same endpoint.
         EXPECT_TRUE(insecure(c.authTLSConfig));
         EXPECT_EQ(c.authURL.Host, "idp.example:8443");
         // The endpoint path is appended to the URL's own path, so /x stays in front of
         // /oauth2/token.
         EXPECT_EQ(c.oauth2Config.TokenURL, "https://idp.example:8443/x/oauth2/token");
       }},
      {"addresses verbatim and other settings",
       {{"ZEL_API_ADDRESS", "api:1"},
        {"ZEL_RELAY_ADDRESS", "relay:2"},
        {"ZEL_PORTAL_URL", "https://portal.example"},
        {"ZEL_OAUTH_CLIENT_ID", "login-client"}},
       "",
       [](const zelConfig& c) {
         EXPECT_EQ(c.APIAddress(), "api:1");
         EXPECT_EQ(c.RelayAddress(), "relay:2");
         EXPECT_EQ(c.PortalURL().Host, "portal.example");
         EXPECT_EQ(c.oauth2Config.ClientID, "login-client");
       }},
      {"TLS setting Disabled",
       {{"ZEL_API_TLS", "Disabled"}},
       "failed to apply configuration option: failed to configure TLS based on environment "
       "variable ZEL_API_TLS: invalid TLS setting value: \"Disabled\"",
       nullptr},
      {"TLS setting empty",
       {{"ZEL_AUTH_TLS", ""}},
       "failed to apply configuration option: failed to configure TLS based on environment "
       "variable ZEL_AUTH_TLS: invalid TLS setting value: \"\"",
       nullptr},
      {"TLS setting quoted",
       {{"ZEL_RELAY_TLS", "on\"\n"}},
       "failed to apply configuration option: failed to configure TLS based on environment "
       "variable ZEL_RELAY_TLS: invalid TLS setting value: \"on\\\"\\n\"",
       nullptr},
      {"a bad auth URL stops before later variables",
       {{"ZEL_AUTH_URL", "://x"}, {"ZEL_API_TLS", "bad"}},
       "failed to apply configuration option: failed to parse environment variable ZEL_AUTH_URL: "
       "failed to parse auth URL: parse \"://x\": missing protocol scheme",
       nullptr},
      {"a bad portal URL",
       {{"ZEL_PORTAL_URL", "https://p:x"}},
       "failed to apply configuration option: failed to parse environment variable "
       "ZEL_PORTAL_URL: failed to parse portal URL: parse \"https://p:x\": invalid port \":x\" "
       "after host",
       nullptr},
      {"profile with one empty ID",
       {{"ZEL_ORGANIZATION_ID", "org"}, {"ZEL_PROJECT_ID", ""}},
       "the configuration is not valid: when setting a user profile, both organization ID and "
       "project ID must be provided",
       nullptr},
      {"auth URL over http",
       {{"ZEL_AUTH_URL", "http://idp"}},
       "the configuration is not valid: the auth URL has to use https at its scheme",
       nullptr},
      {"auth URL empty",
       {{"ZEL_AUTH_URL", ""}},
       "the configuration is not valid: the auth URL has to be non-empty",
       nullptr},
      {"portal URL empty",
       {{"ZEL_PORTAL_URL", ""}},
       "the configuration is not valid: the portal URL has to be non-empty",
       nullptr},
      {"API address empty",
       {{"ZEL_API_ADDRESS", ""}},
       "the configuration is not valid: the API address has to be non-empty",
       nullptr},
      {"relay address empty",
       {{"ZEL_RELAY_ADDRESS", ""}},
       "the configuration is not valid: the relay address has to be non-empty",
       nullptr},
      {"client ID without secret",
       {{"ZEL_CLIENT_ID", "id"}, {"ZEL_CLIENT_SECRET", ""}},
       "the configuration is not valid: both client ID and secret must be provided",
       nullptr},
      {"no way to sign in",
       {{"ZEL_OAUTH_CLIENT_ID", ""}},
       "the configuration is not valid: either client credentials or oauth2 client ID must be "
       "provided",
       nullptr},
      {"validation order: credentials before addresses",
       {{"ZEL_CLIENT_ID", ""}, {"ZEL_CLIENT_SECRET", "s"}, {"ZEL_API_ADDRESS", ""}},
       "the configuration is not valid: both client ID and secret must be provided",
       nullptr},
  };
  // The start of a failure text tells which stage stopped the build. "failed to apply
  // configuration option" comes from an option itself, and "the configuration is not valid" from
  // the validation that follows. Rows with two faults pin the order: with a bad ZEL_AUTH_URL and a
  // bad ZEL_API_TLS, only the URL is reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vars vars = c.vars;
    // Set last so that each row has a home directory. Without it the build would fail on the home
    // lookup before reaching validation, and the validation rows would see the wrong message.
    vars["HOME"] = home.path();
    base::Result<std::shared_ptr<ZELConfig>> cfg =
        NewZELConfig({WithEnvironment(base::mapEnv(vars)), FromEnv(), noNetwork()});
    if (!c.failure.empty()) {
      // A failed ASSERT leaves the whole test function, so the remaining rows do not run, whereas
      // a failed EXPECT lets the loop go on.
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message(), c.failure);
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    c.check(asZel(cfg.value()));
  }
}

TEST(FromEnv, MissingHomeIsReportedBeforeValidation) {
  // Neither map defines HOME, and the empty API address would fail validation by itself. Getting
  // the home directory message therefore shows that the lookup comes first.
  base::Result<std::shared_ptr<ZELConfig>> cfg =
      NewZELConfig({FromEnv(base::mapEnv({{"ZEL_API_ADDRESS", ""}})),
                    WithEnvironment(base::mapEnv({})), noNetwork()});
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "failed to retrieve user's home directory path: $HOME is not defined");
}

TEST(Options, OrderAndEffects) {
  TempDir home;
  // Holds a complete credential pair, so FromEnv really applies it and the later explicit option
  // has something to override.
  const Vars env{{"HOME", home.path()}, {"ZEL_CLIENT_ID", "env-id"}, {"ZEL_CLIENT_SECRET", "x"}};
  base::Result<std::shared_ptr<ZELConfig>> cfg =
      NewZELConfig({WithEnvironment(base::mapEnv(env)), FromEnv(),
                    WithClientCredentials("explicit", "secret"), WithoutBrowserLogin(),
                    WithoutLogging(), WithAuth("https://idp.test/", pooledhttp::TLSConfig{true}),
                    WithAuth("https://idp2.test/", std::nullopt), WithOAuth2ClientID("cid"),
                    WithPortalURL("https://portal.test"), WithProfile({"o", "p"}), noNetwork()});
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  const zelConfig& c = asZel(cfg.value());
  // Options apply in list order and the last one wins: "env-id" from the environment is replaced
  // by "explicit".
  EXPECT_EQ(c.clientID, "explicit");
  EXPECT_TRUE(c.noBrowserLogin);
  EXPECT_TRUE(c.suppressLogging);
  EXPECT_EQ(c.authURL.Host, "idp2.test");
  // Passing std::nullopt to WithAuth selects verifying TLS, not TLS switched off, and it also
  // replaces the insecure setting of the earlier WithAuth.
  EXPECT_TRUE(verifying(c.authTLSConfig));
  // Plain concatenation of texts.
  EXPECT_EQ(c.oauth2Config.AuthURL, "https://idp2.test//oauth2/auth");
  EXPECT_EQ(c.oauth2Config.TokenURL, "https://idp2.test//oauth2/token");
  EXPECT_EQ(c.oauth2Config.ClientID, "cid");
  EXPECT_EQ(c.PortalURL().Host, "portal.test");
  EXPECT_EQ(c.Profile().ProjectID, "p");

  // What the accessors hand out is the caller's own.
  base::URL portal = c.PortalURL();
  portal.Host = "changed";
  TLSSettings tls = c.APITLSConfig();
  // Needs a value to be present, which holds because nothing in this test disables TLS for the
  // API.
  tls->insecureSkipVerify = true;
  EXPECT_EQ(c.PortalURL().Host, "portal.test");
  EXPECT_TRUE(verifying(c.APITLSConfig()));

  // WithAuth parses the URL itself, so the message lacks the part naming an environment variable
  // that FromEnv adds.
  base::Result<std::shared_ptr<ZELConfig>> bad =
      NewZELConfig({WithEnvironment(base::mapEnv(env)), WithAuth("https://a b", std::nullopt)});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "failed to apply configuration option: failed to parse auth URL: parse \"https://a "
            "b\": invalid character \" \" in host name");
}

TEST(TokenSourceChoice, ServicePrincipalGetsTheTokenURLAndAuthTLS) {
  TempDir home;
  // Records the URL the token request would use.
  auto transport = std::make_shared<testsupport::RecordingTransport>("recorded");
  // Filled through a reference captured by the transport factory. It is declared before cfg and so
  // outlives the configuration.
  std::vector<TLSSettings> tlsSeen;
  base::Result<std::shared_ptr<ZELConfig>> cfg = NewZELConfig(
      {WithEnvironment(base::mapEnv({{"HOME", home.path()}})),
       WithAuth("https://u@idp.test:8443/base/path?tenant=1#f", pooledhttp::TLSConfig{true}),
       WithClientCredentials("the-id", "the-secret"), WithAuthTransport([&](TLSSettings tls) {
         tlsSeen.push_back(tls);
         return transport;
       })});
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // The factory has already run, exactly once, by the time NewZELConfig returns. This must hold
  // before the first element is read.
  ASSERT_EQ(tlsSeen.size(), 1u);
  EXPECT_TRUE(insecure(tlsSeen[0]));

  const auto& caching =
      dynamic_cast<const tokencache::cachingTokenSource&>(*asZel(cfg.value()).tokenSource);
  EXPECT_EQ(caching.sourceType(), "service-principal");
  EXPECT_EQ(caching.sourceIdentifier(), "the-id");
  // The cache path derives from the injected HOME, which keeps the test away from the cache of
  // whoever runs it.
  EXPECT_EQ(caching.cacheFile(), home.path() + "/.config/zel/creds-cache.json");

  // The request is expected to fail with this transport; what matters is the error text and the
  // recorded URL.
  base::Result<oauth2::Token> tok = cfg.value()->Token();
  ASSERT_FALSE(tok.ok());
  // The client secret must not leak into error messages.
  EXPECT_EQ(tok.error().message().find("the-secret"), std::string::npos);
  ASSERT_FALSE(transport->sent.empty());
  // Here the path is replaced, not extended: /base/path becomes /oauth2/token, while user info,
  // port, query and fragment are kept. This differs from oauth2Config.TokenURL, which appends to
  // the configured path.
  EXPECT_EQ(transport->sent[0].url, "https://u@idp.test:8443/oauth2/token?tenant=1#f");
}

TEST(TokenSourceChoice, WithoutCredentialsAndBrowserLoginThereIsNoSource) {
  TempDir home;
  base::Result<std::shared_ptr<ZELConfig>> cfg = NewZELConfig(
      {WithEnvironment(base::mapEnv({{"HOME", home.path()}})), WithoutBrowserLogin(), noNetwork()});
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  const auto& caching =
      dynamic_cast<const tokencache::cachingTokenSource&>(*asZel(cfg.value()).tokenSource);
  EXPECT_EQ(caching.sourceType(), "login");
  // The caching wrapper exists even without a source to wrap, so code using inner() has to allow
  // for null.
  EXPECT_EQ(caching.inner(), nullptr);
  base::Result<oauth2::Token> tok = cfg.value()->Token();
  ASSERT_FALSE(tok.ok());
  // A missing source surfaces as an ordinary error when a token is requested, not when the
  // configuration is built.
  EXPECT_EQ(tok.error().message(), "failed to get new token: no valid credential source available");
  // Logging out succeeds even though no token was ever obtained.
  EXPECT_TRUE(cfg.value()->Logout().ok());
}

}  // namespace
}  // namespace config

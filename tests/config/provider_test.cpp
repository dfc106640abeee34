// The configuration's token path against an identity provider on 127.0.0.1 over HTTPS, with a
// self-signed certificate reached through the "insecure" TLS setting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/provider.h"
#include "config/zel_config.h"
#include "oauth2/clientcredentials.h"
#include "pooledhttp/form.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "tokencache/cache.h"

namespace config {
namespace {

using config_test::basicFor;
using config_test::Provider;
using config_test::Seen;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::TempDir;

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { oauth2::resetAuthStyleCache(); }

  base::Result<std::shared_ptr<ZELConfig>> newConfig(const std::string& id,
                                                     base::PlainLogger& log) {
    return NewZELConfig({WithEnvironment(base::mapEnv({{"HOME", home_.path()}})),
                         WithAuth(provider_.url(), pooledhttp::TLSConfig{true}),
                         WithClientCredentials(id, "p@ss word"), WithoutBrowserLogin(),
                         WithoutLogging(), WithDiagnosticLog(log)});
  }

  TempDir home_;
  Provider provider_;
  LogCapture log_;
};

TEST_F(ProviderTest, BasicAuthenticationThenTheCache) {
  auto cfg = newConfig("svc", log_.plain());
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  base::Result<oauth2::Token> first = cfg.value()->Token();
  ASSERT_TRUE(first.ok()) << first.error().message();
  base::Result<oauth2::Token> second = cfg.value()->Token();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->AccessToken, first->AccessToken);

  std::vector<Seen> seen = provider_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, basicFor("svc", "p@ss word"));
  EXPECT_EQ(seen[0].form, (pooledhttp::FormValues{{"audience", "https://api.zel.cloud"},
                                                  {"grant_type", "client_credentials"}}));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(ProviderTest, FallsBackToFormCredentials) {
  provider_.basicRefused = true;
  auto cfg = newConfig("svc", log_.plain());
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  base::Result<oauth2::Token> tok = cfg.value()->Token();
  ASSERT_TRUE(tok.ok()) << tok.error().message();

  std::vector<Seen> seen = provider_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].authorization.has_value());
  EXPECT_FALSE(seen[1].authorization.has_value());
  EXPECT_EQ(seen[1].form, (pooledhttp::FormValues{{"audience", "https://api.zel.cloud"},
                                                  {"client_id", "svc"},
                                                  {"client_secret", "p@ss word"},
                                                  {"grant_type", "client_credentials"}}));

  // Another principal of the same process at the same provider: its own first try is Basic.
  auto other = newConfig("svc-2", log_.plain());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.value()->Token().ok());
  EXPECT_EQ(provider_.seen().size(), 4u);
}

TEST_F(ProviderTest, RefusalCarriesStatusAndAnswerButNotTheSecret) {
  provider_.basicRefused = true;
  provider_.formRefused = true;
  auto cfg = newConfig("svc", log_.plain());
  ASSERT_TRUE(cfg.ok());
  base::Result<oauth2::Token> tok = cfg.value()->Token();
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().message(),
            "failed to get new token: oauth2: cannot fetch token: 401 Unauthorized\nResponse: "
            R"({"error":"invalid_client","error_description":"no"})");
  EXPECT_EQ(provider_.seen().size(), 2u);
  EXPECT_EQ(log_.text().find("p@ss"), std::string::npos);
  // The cache was still written (empty) by the pruning step.
  EXPECT_EQ(readFile(home_.path() + "/.config/zel/creds-cache.json"), "{}");
}

TEST_F(ProviderTest, UnverifiedCertificateIsRefusedByDefault) {
  auto cfg =
      NewZELConfig({WithEnvironment(base::mapEnv({{"HOME", home_.path()}})),
                    WithAuth(provider_.url(), std::nullopt),
                    WithClientCredentials("svc", "p@ss word"), WithDiagnosticLog(log_.plain())});
  ASSERT_TRUE(cfg.ok());
  base::Result<oauth2::Token> tok = cfg.value()->Token();
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().message().rfind(
                "failed to get new token: Post \"" + provider_.url() + "/oauth2/token\": ", 0),
            0u)
      << tok.error().message();
  EXPECT_TRUE(provider_.seen().empty());
}

TEST_F(ProviderTest, CacheMessagesAppearWithOrWithoutLogging) {
  const std::string cacheFile = home_.path() + "/.config/zel/creds-cache.json";
  for (const bool withoutLogging : {false, true}) {
    SCOPED_TRACE(withoutLogging);
    std::filesystem::create_directories(home_.path() + "/.config/zel");
    std::ofstream(cacheFile, std::ios::trunc) << "{\"service-principals\": {";
    LogCapture log;
    std::vector<Option> options{WithEnvironment(base::mapEnv({{"HOME", home_.path()}})),
                                WithAuth(provider_.url(), pooledhttp::TLSConfig{true}),
                                WithClientCredentials("svc", "p@ss word"),
                                WithDiagnosticLog(log.plain())};
    if (withoutLogging) options.push_back(WithoutLogging());
    auto cfg = NewZELConfig(options);
    ASSERT_TRUE(cfg.ok());
    ASSERT_TRUE(cfg.value()->Token().ok());
    EXPECT_EQ(log.text(), "failed to unmarshal cached credentials: unexpected end of JSON input\n");
  }
}

TEST_F(ProviderTest, TwoThreadsCauseOneProviderRequest) {
  auto cfg = newConfig("svc", log_.plain());
  ASSERT_TRUE(cfg.ok());
  std::string a;
  std::string b;
  std::thread t1([&] { a = cfg.value()->Token()->AccessToken; });
  std::thread t2([&] { b = cfg.value()->Token()->AccessToken; });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(provider_.seen().size(), 1u);
}

}  // namespace
}  // namespace config

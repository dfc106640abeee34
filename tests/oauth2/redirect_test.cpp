// Token requests through the real transport against servers in this process: a redirect is
// followed only within the origin of the token URL.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/env.h"
#include "oauth2/clientcredentials.h"
#include "pooledhttp/pooled_transport.h"
#include "support/local_server.h"
#include "support/tls_cert.h"

namespace oauth2 {
namespace {

const std::string kOK = R"({"access_token":"at-1","token_type":"bearer","expires_in":3600})";
constexpr int kStatuses[] = {301, 302, 303, 307, 308};

// A token endpoint that redirects the token request to `location` with `status`. While
// `refuseBasic` holds, a request with an Authorization header is refused with 401 instead, so that
// the form-field attempt is the one redirected.
struct RedirectingProvider {
  testsupport::LocalServer server;
  std::string location;
  std::atomic<int> status{307};
  std::atomic<bool> refuseBasic{false};

  RedirectingProvider() { route(); }
  RedirectingProvider(const std::string& cert, const std::string& key) : server(cert, key) {
    route();
  }

  void route() {
    server.server().Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      if (refuseBasic && req.has_header("Authorization")) {
        res.status = 401;
        res.set_content(R"({"error":"invalid_client"})", "application/json");
        return;
      }
      res.set_redirect(location, status);
    });
    // Where a same-origin redirect leads; 301, 302 and 303 turn the POST into a GET.
    auto token = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kOK, "application/json");
    };
    server.server().Post("/moved", token);
    server.server().Get("/moved", token);
    server.start();
  }
};

class TokenRedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetAuthStyleCache();
    auto cert = testsupport::makeSelfSignedCert();
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    cert_ = std::move(*cert);
    // Anything that arrives here left the origin; it would get a token.
    auto token = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      last_ = req.method + " " + req.get_header_value("Authorization") + " " + req.body;
      res.set_content(kOK, "application/json");
    };
    elsewhere_.server().Post("/token", token);
    elsewhere_.server().Get("/token", token);
    elsewhere_.start();
  }

  std::shared_ptr<pooledhttp::PooledTransport> transport() const {
    return std::make_shared<pooledhttp::PooledTransport>(
        base::mapEnv({{"SSL_CERT_FILE", cert_->certPath()}}));
  }

  static ClientCredentialsConfig config(const std::string& tokenURL) {
    return {"my id", "s3cr+t/&", tokenURL, {}, {{"audience", "https://api.zel.cloud"}}};
  }

  // What the last request that left the origin carried.
  std::string lastElsewhere() {
    std::lock_guard lock(mu_);
    return last_;
  }

  std::mutex mu_;
  std::string last_;
  std::unique_ptr<testsupport::TlsCert> cert_;
  testsupport::LocalServer elsewhere_;
};

TEST_F(TokenRedirectTest, NeverFollowsARedirectOffTheOriginWithEitherAttempt) {
  RedirectingProvider plain;
  RedirectingProvider tls(cert_->certPath(), cert_->keyPath());
  const std::string elsewherePort = std::to_string(elsewhere_.port());
  const struct {
    const char* name;
    RedirectingProvider& provider;
    std::string location;
  } cases[] = {
      {"another port", plain, elsewhere_.url("/token")},
      {"another port, scheme-relative", plain, "//127.0.0.1:" + elsewherePort + "/token"},
      {"another host", plain, "http://localhost:" + std::to_string(plain.server.port()) + "/token"},
      {"https to http, same port", tls,
       "http://127.0.0.1:" + std::to_string(tls.server.port()) + "/token"},
      {"https to http elsewhere", tls, elsewhere_.url("/token")},
      {"https to another port", tls, "https://127.0.0.1:" + elsewherePort + "/token"},
  };
  for (const auto& c : cases) {
    for (const int status : kStatuses) {
      for (const bool basicRefused : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(status) +
                     (basicRefused ? ", form fields" : ", Basic"));
        resetAuthStyleCache();
        c.provider.location = c.location;
        c.provider.status = status;
        c.provider.refuseBasic = basicRefused;
        const int before = c.provider.server.requests();
        const int elsewhereBefore = elsewhere_.requests();
        const std::string tokenURL = c.provider.server.url("/token");

        ClientCredentialsTokenSource src(config(tokenURL), transport());
        base::Result<Token> tok = src.Token();
        EXPECT_EQ(elsewhere_.requests(), elsewhereBefore) << lastElsewhere();
        // One attempt with Basic; the form fields only after Basic was refused, never after a
        // refused redirect.
        EXPECT_EQ(c.provider.server.requests() - before, basicRefused ? 2 : 1);
        if (tok.ok()) {
          ADD_FAILURE() << "a token came from " << lastElsewhere();
          continue;
        }
        EXPECT_EQ(tok.error().message(),
                  "Post \"" + tokenURL + "\": refused to follow the redirect to \"" + c.location +
                      "\": it leaves the origin (scheme, host and port) of the request");
        EXPECT_TRUE(tok.error().is(base::ErrorKind::kRedirectRefused));
      }
    }
  }
}

TEST_F(TokenRedirectTest, FollowsARedirectWithinTheOrigin) {
  RedirectingProvider plain;
  RedirectingProvider tls(cert_->certPath(), cert_->keyPath());
  const struct {
    const char* name;
    RedirectingProvider& provider;
    std::string location;
  } cases[] = {
      {"relative", plain, "/moved"},
      {"absolute", plain, plain.server.url("/moved")},
      {"https, absolute", tls, tls.server.url("/moved")},
      {"scheme in capitals", plain,
       "HTTP://127.0.0.1:" + std::to_string(plain.server.port()) + "/moved"},
  };
  for (const auto& c : cases) {
    for (const int status : kStatuses) {
      for (const bool basicRefused : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(status) +
                     (basicRefused ? ", form fields" : ", Basic"));
        resetAuthStyleCache();
        c.provider.location = c.location;
        c.provider.status = status;
        c.provider.refuseBasic = basicRefused;
        ClientCredentialsTokenSource src(config(c.provider.server.url("/token")), transport());
        base::Result<Token> tok = src.Token();
        ASSERT_TRUE(tok.ok()) << tok.error().message();
        EXPECT_EQ(tok->AccessToken, "at-1");
      }
    }
  }
  EXPECT_EQ(elsewhere_.requests(), 0);
}

}  // namespace
}  // namespace oauth2

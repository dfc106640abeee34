// The road as its users take it: a refused token request reaches them with its status and the
// identity provider's error code as fields, through every layer that wraps the failure.
#include "assembly/service_road.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "support/files.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/tls_cert.h"

namespace {

// A token endpoint on 127.0.0.1 over HTTPS that refuses every request with the set answer.
class RefusingProvider {
 public:
  RefusingProvider()
      : cert_(testsupport::makeSelfSignedCert().value()),
        server_(cert_->certPath(), cert_->keyPath()) {
    server_.server().Post("/oauth2/token", [this](const httplib::Request&, httplib::Response& res) {
      const std::lock_guard lock(mu_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.start();
  }

  void answer(int status, std::string body) {
    const std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string url() const { return server_.url(""); }

 private:
  std::unique_ptr<testsupport::TlsCert> cert_;
  testsupport::LocalServer server_;
  std::mutex mu_;
  int status_ = 401;
  std::string body_;
};

TEST(ServiceRoadTest, ARefusedTokenKeepsItsStatusAndCodeThroughEveryWrap) {
  RefusingProvider provider;
  const testsupport::TempDir home("pellux-road-home");
  testsupport::LogCapture diagnostics;
  const struct {
    int status;
    std::string body;
    std::string code;
  } cases[] = {
      {401, R"({"error":"invalid_client","error_description":"unknown client"})", "invalid_client"},
      {503, R"({"error":"server_error"})", "server_error"},
      {500, "upstream failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    provider.answer(c.status, c.body);
    assembly::RoadOptions options;
    options.projectID = "proj-1";
    options.clientID = "road-client-" + std::to_string(c.status);
    options.clientSecret = "road-secret";
    options.env =
        base::mapEnv({{"HOME", home.path()},
                      {"ZEL_AUTH_URL", provider.url()},
                      {"ZEL_AUTH_TLS", "insecure"},
                      // Never reached: no request leaves without a token.
                      {"ZEL_API_ADDRESS", "127.0.0.1:" + std::to_string(testsupport::closedPort())},
                      {"ZEL_API_TLS", "disabled"}});
    options.diagnostics = &diagnostics.plain();
    base::Result<std::unique_ptr<assembly::ServiceRoad>> road =
        assembly::buildServiceRoad(std::move(options));
    ASSERT_TRUE(road.ok()) << road.error().message();

    // Asked directly, as `doctor` asks, and through a search of the service client, as a tool
    // call asks: the second failure is wrapped twice more.
    const base::Result<oauth2::Token> token = (*road)->token();
    const auto searched = (*road)->client().SearchDataSources(base::Context(), {});
    for (const base::Error* failure :
         {token.ok() ? nullptr : &token.error(), searched.ok() ? nullptr : &searched.error()}) {
      ASSERT_NE(failure, nullptr);
      const base::Error* refused = failure->find(base::ErrorKind::kTokenRefused);
      ASSERT_NE(refused, nullptr) << failure->message();
      EXPECT_EQ(refused->code(), c.status);
      EXPECT_EQ(refused->detail(), c.code);
    }
  }
}

}  // namespace

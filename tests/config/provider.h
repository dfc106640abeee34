// The identity provider of the configuration tests: a token endpoint on 127.0.0.1 over HTTPS with
// a self-signed certificate.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pooledhttp/form.h"
#include "support/local_server.h"
#include "support/tls_cert.h"

namespace config_test {

struct Seen {
  std::optional<std::string> authorization;
  pooledhttp::FormValues form;
};

// The token endpoint. Basic authentication is accepted unless `basicRefused`; form credentials
// unless `formRefused`. Every answer is counted per credential.
class Provider {
 public:
  Provider()
      : cert_(testsupport::makeSelfSignedCert().value()),
        server_(cert_->certPath(), cert_->keyPath()) {
    server_.server().Post(
        "/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) {
          Seen seen;
          if (req.has_header("Authorization"))
            seen.authorization = req.get_header_value("Authorization");
          seen.form = pooledhttp::parseForm(req.body);
          std::lock_guard lock(mu_);
          seen_.push_back(seen);
          const bool viaBasic = seen.authorization.has_value();
          const bool refused = viaBasic ? basicRefused : formRefused;
          if (refused) {
            res.status = 401;
            res.set_content(R"({"error":"invalid_client","error_description":"no"})",
                            "application/json");
            return;
          }
          const std::string who = viaBasic ? *seen.authorization : seen.form["client_id"];
          const int n = ++issued_[who];
          res.set_content(R"({"access_token":"tok-)" + std::to_string(seen_.size()) + "-" +
                              std::to_string(n) + R"(","token_type":"bearer","expires_in":3600})",
                          "application/json");
        });
    server_.start();
  }

  std::string url() const { return server_.url(""); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::map<std::string, int> issued() {
    std::lock_guard lock(mu_);
    return issued_;
  }

  std::atomic<bool> basicRefused{false};
  std::atomic<bool> formRefused{false};

 private:
  std::unique_ptr<testsupport::TlsCert> cert_;
  testsupport::LocalServer server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, int> issued_;
};

inline std::string basicFor(const std::string& id, const std::string& secret) {
  return "Basic " + pooledhttp::base64Encode(pooledhttp::queryEscape(id) + ":" +
                                             pooledhttp::queryEscape(secret));
}

}  // namespace config_test

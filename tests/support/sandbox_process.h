// Runs the local sandbox service (pellux-sandbox) as a child process for end-to-end tests: starts
// it, reads the addresses it announces, drives its /_sandbox/ control endpoints and stops it.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace testsupport {

// The built sandbox executable (set by the build).
std::string defaultSandboxBinary();

// How the next API answers misbehave. Unset members keep the normal behaviour: a fault with only
// a delay answers normally after the delay.
struct ApiFault {
  int count = 1;                    // how many following API requests it applies to
  std::optional<int> status;        // answer status (the body becomes a small error object)
  int delayMs = 0;                  // wait before answering
  std::optional<std::string> body;  // raw body text, sent as it is (status 200 unless set)
};

// One request the sandbox received, on either port ("auth" or "api").
struct RecordedRequest {
  std::string server;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name compared ignoring case), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
};

struct SandboxCounters {
  int tokenRequests = 0;   // POSTs to the token endpoint, refused ones included
  int tokensIssued = 0;    // tokens handed out
  int apiConnections = 0;  // distinct client connections that carried an API request
  int apiRequests = 0;     // requests to the search endpoints
  int proxyRequests = 0;   // CONNECT requests to the proxy, refused ones included
};

class SandboxProcess {
 public:
  // Starts the sandbox with extra command-line arguments and waits for its address line.
  static base::Result<std::unique_ptr<SandboxProcess>> start(
      std::vector<std::string> args = {}, const std::string& binary = defaultSandboxBinary());

  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;
  ~SandboxProcess();

  const std::string& authUrl() const { return authUrl_; }        // https://127.0.0.1:PORT
  const std::string& apiAddress() const { return apiAddress_; }  // 127.0.0.1:PORT
  // A CONNECT proxy that takes every host name for 127.0.0.1: http://127.0.0.1:PORT
  const std::string& proxyUrl() const { return proxyUrl_; }
  const std::string& projectId() const { return projectId_; }
  const std::string& clientId() const { return clientId_; }
  const std::string& clientSecret() const { return clientSecret_; }
  pid_t pid() const { return pid_; }

  // The variables a server process needs to talk to this sandbox, with HOME set to `home` (a
  // temporary directory of the test, never the developer's own).
  std::map<std::string, std::string> serverEnv(const std::string& home) const;

  base::Status failNextApiRequests(const ApiFault& fault);
  // The token endpoint answers `status` to the next `count` requests (-1: until reset).
  base::Status refuseTokens(int status = 401, int count = -1);
  // The proxy answers every CONNECT with `status` (0: opens tunnels again, as after reset).
  base::Status refuseProxy(int status = 403);
  // Token lifetime, token type and accepted client authentication ("any", "basic", "form").
  base::Status setTokenSettings(const nlohmann::json& settings);
  base::Result<std::vector<RecordedRequest>> requests();
  base::Result<SandboxCounters> counters();
  // Clears recorded requests, counters, faults and token settings; issued tokens stay valid.
  base::Status reset();

  // Any control call: method "GET" or "POST", a path below /_sandbox/, a JSON body for POST.
  base::Result<nlohmann::json> control(const std::string& method, const std::string& path,
                                       const nlohmann::json& body = nlohmann::json::object());

  // SIGTERM, then waits for the exit; idempotent.
  base::Status stop();

 private:
  SandboxProcess() = default;

  pid_t pid_ = -1;
  std::string authUrl_;
  std::string apiAddress_;
  std::string proxyUrl_;
  std::string projectId_ = "sandbox-project";
  std::string clientId_ = "sandbox-client";
  std::string clientSecret_ = "sandbox-secret";
};

}  // namespace testsupport

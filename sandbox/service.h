// The sandbox service: the identity provider's token endpoint over HTTPS and the project's search
// API over plain HTTP, both on 127.0.0.1, with control endpoints for tests under /_sandbox/.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace sandbox {

struct Options {
  int authPort = 0;  // 0: any free port
  int apiPort = 0;
  std::string clientId = "sandbox-client";
  std::string clientSecret = "sandbox-secret";
  std::string project = "sandbox-project";
  int tokenLifetime = 3600;  // seconds; 0 or less: answers carry no expires_in
  bool verbose = false;      // one stderr line per request
};

class Service {
 public:
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Makes the certificate, binds both ports and starts serving on background threads.
  base::Status start();
  // Stops both listeners and waits for the serving threads.
  void stop();

  std::string authUrl() const;     // https://127.0.0.1:PORT
  std::string apiAddress() const;  // 127.0.0.1:PORT
  // A CONNECT proxy that takes every host name for 127.0.0.1: http://127.0.0.1:PORT
  std::string proxyUrl() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sandbox

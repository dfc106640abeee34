// The connection-pooling transport on libcurl. libcurl is opened with dlopen at the first request,
// so that a process that never sends one does not pay for loading it and its ~35 dependencies.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "pooledhttp/http.h"

namespace pooledhttp {

// The user agent of requests whose caller set none.
inline constexpr const char* kDefaultUserAgent = "ostrel-pellux-http/1.1";

struct TransportPool;

class PooledTransport final : public Transport {
 public:
  // Reads the proxy and trust-store variables through `env` once, here; loads nothing.
  explicit PooledTransport(const base::EnvLookup& env = base::processEnv());
  ~PooledTransport() override;
  PooledTransport(const PooledTransport&) = delete;
  PooledTransport& operator=(const PooledTransport&) = delete;

  // Call before the first request; nullopt means the defaults (certificates verified).
  void SetTLSConfig(std::optional<TLSConfig> tls);

  base::Result<std::unique_ptr<Response>> RoundTrip(Request& request) override;
  void CloseIdleConnections() override;

  // Handles (each with its own connection cache) kept idle for reuse.
  std::size_t IdleHandles() const;

 private:
  std::shared_ptr<TransportPool> pool_;
};

}  // namespace pooledhttp

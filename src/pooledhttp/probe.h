// One connection made only to see how far it gets: name resolution, TCP (through the proxy where
// one applies) and, for https, the TLS handshake with certificate verification. No request is sent.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace pooledhttp {

struct ProbeRequest {
  std::string url;    // "https://host:port" or "http://host:port"
  std::string proxy;  // "" for a direct connection
  bool verifyPeer = true;
  std::optional<std::string> caFile;  // SSL_CERT_FILE, as the transport uses it
  std::optional<std::string> caDir;   // SSL_CERT_DIR
  long timeoutMs = 10000;             // for the whole probe
};

struct ProbeResult {
  // kTLSUnanswered: the TCP connection (and the proxy's tunnel) stood, and the time ran out while
  // the server did not answer the TLS handshake.
  enum class Stage { kDone, kResolve, kProxy, kConnect, kTLS, kTLSUnanswered, kVerify };
  Stage failedAt = Stage::kDone;
  std::string error;     // libcurl's text for a failure
  double lookupMs = 0;   // cumulative times from the start
  double connectMs = 0;  // also when the handshake that followed failed
  double tlsMs = 0;
  long proxyStatus = 0;  // the proxy's answer to CONNECT, 0 when there was none
  std::string address;   // the address connected to (the proxy's, through one)
  std::string caFile;    // the trust store libcurl used, "" when none
  std::string caDir;
};

// Fails only when libcurl cannot be loaded.
base::Result<ProbeResult> probe(const ProbeRequest& request);

}  // namespace pooledhttp

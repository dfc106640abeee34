/*
 * Measures how far a connection to a URL gets and how long the name lookup, the connection and the
 * TLS handshake take. A probe runs on an easy handle of its own, blocks until the connection
 * stands or fails, and then reads the timings and the address from that handle. A failure is
 * assigned to a stage from both libcurl's code and the figures already gathered, so the result has
 * to be filled in before the stage is chosen.
 */
#include "pooledhttp/probe.h"

#include <chrono>
#include <optional>

#include "pooledhttp/curl_api.h"

namespace pooledhttp {
namespace {

double millis(const curlapi::Api& api, CURL* h, CURLINFO info) {
  // These libcurl timers count whole microseconds, so 1500 becomes 1.5 ms. A failed query gives 0,
  // the same as a step that was never reached.
  curl_off_t us = 0;
  if (api.easy_getinfo(h, info, &us) != CURLE_OK) return 0;
  return static_cast<double>(us) / 1000.0;
}

std::string text(const curlapi::Api& api, CURL* h, CURLINFO info) {
  char* value = nullptr;
  // The string belongs to the handle; returning it as std::string copies it, so it outlives the
  // cleanup.
  if (api.easy_getinfo(h, info, &value) != CURLE_OK || value == nullptr) return "";
  return value;
}

size_t discard(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// When the TLS handshake began, which is when the connection below it (TCP, and the proxy's
// tunnel) stood. libcurl reports no connect time for a connection whose handshake then failed.
struct HandshakeStart {
  std::chrono::steady_clock::time_point performed;
  std::optional<double> ms;
};

CURLcode onHandshakeStart(CURL*, void*, void* data) {
  auto* start = static_cast<HandshakeStart*>(data);
  // Only the first handshake is timed; a later call leaves the earlier figure in place.
  if (!start->ms) {
    start->ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                          start->performed)
                    .count();
  }
  return CURLE_OK;
}

void setUp(const curlapi::Api& api, CURL* h, const ProbeRequest& request, char* errbuf,
           HandshakeStart& handshake) {
  api.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // The transfer ends once the connection, including any proxy tunnel and TLS handshake, is up; no
  // request for the URL is sent.
  api.easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.timeoutMs);
  // An empty string turns proxies off, including those libcurl would otherwise take from the
  // environment.
  api.easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str());
  if (request.caFile) api.easy_setopt(h, CURLOPT_CAINFO, request.caFile->c_str());
  if (request.caDir) api.easy_setopt(h, CURLOPT_CAPATH, request.caDir->c_str());
  // Where the TLS library cannot tell (it offers no such hook), the connect time decides alone.
  api.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onHandshakeStart);
  // libcurl keeps only the pointer, so the struct must outlive the transfer, as must errbuf.
  api.easy_setopt(h, CURLOPT_SSL_CTX_DATA, &handshake);
  if (!request.verifyPeer) {
    api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

// The stage at which the probe failed with `rc`.
ProbeResult::Stage failedStage(CURLcode rc, const ProbeRequest& request, const ProbeResult& r) {
  const bool viaProxy = !request.proxy.empty();
  // The proxy answered but refused the tunnel, for example with 407; this is tested first because
  // it says more than the code.
  if (viaProxy && r.proxyStatus >= 300) return ProbeResult::Stage::kProxy;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return ProbeResult::Stage::kResolve;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ProbeResult::Stage::kProxy;
    case CURLE_PEER_FAILED_VERIFICATION:
      return ProbeResult::Stage::kVerify;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ProbeResult::Stage::kTLS;
    default:
      break;
  }
  // A failure once the TCP connection stood (a timeout, a reset) belongs to what came next: the
  // proxy's tunnel or the handshake.
  const bool https = request.url.rfind("https://", 0) == 0;
  // With https, no proxy and a timeout, a connectMs of 12.5 gives kTLSUnanswered, while 0 gives
  // kConnect.
  if (r.connectMs <= 0 || !https) return ProbeResult::Stage::kConnect;
  if (viaProxy && r.proxyStatus == 0) return ProbeResult::Stage::kProxy;
  if (rc == CURLE_OPERATION_TIMEDOUT) return ProbeResult::Stage::kTLSUnanswered;
  return ProbeResult::Stage::kTLS;
}

}  // namespace

base::Result<ProbeResult> probe(const ProbeRequest& request) {
  base::Result<const curlapi::Api*> loaded = curlapi::get();
  if (!loaded) return loaded.error();
  const curlapi::Api& api = **loaded;
  CURL* h = api.easy_init();
  if (h == nullptr) return base::Error("cannot create a libcurl handle");

  char errbuf[CURL_ERROR_SIZE] = {};
  HandshakeStart handshake;
  setUp(api, h, request, errbuf, handshake);
  // Taken right before the transfer so that the hook's figure is comparable with libcurl's own
  // times, which also count from the start.
  handshake.performed = std::chrono::steady_clock::now();
  const CURLcode rc = api.easy_perform(h);
  ProbeResult r;
  r.lookupMs = millis(api, h, CURLINFO_NAMELOOKUP_TIME_T);
  r.connectMs = millis(api, h, CURLINFO_CONNECT_TIME_T);
  // Must precede failedStage, which would otherwise take a failed handshake for a failed connect.
  if (r.connectMs <= 0 && handshake.ms) r.connectMs = *handshake.ms;
  r.tlsMs = millis(api, h, CURLINFO_APPCONNECT_TIME_T);
  r.address = text(api, h, CURLINFO_PRIMARY_IP);
  long port = 0;
  // An IPv6 address is bracketed to keep its colons apart from the port: ::1 and 443 become
  // [::1]:443.
  if (!r.address.empty() && api.easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK) {
    r.address = (r.address.find(':') != std::string::npos ? "[" + r.address + "]" : r.address) +
                ":" + std::to_string(port);
  }
  api.easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &r.proxyStatus);
  r.caFile = request.caFile.value_or(text(api, h, CURLINFO_CAINFO));
  r.caDir = request.caDir.value_or(text(api, h, CURLINFO_CAPATH));
  if (rc != CURLE_OK) {
    r.error = errbuf[0] != '\0' ? errbuf : api.easy_strerror(rc);
    r.failedAt = failedStage(rc, request, r);
  }
  api.easy_cleanup(h);
  return r;
}

}  // namespace pooledhttp

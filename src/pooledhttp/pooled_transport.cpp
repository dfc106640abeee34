#include "pooledhttp/pooled_transport.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "pooledhttp/curl_api.h"
#include "pooledhttp/proxy.h"

namespace pooledhttp {

using curlapi::Api;

namespace {

// The variables read once when a transport is made.
constexpr const char* kEnvNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                                     "NO_PROXY",   "no_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Bodies up to this size are read before the transfer and sent with the head.
constexpr curl_off_t kInlineBodyMax = curl_off_t{64} * 1024;

bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// libcurl refuses spaces and raw non-ASCII bytes in URLs; send them percent-encoded.
std::string escapeForCurl(const std::string& url) {
  std::string out;
  out.reserve(url.size());
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u == ' ' || u >= 0x80) {
      base::appendPercentEncoded(out, u);
    } else {
      out += c;
    }
  }
  return out;
}

base::ErrorKind kindOfCode(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return base::ErrorKind::kCertificateUntrusted;
    case CURLE_TOO_MANY_REDIRECTS:
      return base::ErrorKind::kTooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return base::ErrorKind::kUnsupportedScheme;
    default:
      return base::ErrorKind::kNone;
  }
}

// The failure of a redirect to `location` (absolute, scheme-relative or relative) that leaves the
// scheme, host and port of `origin`; nullopt for one that stays. A location that does not parse
// counts as leaving.
std::optional<base::Error> refusedRedirect(const base::URL& origin, std::string_view location) {
  const base::Result<base::URL> to = base::ParseURL(location);
  if (to) {
    if (to->Scheme.empty() && location.substr(0, 2) != "//") return std::nullopt;  // same server
    base::URL absolute = *to;
    if (absolute.Scheme.empty()) absolute.Scheme = origin.Scheme;
    if (absolute.Scheme == origin.Scheme &&
        base::equalFold(absolute.Hostname(), origin.Hostname()) &&
        absolute.PortOrDefault() == origin.PortOrDefault()) {
      return std::nullopt;
    }
  }
  return base::Error("refused to follow the redirect to " +
                         base::quote(to ? to->Redacted() : std::string(location)) +
                         ": it leaves the origin (scheme, host and port) of the request",
                     base::ErrorKind::kRedirectRefused);
}

}  // namespace

// A reusable easy handle with its own multi handle, whose connection cache it uses. One request
// at a time owns a slot; libcurl cannot share one cache between threads working at once.
struct Slot {
  const Api* api = nullptr;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The header lines libcurl was last given, kept with their text (the lines, each ended by a
  // NUL): a request with the same lines, the common case, gives libcurl this list again instead
  // of a new copy of every line.
  curl_slist* headerList = nullptr;
  std::string headerText;
  std::string nextHeaderText;  // the lines of the request being set up
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (easy != nullptr) api->easy_cleanup(easy);
    if (multi != nullptr) api->multi_cleanup(multi);
    if (headerList != nullptr) api->slist_free_all(headerList);
  }
};

struct TransportPool {
  std::map<std::string, std::string, std::less<>> env;  // the variables of kEnvNames that are set
  std::optional<TLSConfig> tls;
  std::size_t maxIdleSlots = 2;
  long connectionsPerSlot = 50;

  std::mutex mu;
  std::vector<std::shared_ptr<Slot>> idle;

  std::optional<std::string> envValue(const char* name) const {
    auto it = env.find(name);
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }

  base::Result<std::shared_ptr<Slot>> acquire(const Api* api) {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        std::shared_ptr<Slot> slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_shared<Slot>();
    slot->api = api;
    slot->multi = api->multi_init();
    slot->easy = api->easy_init();
    if (slot->multi == nullptr || slot->easy == nullptr) {
      return base::Error("cannot create a libcurl handle");
    }
    api->multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, connectionsPerSlot);
    return slot;
  }

  void release(std::shared_ptr<Slot> slot) {
    std::shared_ptr<Slot> surplus;
    std::lock_guard lock(mu);
    if (idle.size() < maxIdleSlots) {
      idle.push_back(std::move(slot));
    } else {
      surplus = std::move(slot);  // destroyed after the lock is released
    }
  }
};

namespace {

// One request in flight: the callbacks' state, alive at a fixed address until the response body
// is closed.
struct Transfer {
  const Api* api = nullptr;
  std::shared_ptr<TransportPool> pool;
  std::shared_ptr<Slot> slot;
  bool added = false;
  base::Context ctx;
  base::URL url;
  bool viaProxy = false;
  // Set for requests whose redirects must stay on the origin of their URL.
  std::optional<base::URL> origin;
  std::optional<base::Error> refusedRedirect;
  base::Context::CallbackId cancelId = 0;

  // Upload.
  std::shared_ptr<BodyReader> upload;
  std::function<base::Result<std::unique_ptr<BodyReader>>()> getBody;
  std::string pending;     // bytes read ahead of libcurl to tell an empty body from a missing one
  std::string inlineBody;  // a small body of known length, handed to libcurl whole
  std::optional<base::Error> uploadError;

  // Response.
  int status = 0;
  Headers headers;
  bool inHeaderBlock = false;
  bool sawLocation = false;
  bool headersDone = false;
  std::string buf;
  std::size_t bufPos = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { finish(); }

  // Gives the handle back; a transfer not yet complete loses its connection.
  void finish() {
    if (cancelId != 0) {
      ctx.removeOnCancel(cancelId);
      cancelId = 0;
    }
    std::shared_ptr<Slot> held = std::move(slot);
    slot.reset();
    if (held && added) api->multi_remove_handle(held->multi, held->easy);
    added = false;
    if (held) pool->release(std::move(held));
  }

  base::Error curlError() const {
    if (refusedRedirect) return *refusedRedirect;
    if (uploadError) return *uploadError;
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : api->easy_strerror(result);
    if (std::optional<std::string> dial = dialFailure()) text = std::move(*dial);
    return base::Error(std::move(text), kindOfCode(result), static_cast<int>(result));
  }

  // libcurl's texts for failed connections carry the time they took, so no two are alike; these
  // read like "dial tcp 127.0.0.1:1: connect: connection refused" instead.
  std::optional<std::string> dialFailure() const {
    // Through a proxy the failed address may be the proxy's: libcurl's own text says which.
    if (!slot || viaProxy) return std::nullopt;
    if (result == CURLE_COULDNT_RESOLVE_HOST) {
      return "dial tcp: lookup " + url.Hostname() + ": no such host";
    }
    if (result != CURLE_COULDNT_CONNECT) return std::nullopt;
    // libcurl keeps the system's reason but not the address it failed on; the URL's host
    // stands in for it.
    long osErrno = 0;
    if (api->easy_getinfo(slot->easy, CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK || osErrno == 0) {
      return std::nullopt;
    }
    std::string host = url.Hostname();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "dial tcp " + host + ":" + url.PortOrDefault() +
           ": connect: " + base::errnoText(static_cast<int>(osErrno));
  }

  // Runs libcurl until `ready` holds, the transfer ends, or the context is done.
  base::Status pump(const std::function<bool()>& ready) {
    for (;;) {
      if (std::optional<base::Error> err = ctx.err()) return *err;
      int running = 0;
      const CURLMcode mc = api->multi_perform(slot->multi, &running);
      if (mc != CURLM_OK) {
        done = true;
        result = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "libcurl multi interface failure %d",
                      static_cast<int>(mc));
      }
      int queued = 0;
      while (CURLMsg* msg = api->multi_info_read(slot->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot->easy) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done || ready()) return base::okStatus();
      // Cancellation wakes the poll at once; a deadline is seen when the poll times out.
      int timeoutMs = 1000;
      if (std::optional<base::Context::Clock::time_point> dl = ctx.deadline()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*dl - ctx.now()).count() + 1;
        timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, timeoutMs));
      }
      api->multi_poll(slot->multi, nullptr, 0, timeoutMs, nullptr);
    }
  }
};

size_t onWrite(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  t->headersDone = true;
  if (t->bufPos == t->buf.size()) {
    t->buf.clear();
    t->bufPos = 0;
  }
  t->buf.append(ptr, size * nmemb);
  return size * nmemb;
}

size_t onHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nitems;
  if (t->headersDone) return n;  // trailers
  std::string_view line(buffer, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response: an interim one, a redirect that is followed, or the final one.
    t->headers = Headers();
    t->sawLocation = false;
    t->inHeaderBlock = true;
    t->status = 0;
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // The digits of the first three bytes after the space, up to the first other one.
      const std::string_view code = line.substr(sp + 1, 3);
      unsigned status = 0;
      std::from_chars(code.data(), code.data() + code.size(), status);
      t->status = static_cast<int>(status);
    }
    return n;
  }
  if (line.empty()) {
    if (!t->inHeaderBlock) return n;
    t->inHeaderBlock = false;
    const bool interim = t->status >= 100 && t->status < 200;
    const bool followed = t->status >= 300 && t->status < 400 && t->status != 304 && t->sawLocation;
    if (!interim && !followed) t->headersDone = true;
    return n;
  }
  const std::size_t colon = line.find(':');
  if (!t->inHeaderBlock || colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::string value(base::trimSpace(line.substr(colon + 1)));
  if (base::equalFold(name, "Location")) {
    t->sawLocation = true;
    // Refused before libcurl follows it: the request never reaches the other origin.
    const bool redirect = t->status >= 300 && t->status < 400 && t->status != 304;
    if (redirect && t->origin) {
      t->refusedRedirect = refusedRedirect(*t->origin, value);
      if (t->refusedRedirect) return 0;
    }
  }
  t->headers.Add(std::move(name), std::move(value));
  return n;
}

size_t onRead(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t cap = size * nitems;
  if (!t->pending.empty()) {
    const size_t k = std::min(cap, t->pending.size());
    std::memcpy(buffer, t->pending.data(), k);
    t->pending.erase(0, k);
    return k;
  }
  if (!t->upload) return 0;
  base::Result<std::size_t> r = t->upload->Read(buffer, cap);
  if (!r) {
    t->uploadError = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

// libcurl rewinds the body when it must send it again (a 307 or 308 redirect, for example).
int onSeek(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  if (offset != 0 || origin != SEEK_SET || !t->getBody) return CURL_SEEKFUNC_CANTSEEK;
  base::Result<std::unique_ptr<BodyReader>> body = t->getBody();
  if (!body) {
    t->uploadError = body.error();
    return CURL_SEEKFUNC_FAIL;
  }
  t->upload = std::move(*body);
  t->pending.clear();
  return CURL_SEEKFUNC_OK;
}

class CurlBody final : public BodyReader {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}

  base::Result<std::size_t> Read(char* out, std::size_t n) override {
    if (!t_) return base::Error("http: read on closed response body");
    if (n == 0) return std::size_t{0};
    if (t_->bufPos == t_->buf.size() && !t_->done) {
      Transfer& t = *t_;
      base::Status s = t.pump([&t] { return t.bufPos < t.buf.size(); });
      if (!s) {
        t_->finish();
        return s.error();
      }
    }
    if (t_->bufPos < t_->buf.size()) {
      const std::size_t k = std::min(n, t_->buf.size() - t_->bufPos);
      std::memcpy(out, t_->buf.data() + t_->bufPos, k);
      t_->bufPos += k;
      return k;
    }
    if (t_->result != CURLE_OK) return t_->curlError();
    // The whole body is in: the handle and its connection can serve the next request now.
    t_->finish();
    return std::size_t{0};
  }

  void Close() override { t_.reset(); }

 private:
  std::unique_ptr<Transfer> t_;
};

base::Error urlError(const Request& req, base::Error cause) {
  return pooledhttp::urlError(req.method, req.url.Redacted(), std::move(cause));
}

// The checks made before any connection: scheme, host, header names and values.
base::Status checkRequest(const Request& request) {
  const base::URL& url = request.url;
  if (url.Scheme != "http" && url.Scheme != "https") {
    return base::Error("unsupported protocol scheme " + base::quote(url.Scheme),
                       base::ErrorKind::kUnsupportedScheme,
                       static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL));
  }
  if (url.Hostname().empty()) return base::Error("http: no Host in request URL");
  for (const auto& [name, value] : request.header.entries()) {
    if (!isToken(name)) {
      return base::Error("net/http: invalid header field name " + base::quote(name),
                         base::ErrorKind::kInvalidHeader,
                         static_cast<int>(CURLE_BAD_FUNCTION_ARGUMENT));
    }
    if (!validHeaderValue(value)) {
      return base::Error("net/http: invalid header field value for " + base::quote(name),
                         base::ErrorKind::kInvalidHeader,
                         static_cast<int>(CURLE_BAD_FUNCTION_ARGUMENT));
    }
  }
  if (std::optional<base::Error> err = request.context.err()) return *err;
  return base::okStatus();
}

// Loads libcurl (at the first request) and takes a handle from the pool for the transfer.
base::Result<std::unique_ptr<Transfer>> newTransfer(const std::shared_ptr<TransportPool>& pool,
                                                    const Request& request) {
  base::Result<const Api*> loaded = curlapi::get();
  if (!loaded) return loaded.error();
  base::Result<std::shared_ptr<Slot>> slot = pool->acquire(*loaded);
  if (!slot) return slot.error();
  auto t = std::make_unique<Transfer>();
  t->api = *loaded;
  t->pool = pool;
  t->slot = std::move(*slot);
  t->ctx = request.context;
  t->url = request.url;
  if (request.redirects == RedirectPolicy::kSameOrigin) t->origin = request.url;
  t->upload = request.body;
  t->getBody = request.getBody;
  return t;
}

// The body's size for libcurl: the given length, or -1 (chunked) for a body of unknown length,
// told from an empty one by reading one byte ahead; nullopt for no body at all.
base::Result<std::optional<curl_off_t>> bodySize(Transfer& t, const Request& request) {
  if (t.upload == nullptr) return std::optional<curl_off_t>();
  if (request.contentLength > 0) return std::optional<curl_off_t>(request.contentLength);
  char first = 0;
  base::Result<std::size_t> n = t.upload->Read(&first, 1);
  if (!n) return n.error();
  if (*n == 0) return std::optional<curl_off_t>();
  t.pending.assign(1, first);
  return std::optional<curl_off_t>(-1);
}

// A handle as libcurl's reset leaves it (no option of an earlier request survives; its
// connections do), with the options every request has.
void setUpHandle(const Api* api, CURL* h) {
  api->easy_reset(h);
  api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Always our own write callback: libcurl's default writes bodies to standard output.
  api->easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  api->easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  api->easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// The handle pointed at the URL and at this transfer's state.
void setTransfer(Transfer& t, const std::string& curlURL) {
  const Api* api = t.api;
  CURL* h = t.slot->easy;
  api->easy_setopt(h, CURLOPT_URL, curlURL.c_str());
  api->easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  api->easy_setopt(h, CURLOPT_WRITEDATA, &t);
  api->easy_setopt(h, CURLOPT_HEADERDATA, &t);
}

void setRedirects(const Api* api, CURL* h) {
  // At most 10, only to http and https. libcurl never sends a caller's Authorization header to
  // another host, port or scheme unless UNRESTRICTED_AUTH is set.
  api->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  api->easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  api->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api->easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
}

void setConnectionLimits(const Api* api, CURL* h) {
  // 30 s to connect. libcurl's connect limit also covers the TLS handshake, so there is no
  // separate 10 s handshake limit; the connect limit stands in for it.
  api->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  api->easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  api->easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  api->easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  // Both address families with fast fallback (happy eyeballs).
  api->easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_WHATEVER));
  api->easy_setopt(h, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  // Idle connections are not reused after 90 s (libcurl closes them at the next use of the
  // cache rather than on a timer).
  api->easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  api->easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  api->easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Keep-alive on, no limit on connections per host and none on the wait for response headers:
  // libcurl's defaults.
}

// The proxy is chosen here from the variables read when the transport was made ("" disables
// libcurl's own reading of the environment).
void setProxy(Transfer& t, const TransportPool& cfg) {
  const std::string proxy = proxyForURL(
      [&cfg](std::string_view name) { return cfg.envValue(std::string(name).c_str()); }, t.url);
  t.api->easy_setopt(t.slot->easy, CURLOPT_PROXY, proxy.c_str());
  t.viaProxy = !proxy.empty();
}

void setTLS(const Api* api, CURL* h, const TransportPool& cfg) {
  if (std::optional<std::string> caFile = cfg.envValue("SSL_CERT_FILE")) {
    api->easy_setopt(h, CURLOPT_CAINFO, caFile->c_str());
  }
  if (std::optional<std::string> caDir = cfg.envValue("SSL_CERT_DIR")) {
    api->easy_setopt(h, CURLOPT_CAPATH, caDir->c_str());
  }
  if (cfg.tls && cfg.tls->insecureSkipVerify) {
    api->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    api->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

// Reads a small body whole, so that it leaves in the same segment as the head instead of a
// second one, which spares the server a wake-up per request; its length must be as announced.
base::Status readInlineBody(Transfer& t, curl_off_t size) {
  t.inlineBody.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < t.inlineBody.size()) {
    base::Result<std::size_t> n =
        t.upload->Read(t.inlineBody.data() + got, t.inlineBody.size() - got);
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  char extra = 0;
  if (got == t.inlineBody.size()) {
    base::Result<std::size_t> n = t.upload->Read(&extra, 1);
    if (!n) return n.error();
    if (*n != 0) ++got;
  }
  if (got != t.inlineBody.size()) {
    return base::Error("http: ContentLength=" + std::to_string(size) + " with Body length " +
                       (got > t.inlineBody.size() ? std::string("greater") : std::to_string(got)));
  }
  return base::okStatus();
}

base::Status setMethodAndBody(Transfer& t, const std::string& method,
                              std::optional<curl_off_t> size) {
  const Api* api = t.api;
  CURL* h = t.slot->easy;
  const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    api->easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (size && *size > 0 && *size <= kInlineBodyMax) {
    if (base::Status s = readInlineBody(t, *size); !s) return s;
    api->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, *size);
    api->easy_setopt(h, CURLOPT_POSTFIELDS, t.inlineBody.data());
    if (method != "POST") api->easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (size || bodyMethod) {
    api->easy_setopt(h, CURLOPT_POST, 1L);
    api->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size.value_or(0));
    api->easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    api->easy_setopt(h, CURLOPT_READDATA, &t);
    api->easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
    api->easy_setopt(h, CURLOPT_SEEKDATA, &t);
    if (method != "POST") api->easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    api->easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return base::okStatus();
}

// Whether gzip is asked for on the caller's behalf: only when the caller chose no encoding itself.
bool wantsGzip(const Headers& hdr, const std::string& method) {
  return !hdr.Has("Accept-Encoding") && !hdr.Has("Range") && method != "HEAD";
}

// The caller's headers, then what suppresses libcurl's own additions.
void setHeaders(Transfer& t, const Headers& hdr, bool gzip) {
  const Api* api = t.api;
  Slot& slot = *t.slot;
  std::string& text = slot.nextHeaderText;
  text.clear();
  auto append = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    text.append(a).append(b).append(c).push_back('\0');
  };
  for (const auto& [name, value] : hdr.entries()) {
    // The framing is libcurl's business.
    if (base::equalFold(name, "Content-Length") || base::equalFold(name, "Transfer-Encoding")) {
      continue;
    }
    append(name, value.empty() ? ";" : ": ", value);
  }
  if (!hdr.Has("User-Agent")) append("User-Agent: ", kDefaultUserAgent);
  if (!hdr.Has("Accept")) append("Accept:");
  if (!hdr.Has("Content-Type")) append("Content-Type:");
  if (!hdr.Has("Expect")) append("Expect:");
  if (slot.headerList == nullptr || text != slot.headerText) {
    curl_slist* list = nullptr;
    for (std::size_t at = 0; at < text.size(); at = text.find('\0', at) + 1) {
      list = api->slist_append(list, text.c_str() + at);
    }
    if (slot.headerList != nullptr) api->slist_free_all(slot.headerList);
    slot.headerList = list;
    slot.headerText.swap(text);
  }
  // Unpacked by libcurl when asked for on the caller's behalf.
  if (gzip) api->easy_setopt(slot.easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  api->easy_setopt(slot.easy, CURLOPT_HTTPHEADER, slot.headerList);
}

// Starts the transfer and runs it until the final response's headers are in.
base::Status perform(Transfer& t) {
  if (t.api->multi_add_handle(t.slot->multi, t.slot->easy) != CURLM_OK) {
    return base::Error("cannot start a libcurl transfer");
  }
  t.added = true;
  {
    std::shared_ptr<Slot> s = t.slot;
    t.cancelId = t.ctx.onCancel([s] { s->api->multi_wakeup(s->multi); });
  }
  if (base::Status s = t.pump([&t] { return t.headersDone; }); !s) return s;
  if (t.done && t.result != CURLE_OK) return t.curlError();
  if (t.uploadError) return *t.uploadError;
  return base::okStatus();
}

std::unique_ptr<Response> response(std::unique_ptr<Transfer> t, bool gzip) {
  auto resp = std::make_unique<Response>();
  resp->statusCode = t->status;
  resp->header = std::move(t->headers);
  if (gzip && base::equalFold(resp->header.Get("Content-Encoding").value_or(""), "gzip")) {
    // Unpacked by libcurl: the length and the encoding no longer describe the body.
    resp->header.Del("Content-Encoding");
    resp->header.Del("Content-Length");
  }
  resp->body = std::make_unique<CurlBody>(std::move(t));
  return resp;
}

}  // namespace

PooledTransport::PooledTransport(const base::EnvLookup& env)
    : pool_(std::make_shared<TransportPool>()) {
  for (const char* name : kEnvNames) {
    if (std::optional<std::string> v = env(name)) pool_->env.emplace(name, *v);
  }
  // Idle connections: at most (processors + 1) handles stay idle, standing in for the limit per
  // host (this program talks to one host per transport); each handle's cache is sized so that
  // all of them together keep at most 100.
  const unsigned procs = std::max(1u, std::thread::hardware_concurrency());
  pool_->maxIdleSlots = procs + 1;
  pool_->connectionsPerSlot = std::max(1L, 100L / static_cast<long>(pool_->maxIdleSlots));
}

PooledTransport::~PooledTransport() = default;

void PooledTransport::SetTLSConfig(std::optional<TLSConfig> tls) { pool_->tls = tls; }

std::size_t PooledTransport::IdleHandles() const {
  std::lock_guard lock(pool_->mu);
  return pool_->idle.size();
}

void PooledTransport::CloseIdleConnections() {
  std::vector<std::shared_ptr<Slot>> idle;
  {
    std::lock_guard lock(pool_->mu);
    idle.swap(pool_->idle);
  }
}

base::Result<std::unique_ptr<Response>> PooledTransport::RoundTrip(Request& request) {
  if (base::Status s = checkRequest(request); !s) return urlError(request, s.error());
  base::Result<std::unique_ptr<Transfer>> made = newTransfer(pool_, request);
  if (!made) return urlError(request, made.error());
  Transfer& t = **made;
  base::Result<std::optional<curl_off_t>> size = bodySize(t, request);
  if (!size) return urlError(request, size.error());

  const std::string curlURL = escapeForCurl(base::StringOf(request.url));
  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  const bool gzip = wantsGzip(request.header, method);
  setUpHandle(t.api, t.slot->easy);
  setRedirects(t.api, t.slot->easy);
  setConnectionLimits(t.api, t.slot->easy);
  setTLS(t.api, t.slot->easy, *pool_);
  setTransfer(t, curlURL);
  setProxy(t, *pool_);
  if (base::Status s = setMethodAndBody(t, method, *size); !s) return urlError(request, s.error());
  setHeaders(t, request.header, gzip);

  if (base::Status s = perform(t); !s) return urlError(request, s.error());
  return response(std::move(*made), gzip);
}

std::shared_ptr<PooledTransport> DefaultPooledTransport() {
  return std::make_shared<PooledTransport>();
}

}  // namespace pooledhttp

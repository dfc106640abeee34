/*
 * Runs the loopback servers of the sandbox: a token endpoint over TLS, a search API over plain
 * HTTP and the CONNECT proxy. handleAuth() issues tokens into a shared table, and serveSearch()
 * accepts a search only if its token is found there and has not expired. Handlers under /_sandbox/
 * on the API server queue faults, change settings and report what was received, so a test can
 * steer both servers. Worker threads share one Impl, whose mutex guards what changes while
 * serving. start() binds all ports before the HTTP servers begin to listen, and stop() joins their
 * threads.
 */
#include "service.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <httplib.h>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/text.h"
#include "dataset.h"
#include "proxy.h"
#include "query.h"

namespace sandbox {
namespace {

using json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// The trailing slash belongs to the prefix, so what serveSearch() cuts off after it begins with
// the project ID.
constexpr std::string_view kBasePath = "/2023-05-01/ostrel-pellux/projects/";
// cpp-httplib keeps a worker on a connection while that is kept alive, so this also bounds how
// many connections each server handles at one time.
constexpr int kWorkerThreads = 16;

std::string dumpJson(const json& j) {
  // Recorded request bodies may hold bytes that are not UTF-8. By default dump() throws on those;
  // replace puts U+FFFD in their place.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dumpJson(body), "application/json");
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    // Tokens only need to be unguessable across one local run; fall back to the clock.
    auto seed = static_cast<unsigned long long>(SteadyClock::now().time_since_epoch().count());
    for (auto& b : buf) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    // High half first, so byte 0xaf becomes "af" and the result is twice as long as the number of
    // bytes.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; with `plusIsSpace` as in form bodies.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape that is cut short or has a non-hex digit is kept as it stands: "%4" and "%zz" pass
    // through unchanged. "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Pairs are split before decoding, so an encoded %26 or %3D stays inside its value. A name without
// an equals sign gets an empty value: "a=1&b" gives a as "1" and b as "".
std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view pair = body.substr(start, amp - start);
    std::size_t eq = pair.find('=');
    std::string key = percentDecode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
    out.emplace(std::move(key), std::move(value));  // the first of repeated keys wins
    start = amp + 1;
  }
  return out;
}

// Each character adds 6 bits, and a byte leaves as soon as 8 are there. "TWE=" carries 19, 22 and
// 4, which give the bytes of "Ma"; the two bits left over at the padding are dropped. Decoding
// stops at the first '=', and any other character outside the alphabet, white space included,
// fails the whole input.
std::optional<std::string> base64Decode(std::string_view in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (c == '=') break;
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Lets the early returns in makeCertificate() free what was made so far.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A self-signed certificate for 127.0.0.1 and localhost, made fresh at every start.
base::Result<std::pair<std::unique_ptr<X509, X509Deleter>, std::unique_ptr<EVP_PKEY, PkeyDeleter>>>
makeCertificate() {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    return base::Error("cannot make a key pair");
  }
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!cert) {
    return base::Error("cannot make a certificate");
  }
  // The version field counts from zero, so 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // The validity starts an hour ago, so a client whose clock runs a little behind still accepts
  // it, and ends in 30 days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>("pellux-sandbox");
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients match the host against these names. The address needs an IP entry, because a DNS entry
  // does not match a numeric host.
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (san == nullptr) {
    return base::Error("cannot add the subject alternative names");
  }
  // X509_add_ext() stores a copy, so the extension made here is still ours to free.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return base::Error("cannot sign the certificate");
  }
  return std::make_pair(std::move(cert), std::move(key));
}

// One entry is used up by one API request. With a body, a missing status means 200; with a status
// only, a JSON error is sent; with neither, the request is answered normally after the delay.
struct ApiFault {
  int delayMs = 0;
  std::optional<int> status;
  std::optional<std::string> body;
};

struct TokenSettings {
  // Zero or less leaves expires_in out of the answer, and the token does not expire.
  int lifetime = 3600;
  std::string tokenType = "Bearer";
  std::string clientAuth = "any";  // "any", "basic" or "form"
};

// Headers that cpp-httplib adds to every request it receives; not sent by the client.
bool isServerAddedHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

// The request handlers and server threads hold a reference to this object, so both threads must be
// joined before it is destroyed. The destructor of Service sees to that through stop().
struct Service::Impl {
  Options options;
  Dataset data = makeDataset();
  std::unique_ptr<httplib::SSLServer> auth;
  httplib::Server api;
  int authPort = 0;
  int apiPort = 0;
  std::thread authThread;
  std::thread apiThread;
  TunnelProxy proxy;

  std::mutex mu;  // guards everything below
  std::deque<ApiFault> apiFaults;
  int tokenFaultsLeft = 0;  // -1: until reset
  int tokenFaultStatus = 401;
  std::optional<std::string> tokenFaultBody;
  TokenSettings tokenSettings;
  // An empty expiry means the token stays valid. Expired entries are not removed; authorized()
  // compares the time on each lookup.
  std::map<std::string, std::optional<SteadyClock::time_point>> tokens;  // token -> expiry
  json requests = json::array();
  int tokenRequests = 0;
  int tokensIssued = 0;
  int apiRequests = 0;
  // Client address and port of each request. Requests on one kept-alive connection share an entry,
  // so the size of the set counts connections rather than requests.
  std::set<std::string> apiConnections;

  explicit Impl(Options o) : options(std::move(o)) {
    tokenSettings.lifetime = options.tokenLifetime;
  }

  // The caller must hold mu. Both handlers call this before any check, so refused and deliberately
  // failed requests are recorded as well. Headers are kept as pairs in an array because a name may
  // occur more than once.
  void record(const char* server, const httplib::Request& req) {
    json headers = json::array();
    for (const auto& [k, v] : req.headers) {
      if (!isServerAddedHeader(k)) {
        headers.push_back(json::array({k, v}));
      }
    }
    requests.push_back({{"server", server},
                        {"method", req.method},
                        {"path", req.target},
                        {"headers", std::move(headers)},
                        {"body", req.body}});
  }

  void setUpLogging(httplib::Server& server, const char* name) {
    if (!options.verbose) {
      return;
    }
    // The logger keeps the pointer, not a copy of the text, so name must outlive the server;
    // start() passes string literals.
    server.set_logger([name](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "pellux-sandbox: %s %s %s -> %d\n", name, req.method.c_str(),
                   req.target.c_str(), res.status);
    });
  }

  static void configure(httplib::Server& server) {
    // One keep-alive connection may carry any number of requests, as a real front end allows.
    server.set_keep_alive_max_count(1000000);
    server.set_keep_alive_timeout(60);
    // Headers and body leave in separate writes; without this a client waits out delayed ACKs.
    server.set_tcp_nodelay(true);
    // The server owns the queue it gets from this function and deletes it when listening ends.
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  }

  // ---- identity provider ----

  void handleAuth(const httplib::Request& req, httplib::Response& res) {
    // Held to the end of the handler, so that fault counter, settings and token table are seen in
    // one consistent state. Nothing below waits, so other requests are not held up for long.
    std::unique_lock lock(mu);
    record("auth", req);
    if (req.path != "/oauth2/token") {
      sendJson(res, 404, {{"error", "not_found"}});
      return;
    }
    if (req.method != "POST") {
      sendJson(res, 405, {{"error", "method_not_allowed"}});
      return;
    }
    // Counts POSTs to the token path, including those that end in a fault or a refusal;
    // tokensIssued counts only the successes.
    tokenRequests++;
    res.set_header("Cache-Control", "no-store");
    // Faults come before the checks of the request, so even correct credentials fail while one is
    // pending. A negative count is not decremented and therefore lasts until it is changed or
    // reset.
    if (tokenFaultsLeft != 0) {
      if (tokenFaultsLeft > 0) tokenFaultsLeft--;
      res.status = tokenFaultStatus;
      if (tokenFaultBody) {
        res.set_content(*tokenFaultBody, "application/json");
      } else {
        sendJson(res, tokenFaultStatus,
                 {{"error", tokenFaultStatus == 401 ? "invalid_client" : "server_error"}});
      }
      return;
    }
    auto form = parseForm(req.body);
    // operator[] yields an empty string for a missing key, so an absent parameter is treated like
    // an empty one.
    if (form["grant_type"] != "client_credentials") {
      sendJson(res, 400, {{"error", "unsupported_grant_type"}});
      return;
    }
    if (form["audience"].empty()) {
      sendJson(res, 400,
               {{"error", "invalid_request"},
                {"error_description", "the audience parameter is required"}});
      return;
    }
    std::optional<std::pair<std::string, std::string>> creds;
    bool viaBasic = false;
    std::string authz = req.get_header_value("Authorization");
    // Once a Basic header is present it alone decides: if it cannot be decoded or has no colon,
    // the form fields are not tried and the answer is 401.
    if (authz.size() > 6 && base::equalFold(authz.substr(0, 6), "Basic ")) {
      auto decoded = base64Decode(base::trimSpace(std::string_view(authz).substr(6)));
      if (decoded) {
        // The first colon separates the halves. A colon inside the client ID arrives as %3A and is
        // decoded only after the split.
        auto colon = decoded->find(':');
        if (colon != std::string::npos) {
          // Both halves are form-encoded before they are joined.
          creds = std::make_pair(percentDecode(decoded->substr(0, colon), true),
                                 percentDecode(decoded->substr(colon + 1), true));
          viaBasic = true;
        }
      }
    } else if (form.contains("client_id")) {
      creds = std::make_pair(form["client_id"], form["client_secret"]);
    }
    const std::string& mode = tokenSettings.clientAuth;
    // With "basic" the credentials must have come by the header; with any setting other than "any"
    // or "basic" they must have come from the form.
    bool modeOk = creds && (mode == "any" || (mode == "basic") == viaBasic);
    if (!modeOk || creds->first != options.clientId || creds->second != options.clientSecret) {
      res.set_header("WWW-Authenticate", "Basic realm=\"pellux-sandbox\"");
      sendJson(res, 401, {{"error", "invalid_client"}});
      return;
    }
    std::string token = "sbx-" + randomHex(24);
    json answer = {{"access_token", token}, {"token_type", tokenSettings.tokenType}};
    std::optional<SteadyClock::time_point> expiry;
    if (tokenSettings.lifetime > 0) {
      answer["expires_in"] = tokenSettings.lifetime;
      // A steady clock, so changes to the system time neither expire a token early nor prolong it.
      expiry = SteadyClock::now() + std::chrono::seconds(tokenSettings.lifetime);
    }
    tokens[token] = expiry;
    tokensIssued++;
    sendJson(res, 200, answer);
  }

  // ---- search API ----

  bool authorized(const httplib::Request& req) {
    // Reads the token table, so the caller must hold mu. The scheme name ignores case, and extra
    // spaces around the token are trimmed.
    std::string authz = req.get_header_value("Authorization");
    auto space = authz.find(' ');
    if (space == std::string::npos || !base::equalFold(authz.substr(0, space), "Bearer")) {
      return false;
    }
    auto it = tokens.find(std::string(base::trimSpace(std::string_view(authz).substr(space + 1))));
    return it != tokens.end() && (!it->second || SteadyClock::now() < *it->second);
  }

  void handleApi(const httplib::Request& req, httplib::Response& res) {
    std::optional<ApiFault> fault;
    {
      std::unique_lock lock(mu);
      record("api", req);
      apiRequests++;
      apiConnections.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
      // Takes one fault per request, oldest first, whatever the path. It is copied out so that the
      // delay below runs without the lock; sleeping while holding it would stall all other
      // requests.
      if (!apiFaults.empty()) {
        fault = apiFaults.front();
        apiFaults.pop_front();
      }
    }
    if (fault) {
      if (fault->delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
      }
      // Tested for presence rather than content: an empty string is still a body and is sent as an
      // empty answer.
      if (fault->body) {
        res.status = fault->status.value_or(200);
        res.set_content(*fault->body, "application/json");
        return;
      }
      if (fault->status) {
        sendJson(res, *fault->status, {{"error", "injected failure"}, {"status", *fault->status}});
        return;
      }
    }
    // Reached without a fault, or after one that only asked for a delay.
    serveSearch(req, res);
  }

  void serveSearch(const httplib::Request& req, httplib::Response& res) {
    // The raw target, still percent-encoded, so an encoded slash in the project ID does not split
    // it.
    std::string_view target = req.target;
    target = target.substr(0, target.find('?'));
    if (!target.starts_with(kBasePath)) {
      sendJson(res, 404, {{"error", "not found"}});
      return;
    }
    std::string_view rest = target.substr(kBasePath.size());
    // For "demo/api/alerts/search" the project is "demo" and the endpoint "/api/alerts/search",
    // with its leading slash. Without a slash the endpoint is empty and no comparison below
    // matches.
    std::string_view project = rest.substr(0, rest.find('/'));
    std::string_view endpoint = rest.substr(project.size());
    const Collection* collection = nullptr;
    bool events = false;
    if (endpoint == "/api/alerts/search") {
      collection = &data.events;
      events = true;
    } else if (endpoint == "/api/resources/search") {
      collection = &data.resources;
    } else if (endpoint == "/api/data-sources/search") {
      collection = &data.dataSources;
    } else {
      sendJson(res, 404, {{"error", "not found"}});
      return;
    }
    if (req.method != "POST") {
      sendJson(res, 405, {{"error", "method not allowed"}});
      return;
    }
    {
      // The lock covers only the token lookup. The search itself reads data, which does not change
      // after construction, so searches can run side by side.
      std::unique_lock lock(mu);
      if (!authorized(req)) {
        res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
        sendJson(res, 401, {{"error", "unauthorized"}});
        return;
      }
    }
    // Checked after the token, so a request without a valid one gets 401 whether or not the
    // project exists.
    if (percentDecode(project, false) != options.project) {
      sendJson(res, 404, {{"error", "project not found"}});
      return;
    }
    auto query = parseQuery(req.body);
    if (!query) {
      sendJson(res, 400, {{"error", query.error().message()}});
      return;
    }
    // The presence of group fields alone decides between counted groups and plain records.
    bool grouped = !query->groupBy.empty();
    auto result = grouped ? aggregate(*collection, *query) : search(*collection, *query);
    if (!result) {
      sendJson(res, 400, {{"error", result.error().message()}});
      return;
    }
    // Alerts come in an object together with the total before paging; the other two endpoints
    // answer with the bare array of the page.
    if (events) {
      sendJson(res, 200, {{"alerts", result->items}, {"total", result->total}});
    } else {
      sendJson(res, 200, result->items);
    }
  }

  // ---- control ----

  void installControl() {
    api.Get("/_sandbox/requests", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      sendJson(res, 200, {{"requests", requests}});
    });
    api.Get("/_sandbox/counters", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      sendJson(res, 200,
               {{"token_requests", tokenRequests},
                {"tokens_issued", tokensIssued},
                {"api_connections", apiConnections.size()},
                {"api_requests", apiRequests},
                {"proxy_requests", proxy.requests()}});
    });
    // Puts settings, faults, counters and recordings back to their starting state. Tokens already
    // issued stay valid, so a client that holds one need not fetch another.
    api.Post("/_sandbox/reset", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      apiFaults.clear();
      tokenFaultsLeft = 0;
      tokenSettings = TokenSettings{};
      tokenSettings.lifetime = options.tokenLifetime;
      requests = json::array();
      tokenRequests = tokensIssued = apiRequests = 0;
      apiConnections.clear();
      proxy.setRefusal(0);
      proxy.resetCounters();
      sendJson(res, 200, {{"ok", true}});
    });
    api.Post("/_sandbox/api-fault", [this](const httplib::Request& req, httplib::Response& res) {
      control(req, res, [this](const json& j) {
        // The whole fault is built before the queue is touched, so a member of the wrong type
        // makes the request fail without queueing anything.
        ApiFault f;
        f.delayMs = j.value("delay_ms", 0);
        if (j.contains("status") && !j["status"].is_null()) f.status = j["status"].get<int>();
        if (j.contains("body") && !j["body"].is_null()) f.body = j["body"].get<std::string>();
        // A known name here replaces a body given in the same request, while the status is kept.
        // Other names have no effect.
        std::string malformed = j.value("malformed", "");
        if (malformed == "not_json") f.body = "<html>upstream error</html>";
        if (malformed == "object") f.body = R"({"unexpected":"object"})";
        if (malformed == "array") f.body = "[]";
        if (malformed == "empty") f.body = "";
        int count = j.value("count", 1);
        std::unique_lock lock(mu);
        // Each of the count requests gets its own copy, behind faults already queued; zero or less
        // adds none.
        for (int i = 0; i < count; ++i) apiFaults.push_back(f);
      });
    });
    api.Post("/_sandbox/token-fault", [this](const httplib::Request& req, httplib::Response& res) {
      control(req, res, [this](const json& j) {
        std::unique_lock lock(mu);
        // Unlike API faults these do not queue up: a new call replaces the earlier setting. A
        // count of 0 switches the fault off.
        tokenFaultsLeft = j.value("count", 1);
        tokenFaultStatus = j.value("status", 401);
        tokenFaultBody.reset();
        if (j.contains("body") && !j["body"].is_null())
          tokenFaultBody = j["body"].get<std::string>();
      });
    });
    api.Post("/_sandbox/proxy-settings",
             [this](const httplib::Request& req, httplib::Response& res) {
               // Leaving refuse out sends 0, which lets tunnels through again.
               control(req, res, [this](const json& j) { proxy.setRefusal(j.value("refuse", 0)); });
             });
    api.Post("/_sandbox/token-settings",
             [this](const httplib::Request& req, httplib::Response& res) {
               control(req, res, [this](const json& j) {
                 std::unique_lock lock(mu);
                 if (j.contains("lifetime")) {
                   // null means no expiry, while leaving the member out keeps the current
                   // lifetime. Tokens already issued keep the expiry they got.
                   tokenSettings.lifetime = j["lifetime"].is_null() ? 0 : j["lifetime"].get<int>();
                 }
                 // The current value serves as the default, so only members that were sent change.
                 tokenSettings.tokenType = j.value("token_type", tokenSettings.tokenType);
                 tokenSettings.clientAuth = j.value("client_auth", tokenSettings.clientAuth);
               });
             });
  }

  // Runs one control request. An empty body counts as {}, which leaves apply with its defaults.
  // Parse errors and members of the wrong type both arrive as json::exception and become a 400
  // with the library's text.
  template <typename Fn>
  static void control(const httplib::Request& req, httplib::Response& res, Fn apply) {
    try {
      json j = req.body.empty() ? json::object() : json::parse(req.body);
      apply(j);
      sendJson(res, 200, {{"ok", true}});
    } catch (const json::exception& e) {
      sendJson(res, 400, {{"error", e.what()}});
    }
  }
};

Service::Service(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Service::~Service() { stop(); }

base::Status Service::start() {
  Impl& m = *impl_;
  auto cert = makeCertificate();
  if (!cert) {
    return cert.error();
  }
  // The server takes its own references to both.
  m.auth = std::make_unique<httplib::SSLServer>(cert->first.get(), cert->second.get());
  if (!m.auth->is_valid()) {
    return base::Error("cannot set up TLS for the token endpoint");
  }
  Impl::configure(*m.auth);
  Impl::configure(m.api);
  m.setUpLogging(*m.auth, "auth");
  m.setUpLogging(m.api, "api");

  auto authHandler = [&m](const httplib::Request& req, httplib::Response& res) {
    m.handleAuth(req, res);
  };
  m.auth->Post(".*", authHandler).Get(".*", authHandler);

  // Routes are tried in the order they were added, so the control paths must come before the
  // catch-all below. Installed after it, they would be taken by handleApi() and get recorded, use
  // up faults and end in 404.
  m.installControl();
  auto apiHandler = [&m](const httplib::Request& req, httplib::Response& res) {
    m.handleApi(req, res);
  };
  m.api.Post(".*", apiHandler)
      .Get(".*", apiHandler)
      .Put(".*", apiHandler)
      .Delete(".*", apiHandler)
      .Patch(".*", apiHandler);

  // Gives the port actually bound, or -1 on failure; port 0 lets the system choose a free one.
  auto bind = [](httplib::Server& s, int port) -> int {
    if (port == 0) return s.bind_to_any_port("127.0.0.1");
    return s.bind_to_port("127.0.0.1", port) ? port : -1;
  };
  m.authPort = bind(*m.auth, m.options.authPort);
  if (m.authPort <= 0) {
    return base::Error("cannot listen on 127.0.0.1 port " + std::to_string(m.options.authPort));
  }
  m.apiPort = bind(m.api, m.options.apiPort);
  if (m.apiPort <= 0) {
    return base::Error("cannot listen on 127.0.0.1 port " + std::to_string(m.options.apiPort));
  }
  // Starts last among the steps that can fail, before the HTTP threads exist, so a failure leaves
  // no server thread behind.
  if (auto s = m.proxy.start(); !s) return s;
  m.authThread = std::thread([&m] { m.auth->listen_after_bind(); });
  m.apiThread = std::thread([&m] { m.api.listen_after_bind(); });
  return base::okStatus();
}

// Also copes with a start() that failed partway: auth may still be null and the threads may never
// have been started. Each server is told to stop before its thread is joined, since the join would
// otherwise wait for ever. A second call finds nothing left to join.
void Service::stop() {
  Impl& m = *impl_;
  m.proxy.stop();
  if (m.auth) m.auth->stop();
  m.api.stop();
  if (m.authThread.joinable()) m.authThread.join();
  if (m.apiThread.joinable()) m.apiThread.join();
}

// Meaningful only after start() has succeeded; until then the port is 0.
std::string Service::authUrl() const {
  return "https://127.0.0.1:" + std::to_string(impl_->authPort);
}

std::string Service::proxyUrl() const {
  return "http://127.0.0.1:" + std::to_string(impl_->proxy.port());
}

// Host and port without a scheme, unlike the other two addresses.
std::string Service::apiAddress() const { return "127.0.0.1:" + std::to_string(impl_->apiPort); }

}  // namespace sandbox

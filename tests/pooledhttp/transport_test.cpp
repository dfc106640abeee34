#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "base/text.h"
#include "pooledhttp/curl_api.h"
#include "pooledhttp/pooled_transport.h"
#include "support/local_server.h"
#include "support/ports.h"
#include "support/tls_cert.h"

namespace pooledhttp {
namespace {

using testsupport::LocalServer;

// Names (lower case) and values of the headers that reached the server, without the
// pseudo-headers cpp-httplib adds for the peer's address.
std::map<std::string, std::string> wireHeaders(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : req.headers) {
    const std::string name = base::toLower(k);
    if (name == "remote_addr" || name == "remote_port" || name == "local_addr" ||
        name == "local_port") {
      continue;
    }
    out[name] = v;
  }
  return out;
}

Request makeRequest(std::string method, std::string url, std::string body = "") {
  Request req;
  req.method = std::move(method);
  req.url = base::ParseURL(url).value();
  if (!body.empty()) {
    req.contentLength = static_cast<std::int64_t>(body.size());
    req.body = std::make_shared<StringReader>(std::move(body));
  }
  return req;
}

using testsupport::closedPort;

// A body reader that hides its length, so the transport must frame it itself.
class UnsizedReader final : public BodyReader {
 public:
  explicit UnsizedReader(std::string data) : inner_(std::move(data)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return inner_.Read(buf, n); }

 private:
  StringReader inner_;
};

TEST(PooledTransportTest, SendsOnlyTheCallersHeadersAndWhatHTTPRequires) {
  LocalServer srv;
  std::mutex mu;
  std::map<std::string, std::string> seen;
  std::string seenBody;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen = wireHeaders(req);
    seenBody = req.body;
    res.set_content("ok", "text/plain");
  };
  srv.server().Post("/h", record).Get("/h", record).Put("/h", record).Delete("/h", record);
  srv.start();
  const std::string host = "127.0.0.1:" + std::to_string(srv.port());

  const struct {
    const char* name;
    std::string method;
    std::shared_ptr<BodyReader> body;
    std::int64_t contentLength;
    std::vector<std::pair<std::string, std::string>> header;
    std::map<std::string, std::string> want;
    std::string wantBody;
  } cases[] = {
      {"json post as the service client sends it",
       "POST",
       std::make_shared<StringReader>("{\"a\":1}"),
       7,
       {{"User-Agent", "ostrel-pellux-mcp-server/1.0.0"}, {"Authorization", "Bearer x"}},
       {{"host", host},
        {"content-length", "7"},
        {"accept-encoding", "gzip"},
        {"user-agent", "ostrel-pellux-mcp-server/1.0.0"},
        {"authorization", "Bearer x"}},
       "{\"a\":1}"},
      {"get without user agent gets the default one",
       "GET",
       nullptr,
       0,
       {},
       {{"host", host}, {"accept-encoding", "gzip"}, {"user-agent", kDefaultUserAgent}},
       ""},
      {"caller's own accept, content type and encoding are kept as they are",
       "POST",
       std::make_shared<StringReader>("x=1"),
       3,
       {{"Accept", "application/json"},
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Accept-Encoding", "identity"}},
       {{"host", host},
        {"content-length", "3"},
        {"accept", "application/json"},
        {"content-type", "application/x-www-form-urlencoded"},
        {"accept-encoding", "identity"},
        {"user-agent", kDefaultUserAgent}},
       "x=1"},
      {"post without body sends a zero length",
       "POST",
       nullptr,
       0,
       {},
       {{"host", host},
        {"content-length", "0"},
        {"accept-encoding", "gzip"},
        {"user-agent", kDefaultUserAgent}},
       ""},
      {"empty body reader of unknown length is no body",
       "PUT",
       std::make_shared<UnsizedReader>(""),
       0,
       {},
       {{"host", host},
        {"content-length", "0"},
        {"accept-encoding", "gzip"},
        {"user-agent", kDefaultUserAgent}},
       ""},
      {"body of unknown length goes chunked without expect",
       "POST",
       std::make_shared<UnsizedReader>("hello"),
       0,
       {},
       {{"host", host},
        {"transfer-encoding", "chunked"},
        {"accept-encoding", "gzip"},
        {"user-agent", kDefaultUserAgent}},
       "hello"},
  };
  PooledTransport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.url = base::ParseURL(srv.url("/h")).value();
    req.body = c.body;
    req.contentLength = c.contentLength;
    for (const auto& [k, v] : c.header) req.header.Set(k, v);
    base::Result<std::unique_ptr<Response>> resp = transport.RoundTrip(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ((*resp)->statusCode, 200);
    ASSERT_TRUE(ReadAll(*(*resp)->body).ok());
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(seenBody, c.wantBody);
  }
}

// One handle serves every request in turn: each one carries its own method, path, body and
// headers, whatever kind of request came before it, and a repeated kind gets its new values.
TEST(PooledTransportTest, EachRequestOnAReusedHandleCarriesOnlyItsOwn) {
  LocalServer srv;
  std::mutex mu;
  std::string seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen = req.method + " " + req.path + " [" + req.body + "] " + req.get_header_value("X-N") +
           " " + req.get_header_value("Accept-Encoding");
    res.set_content("ok", "text/plain");
  };
  for (const char* path : {"/a", "/b"}) {
    srv.server().Post(path, record).Get(path, record).Put(path, record).Delete(path, record);
  }
  srv.start();
  const struct {
    const char* name;
    std::string method;
    std::string path;
    std::shared_ptr<BodyReader> body;
    std::int64_t contentLength;
    std::string n;  // X-N header, none when empty
    std::string want;
  } cases[] = {
      {"post", "POST", "/a", std::make_shared<StringReader>("one"), 3, "1", "POST /a [one] 1 gzip"},
      {"post again elsewhere", "POST", "/b", std::make_shared<StringReader>("second"), 6, "",
       "POST /b [second]  gzip"},
      {"put of unknown length", "PUT", "/a", std::make_shared<UnsizedReader>("p1"), 0, "3",
       "PUT /a [p1] 3 gzip"},
      {"put of unknown length again", "PUT", "/b", std::make_shared<UnsizedReader>("p22"), 0, "4",
       "PUT /b [p22] 4 gzip"},
      {"delete", "DELETE", "/a", nullptr, 0, "", "DELETE /a []  gzip"},
      {"get", "GET", "/b", nullptr, 0, "6", "GET /b [] 6 gzip"},
      {"put with its length", "PUT", "/a", std::make_shared<StringReader>("sized"), 5, "",
       "PUT /a [sized]  gzip"},
      {"post after all", "POST", "/a", std::make_shared<StringReader>("last"), 4, "8",
       "POST /a [last] 8 gzip"},
      {"the same headers again", "POST", "/b", std::make_shared<StringReader>("same"), 4, "8",
       "POST /b [same] 8 gzip"},
      {"then another value", "POST", "/b", std::make_shared<StringReader>("next"), 4, "9",
       "POST /b [next] 9 gzip"},
      {"then none", "POST", "/b", std::make_shared<StringReader>("none"), 4, "",
       "POST /b [none]  gzip"},
  };
  PooledTransport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.url = base::ParseURL(srv.url(c.path)).value();
    req.body = c.body;
    req.contentLength = c.contentLength;
    if (!c.n.empty()) req.header.Set("X-N", c.n);
    base::Result<std::unique_ptr<Response>> resp = transport.RoundTrip(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    ASSERT_TRUE(ReadAll(*(*resp)->body).ok());
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, c.want);
  }
  EXPECT_EQ(srv.connections(), 1u);
}

// A request that sets a libcurl option, then one that must not inherit it, on one handle: no body
// after HEAD, the method of a PUT, a small body handed over whole, gzip asked for on the
// caller's behalf, a proxy.
TEST(PooledTransportTest, NoOptionOfARequestCarriesOverToTheNextOnItsHandle) {
  LocalServer origin;
  LocalServer proxy;
  std::mutex mu;
  std::string seen;
  for (LocalServer* srv : {&origin, &proxy}) {
    const std::string who = srv == &origin ? "origin" : "proxy";
    auto record = [&, who](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen = who + " " + req.method + " " + req.target + " [" + req.body + "] " +
             req.get_header_value("Accept-Encoding");
      res.set_content("0123456789", "text/plain");
    };
    srv->server().Get(".*", record).Post(".*", record).Put(".*", record);
    srv->start();
  }
  struct Step {
    std::string method;
    std::string path;
    std::string body;
    bool proxied;
    std::vector<std::pair<std::string, std::string>> header;
  };
  const struct {
    const char* name;
    Step first;
    Step second;
    std::string want;  // what the origin saw of the second
    std::string wantBody;
  } cases[] = {
      {"head",
       {"HEAD", "/a", "", false, {}},
       {"GET", "/a", "", false, {}},
       "origin GET /a [] gzip",
       "0123456789"},
      {"put",
       {"PUT", "/b", "one", false, {}},
       {"POST", "/b", "two", false, {}},
       "origin POST /b [two] gzip",
       "0123456789"},
      {"small body",
       {"POST", "/c", "abc", false, {}},
       {"GET", "/c", "", false, {}},
       "origin GET /c [] gzip",
       "0123456789"},
      {"gzip",
       {"GET", "/d", "", false, {}},
       {"GET", "/d", "", false, {{"Range", "bytes=0-3"}}},
       "origin GET /d [] ",
       "0123"},
      {"proxy",
       {"GET", "/e", "", true, {}},
       {"GET", "/e", "", false, {}},
       "origin GET /e [] gzip",
       "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PooledTransport transport(base::mapEnv({{"HTTP_PROXY", proxy.url("")}}));
    for (const Step* step : {&c.first, &c.second}) {
      Request req = makeRequest(
          step->method,
          step->proxied ? "http://service.invalid" + step->path : origin.url(step->path),
          step->body);
      for (const auto& [k, v] : step->header) req.header.Set(k, v);
      base::Result<std::unique_ptr<Response>> resp = transport.RoundTrip(req);
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      base::Result<std::string> body = ReadAll(*(*resp)->body);
      ASSERT_TRUE(body.ok()) << body.error().message();
      std::lock_guard lock(mu);
      if (step == &c.first) {
        // The first request did set what the second must not inherit.
        EXPECT_EQ(seen.substr(0, seen.find(' ', seen.find(' ') + 1)),
                  (step->proxied ? "proxy " : "origin ") + step->method);
      } else {
        EXPECT_EQ(seen, c.want);
        EXPECT_EQ(*body, c.wantBody);
      }
    }
    EXPECT_EQ(transport.IdleHandles(), 1u);
  }
}

TEST(PooledTransportTest, AsksForGzipAndUnpacksItUnlessTheCallerChoseAnEncoding) {
  LocalServer srv;
  const std::string text(20000, 'a');
  srv.server().Get("/text", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, "text/plain");
  });
  srv.start();
  PooledTransport transport;

  Request plain = makeRequest("GET", srv.url("/text"));
  base::Result<std::unique_ptr<Response>> resp = transport.RoundTrip(plain);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_FALSE((*resp)->header.Has("Content-Encoding"));
  EXPECT_FALSE((*resp)->header.Has("Content-Length"));
  base::Result<std::string> body = ReadAll(*(*resp)->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, text);

  // The same answer, asked for by the caller: the packed bytes are handed over untouched.
  Request own = makeRequest("GET", srv.url("/text"));
  own.header.Set("Accept-Encoding", "gzip");
  resp = transport.RoundTrip(own);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->header.Get("Content-Encoding"), "gzip");
  body = ReadAll(*(*resp)->body);
  ASSERT_TRUE(body.ok());
  ASSERT_GE(body->size(), 2u);
  EXPECT_LT(body->size(), text.size());
  EXPECT_EQ(static_cast<unsigned char>((*body)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*body)[1]), 0x8b);
}

TEST(PooledTransportTest, ReusesOneConnectionForSequentialRequests) {
  LocalServer srv;
  srv.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/octet-stream");
  });
  srv.start();
  PooledTransport transport;
  for (int i = 0; i < 50; ++i) {
    Request req = makeRequest("POST", srv.url("/echo"), "body " + std::to_string(i));
    base::Result<std::unique_ptr<Response>> resp = transport.RoundTrip(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    base::Result<std::string> body = ReadAll(*(*resp)->body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, "body " + std::to_string(i));
  }
  EXPECT_EQ(srv.requests(), 50);
  EXPECT_EQ(srv.connections(), 1u);
  EXPECT_EQ(transport.IdleHandles(), 1u);

  // Another transport has connections of its own.
  PooledTransport other;
  Request req = makeRequest("POST", srv.url("/echo"), "x");
  base::Result<std::unique_ptr<Response>> resp = other.RoundTrip(req);
  ASSERT_TRUE(resp.ok());
  ASSERT_TRUE(ReadAll(*(*resp)->body).ok());
  EXPECT_EQ(srv.connections(), 2u);
}

TEST(PooledTransportTest, ConcurrentRequestsReuseAtMostOneConnectionPerThread) {
  LocalServer srv;
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  srv.start();
  PooledTransport transport;
  constexpr int kThreads = 3;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Request req = makeRequest("GET", srv.url("/"));
        base::Result<std::unique_ptr<Response>> resp = transport.RoundTrip(req);
        if (!resp.ok() || !ReadAll(*(*resp)->body).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(srv.requests(), kThreads * 20);
  EXPECT_LE(srv.connections(), static_cast<std::size_t>(kThreads));
}

TEST(PooledTransportTest, ReadsALargeBodyOnDemandAndSurvivesAnAbandonedOne) {
  LocalServer srv;
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  srv.start();
  PooledTransport transport;

  Request first = makeRequest("GET", srv.url("/big"));
  base::Result<std::unique_ptr<Response>> resp = transport.RoundTrip(first);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  // Read only the head of it and drop the rest with the response.
  base::Result<std::string> head = ReadAll(*(*resp)->body, 4096);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head, big.substr(0, 4096));
  resp = base::Error("dropped");

  Request second = makeRequest("GET", srv.url("/big"));
  resp = transport.RoundTrip(second);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  base::Result<std::string> all = ReadAll(*(*resp)->body);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(*all, big);
}

TEST(PooledTransportTest, FailuresAreURLFailuresWithTheirKindAndCode) {
  LocalServer srv;
  srv.server().Get(
      "/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  srv.server().Get("/ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/x");
  });
  srv.start();
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";

  const struct {
    const char* name;
    std::string method;
    std::string url;
    std::pair<std::string, std::string> header;
    std::string wantPrefix;
    base::ErrorKind kind;
    int code;
  } cases[] = {
      {"too many redirects",
       "GET",
       srv.url("/loop"),
       {},
       "Get \"" + srv.url("/loop") + "\": ",
       base::ErrorKind::kTooManyRedirects,
       CURLE_TOO_MANY_REDIRECTS},
      {"redirect to another scheme",
       "GET",
       srv.url("/ftp"),
       {},
       "Get \"" + srv.url("/ftp") + "\": ",
       base::ErrorKind::kUnsupportedScheme,
       CURLE_UNSUPPORTED_PROTOCOL},
      {"unsupported scheme",
       "POST",
       "ftp://127.0.0.1/x",
       {},
       "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"",
       base::ErrorKind::kUnsupportedScheme,
       CURLE_UNSUPPORTED_PROTOCOL},
      {"invalid header name",
       "POST",
       srv.url("/x"),
       {"Bad Name", "v"},
       "Post \"" + srv.url("/x") + "\": net/http: invalid header field name \"Bad Name\"",
       base::ErrorKind::kInvalidHeader,
       CURLE_BAD_FUNCTION_ARGUMENT},
      {"header value with a line break",
       "POST",
       srv.url("/x"),
       {"X-A", "a\r\nB: c"},
       "Post \"" + srv.url("/x") + "\": net/http: invalid header field value for \"X-A\"",
       base::ErrorKind::kInvalidHeader,
       CURLE_BAD_FUNCTION_ARGUMENT},
      {"refused connection",
       "POST",
       refused,
       {},
       "Post \"" + refused + "\": dial tcp " + refused.substr(7, refused.size() - 9) +
           ": connect: connection refused",
       base::ErrorKind::kNone,
       CURLE_COULDNT_CONNECT},
      {"unknown host",
       "GET",
       "http://no-such-host.invalid/",
       {},
       "Get \"http://no-such-host.invalid/\": dial tcp: lookup no-such-host.invalid: no such host",
       base::ErrorKind::kNone,
       CURLE_COULDNT_RESOLVE_HOST},
      {"password is not shown",
       "GET",
       "http://u:secret@127.0.0.1:" + std::to_string(closedPort()) + "/",
       {},
       "Get \"http://u:xxxxx@127.0.0.1:",
       base::ErrorKind::kNone,
       CURLE_COULDNT_CONNECT},
  };
  PooledTransport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = makeRequest(c.method, c.url);
    if (!c.header.first.empty()) req.header.Add(c.header.first, c.header.second);
    base::Result<std::unique_ptr<Response>> resp = transport.RoundTrip(req);
    ASSERT_FALSE(resp.ok());
    const base::Error& err = resp.error();
    EXPECT_EQ(err.kind(), base::ErrorKind::kUrl);
    EXPECT_EQ(err.message().rfind(c.wantPrefix, 0), 0u) << err.message();
    EXPECT_EQ(err.message().find("secret"), std::string::npos);
    ASSERT_NE(err.cause(), nullptr);
    EXPECT_EQ(err.cause()->kind(), c.kind);
    EXPECT_EQ(err.cause()->code(), c.code);
  }
}

TEST(PooledTransportTest, ResendsTheBodyOnA307RedirectAndChecksItsLength) {
  LocalServer srv;
  srv.server().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/echo", 307);
  });
  srv.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/octet-stream");
  });
  srv.start();
  PooledTransport transport;
  const std::string big(100 * 1024, 'b');  // above the size sent with the head
  const struct {
    const char* name;
    std::function<std::shared_ptr<BodyReader>()> make;
    std::int64_t contentLength;
    std::string want;
  } cases[] = {
      {"small sized body", [] { return std::make_shared<StringReader>("small"); }, 5, "small"},
      {"large sized body", [&] { return std::make_shared<StringReader>(big); },
       static_cast<std::int64_t>(big.size()), big},
      {"body of unknown length", [] { return std::make_shared<UnsizedReader>("chunks"); }, 0,
       "chunks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = makeRequest("POST", srv.url("/moved"));
    req.body = c.make();
    req.contentLength = c.contentLength;
    req.getBody = [&c]() -> base::Result<std::unique_ptr<BodyReader>> {
      auto fresh = c.make();
      return std::unique_ptr<BodyReader>(std::make_unique<StringReader>(ReadAll(*fresh).value()));
    };
    base::Result<std::unique_ptr<Response>> resp = transport.RoundTrip(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ((*resp)->statusCode, 200);
    EXPECT_EQ(ReadAll(*(*resp)->body).value(), c.want);
  }

  Request wrong = makeRequest("POST", srv.url("/echo"));
  wrong.body = std::make_shared<StringReader>("abc");
  wrong.contentLength = 5;
  base::Result<std::unique_ptr<Response>> resp = transport.RoundTrip(wrong);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(),
            "Post \"" + srv.url("/echo") + "\": http: ContentLength=5 with Body length 3");
}

TEST(PooledTransportTest, NeverSendsAuthorizationToAnotherPortOnRedirect) {
  LocalServer other;
  std::mutex mu;
  std::optional<std::string> auth;
  other.server().Get("/target", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auth = req.has_header("Authorization") ? std::optional(req.get_header_value("Authorization"))
                                           : std::nullopt;
    res.set_content("there", "text/plain");
  });
  other.start();
  LocalServer origin;
  origin.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/target"));
  });
  origin.server().Get("/here", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Bearer x") res.set_redirect("/same");
  });
  origin.server().Get("/same", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization"), "text/plain");
  });
  origin.start();
  PooledTransport transport;

  Request away = makeRequest("GET", origin.url("/away"));
  away.header.Set("Authorization", "Bearer x");
  base::Result<std::unique_ptr<Response>> resp = transport.RoundTrip(away);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(ReadAll(*(*resp)->body).value(), "there");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(auth, std::nullopt);
  }

  Request here = makeRequest("GET", origin.url("/here"));
  here.header.Set("Authorization", "Bearer x");
  resp = transport.RoundTrip(here);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->statusCode, 200);
  EXPECT_EQ(ReadAll(*(*resp)->body).value(), "Bearer x");
}

// A server whose handler holds its answer until the test lets it go.
class StallingServer {
 public:
  StallingServer() {
    srv_.server().Post("/stall", [this](const httplib::Request&, httplib::Response&) {
      arrived();
      hold();
    });
    srv_.server().Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      // Not a type the server compresses: compression would hold the first chunk back.
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         sink.write("first", 5);
                                         arrived();
                                         hold();
                                         sink.done();
                                         return true;
                                       });
    });
    srv_.start();
  }
  ~StallingServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    srv_.stop();
  }
  std::string url(const std::string& path) const { return srv_.url(path); }
  // Blocks until `n` requests in all have reached a handler.
  void waitArrived(int n = 1) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this, n] { return arrivals_ >= n; });
  }

 private:
  void arrived() {
    std::lock_guard lock(mu_);
    ++arrivals_;
    cv_.notify_all();
  }
  void hold() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_; });
  }

  LocalServer srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrivals_ = 0;
  bool released_ = false;
};

TEST(PooledTransportTest, CancellingAbortsAWaitForHeadersWithTheContextsFailure) {
  StallingServer srv;
  PooledTransport transport;
  base::Context ctx = base::Context().withCancel();
  Request req = makeRequest("POST", srv.url("/stall"), "{}");
  req.context = ctx;
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    srv.waitArrived();
    cancelledAt = std::chrono::steady_clock::now();
    ctx.cancel();
  });
  base::Result<std::unique_ptr<Response>> resp = transport.RoundTrip(req);
  const auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "Post \"" + srv.url("/stall") + "\": context canceled");
  EXPECT_TRUE(resp.error().is(base::ErrorKind::kCancelled));
  EXPECT_LT(returnedAt - cancelledAt, std::chrono::seconds(2));
}

TEST(PooledTransportTest, CancellingAbortsABodyReadAndADeadlineEndsOne) {
  StallingServer srv;
  PooledTransport transport;
  base::Context ctx = base::Context().withCancel();
  Request req = makeRequest("GET", srv.url("/trickle"));
  req.context = ctx;
  base::Result<std::unique_ptr<Response>> resp = transport.RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  char buf[16];
  base::Result<std::size_t> n = (*resp)->body->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "first");
  srv.waitArrived();
  std::thread canceller([&] { ctx.cancel(); });
  n = (*resp)->body->Read(buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "context canceled");

  // The deadline passes on the context's clock once the request waits for its answer.
  base::ManualSteadyClock clock;
  Request late = makeRequest("POST", srv.url("/stall"), "{}");
  late.context = base::Context(clock).withTimeout(std::chrono::milliseconds(50));
  std::thread mover([&] {
    srv.waitArrived(2);
    clock.advance(std::chrono::milliseconds(50));
  });
  resp = transport.RoundTrip(late);
  mover.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(base::ErrorKind::kDeadlineExceeded)) << resp.error().message();
}

TEST(PooledTransportTest, VerifiesCertificatesUnlessTold) {
  base::Result<std::unique_ptr<testsupport::TlsCert>> cert = testsupport::makeSelfSignedCert();
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  LocalServer srv((*cert)->certPath(), (*cert)->keyPath());
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  srv.start();

  PooledTransport strict(base::mapEnv({}));
  Request req = makeRequest("GET", srv.url("/"));
  base::Result<std::unique_ptr<Response>> resp = strict.RoundTrip(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(base::ErrorKind::kCertificateUntrusted)) << resp.error().message();
  EXPECT_EQ(resp.error().cause()->code(), CURLE_PEER_FAILED_VERIFICATION);

  PooledTransport insecure(base::mapEnv({}));
  insecure.SetTLSConfig(TLSConfig{true});
  resp = insecure.RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(ReadAll(*(*resp)->body).value(), "secure");

  // A CA bundle named by SSL_CERT_FILE is trusted.
  PooledTransport bundle(base::mapEnv({{"SSL_CERT_FILE", (*cert)->certPath()}}));
  resp = bundle.RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(ReadAll(*(*resp)->body).value(), "secure");
}

TEST(PooledTransportTest, GoesThroughTheProxyFromTheUpperCaseVariable) {
  // The "proxy" is a plain server that answers whatever it is asked; a proxied request reaches
  // it with the absolute URL as its target.
  LocalServer proxy;
  std::mutex mu;
  std::string target;
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    target = req.target;
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  PooledTransport transport(base::mapEnv({{"HTTP_PROXY", proxy.url("")}}));
  Request req = makeRequest("GET", "http://service.invalid/x");
  base::Result<std::unique_ptr<Response>> resp = transport.RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(ReadAll(*(*resp)->body).value(), "via proxy");
  std::lock_guard lock(mu);
  EXPECT_EQ(target, "http://service.invalid/x");
}

TEST(CurlApiTest, AMissingLibraryFailsWithItsName) {
  base::Result<curlapi::Api> api = curlapi::load("libcurl-does-not-exist.so.4");
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(api.error().message().rfind("cannot load libcurl-does-not-exist.so.4: ", 0), 0u)
      << api.error().message();
}

}  // namespace
}  // namespace pooledhttp

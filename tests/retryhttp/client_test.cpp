#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "pooledhttp/pooled_transport.h"
#include "retryhttp/client.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/tls_cert.h"

namespace retryhttp {
namespace {

using namespace std::chrono_literals;
using pooledhttp::Response;
using testsupport::LocalServer;

class RecordingLogger final : public PrintfLogger {
 public:
  void Printf(std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
    if (onLine_) onLine_(message);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void onLine(std::function<void(std::string_view)> fn) { onLine_ = std::move(fn); }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> onLine_;
};

class RecordingLeveled final : public LeveledLogger {
 public:
  void Error(std::string_view msg, const std::vector<base::LogField>& kv) override {
    add("ERROR", msg, kv);
  }
  void Info(std::string_view msg, const std::vector<base::LogField>& kv) override {
    add("INFO", msg, kv);
  }
  void Debug(std::string_view msg, const std::vector<base::LogField>& kv) override {
    add("DEBUG", msg, kv);
  }
  void Warn(std::string_view msg, const std::vector<base::LogField>& kv) override {
    add("WARN", msg, kv);
  }
  std::vector<std::string> entries;

 private:
  void add(const char* level, std::string_view msg, const std::vector<base::LogField>& kv) {
    std::string e = std::string(level) + " " + std::string(msg);
    for (const auto& f : kv) e += " " + f.key + "=" + f.value;
    entries.push_back(e);
  }
};

using testsupport::closedPort;

std::unique_ptr<Response> responseWith(int status, std::vector<std::string> retryAfter = {}) {
  auto r = std::make_unique<Response>();
  r->statusCode = status;
  for (auto& v : retryAfter) r->header.Add("Retry-After", std::move(v));
  r->body = std::make_unique<pooledhttp::StringReader>("");
  return r;
}

std::unique_ptr<Client> quietClient(std::shared_ptr<RecordingLogger> logger) {
  std::unique_ptr<Client> c = NewClient();
  c->Logger = std::shared_ptr<PrintfLogger>(std::move(logger));
  return c;
}

TEST(FormatDurationTest, PrintsLikeTheUsualDurationText) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},        {1s, "1s"},        {1500ms, "1.5s"},
      {150s, "2m30s"},   {1h, "1h0m0s"},    {500ms, "500ms"},
      {1500us, "1.5ms"}, {2us, "2\u00b5s"}, {7ns, "7ns"},
      {30s, "30s"},      {-2s, "-2s"},      {Duration(3723000000001), "1h2m3.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(RetryAfterTest, ReadsSecondsAndDates) {
  // 2026-12-15T12:00:00Z
  base::ManualClock clock(base::SystemTime(std::chrono::seconds(1797336000)));
  const struct {
    std::vector<std::string> values;
    std::optional<Duration> want;
  } cases[] = {
      {{"120"}, 120s},
      {{"0"}, 0s},
      {{"+5"}, 5s},
      {{"-1"}, std::nullopt},
      {{""}, std::nullopt},
      {{}, std::nullopt},
      {{"soon"}, std::nullopt},
      {{"1.5"}, std::nullopt},
      {{"99999999999999999999"}, std::nullopt},
      {{"7", "120"}, 7s},
      {{"Tue, 15 Dec 2026 12:00:30 GMT"}, 30s},
      {{"Tue, 15 Dec 2026 11:00:00 GMT"}, 0s},
      {{"Thu, 01 Jan 1970 00:00:00 GMT"}, 0s},
      {{"Tue, 15 Dec 2026 12:00:30 UTC"}, 30s},
      {{"Tue, 31 Feb 2026 12:00:30 GMT"}, std::nullopt},
      {{"2026-12-15T12:00:30Z"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.empty() ? "(none)" : c.values[0]);
    EXPECT_EQ(parseRetryAfterHeader(c.values, clock), c.want);
  }
}

TEST(DefaultBackoffTest, DoublesUpToTheLongestWaitOrTakesRetryAfter) {
  auto r429 = responseWith(429, {"120"});
  auto r503 = responseWith(503, {"3"});
  auto r503neg = responseWith(503, {"-1"});
  auto r500 = responseWith(500, {"3"});
  auto r503past = responseWith(503, {"Thu, 01 Jan 1970 00:00:00 GMT"});
  const struct {
    Duration min, max;
    int attempt;
    const Response* resp;
    Duration want;
  } cases[] = {
      {1s, 30s, 0, nullptr, 1s},       {1s, 30s, 1, nullptr, 2s},
      {1s, 30s, 2, nullptr, 4s},       {1s, 30s, 3, nullptr, 8s},
      {1s, 30s, 5, nullptr, 30s},      {1s, 30s, 63, nullptr, 30s},
      {1s, 30s, 64, nullptr, 30s},     {1s, 30s, 1000, nullptr, 30s},
      {1s, 30s, 100000, nullptr, 30s}, {1s, 30s, 0, r429.get(), 120s},
      {1s, 30s, 2, r503.get(), 3s},    {1s, 30s, 1, r503neg.get(), 2s},
      {1s, 30s, 1, r500.get(), 2s},    {1s, 30s, 1, r503past.get(), 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(DefaultBackoff(c.min, c.max, c.attempt, c.resp), c.want);
  }
}

TEST(RetryPolicyTest, DecidesByStatusAndFailureKind) {
  auto urlError = [](base::ErrorKind kind) {
    return base::Error::wrap("Post \"http://h/\": %w", base::Error("cause", kind, 1),
                             base::ErrorKind::kUrl);
  };
  const base::Error refused = urlError(base::ErrorKind::kNone);
  const base::Error redirects = urlError(base::ErrorKind::kTooManyRedirects);
  const base::Error scheme = urlError(base::ErrorKind::kUnsupportedScheme);
  const base::Error header = urlError(base::ErrorKind::kInvalidHeader);
  const base::Error cert = urlError(base::ErrorKind::kCertificateUntrusted);
  const base::Error plainCert("x509", base::ErrorKind::kCertificateUntrusted);
  std::vector<std::unique_ptr<Response>> s;
  for (int status : {200, 404, 429, 500, 501, 503, 0, 302}) s.push_back(responseWith(status));
  const struct {
    const char* name;
    const Response* resp;
    const base::Error* err;
    bool want;
  } cases[] = {
      {"200", s[0].get(), nullptr, false},    {"404", s[1].get(), nullptr, false},
      {"429", s[2].get(), nullptr, true},     {"500", s[3].get(), nullptr, true},
      {"501", s[4].get(), nullptr, false},    {"503", s[5].get(), nullptr, true},
      {"0", s[6].get(), nullptr, true},       {"302", s[7].get(), nullptr, false},
      {"refused", nullptr, &refused, true},   {"redirects", nullptr, &redirects, false},
      {"scheme", nullptr, &scheme, false},    {"header", nullptr, &header, false},
      {"certificate", nullptr, &cert, false}, {"not a URL failure", nullptr, &plainCert, true},
  };
  base::Context background;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckResult got = DefaultRetryPolicy(background, c.resp, c.err);
    EXPECT_EQ(got.retry, c.want);
    EXPECT_FALSE(got.error.has_value());
  }
  base::Context cancelled = base::Context().withCancel();
  cancelled.cancel();
  CheckResult got = DefaultRetryPolicy(cancelled, s[5].get(), nullptr);
  EXPECT_FALSE(got.retry);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->message(), "context canceled");
}

// A server whose endpoints answer a fixed status with a fixed body.
class StatusServer : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.server().Post(
        R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
          res.status = std::stoi(req.matches[1]);
          if (req.has_param("retry_after")) {
            res.set_header("Retry-After", req.get_param_value("retry_after"));
          }
          res.set_content("answer " + std::string(req.matches[1]), "application/octet-stream");
          std::lock_guard lock(mu_);
          bodies_.push_back(req.body);
        });
    srv_.start();
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

  LocalServer srv_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

TEST_F(StatusServer, WithRetryMaxZeroEachOutcomeHoldsExactly) {
  const std::string url503 = srv_.url("/status/503");
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  const struct {
    const char* name;
    std::string url;
    bool cancelFirst;
    int wantStatus;  // 0: a failure is expected
    std::string wantError;
    int wantLogLines;
  } cases[] = {
      {"200 returned", srv_.url("/status/200"), false, 200, "", 1},
      {"404 returned", srv_.url("/status/404"), false, 404, "", 1},
      {"501 returned", srv_.url("/status/501"), false, 501, "", 1},
      {"503 gives up without cause", url503, false, 0,
       "POST " + url503 + " giving up after 1 attempt(s)", 1},
      {"429 with Retry-After gives up at once", srv_.url("/status/429?retry_after=120"), false, 0,
       "POST " + srv_.url("/status/429?retry_after=120") + " giving up after 1 attempt(s)", 1},
      {"cancelled context gives up with the context's failure", srv_.url("/status/200"), true, 0,
       "POST " + srv_.url("/status/200") + " giving up after 1 attempt(s): context canceled", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = std::make_shared<RecordingLogger>();
    std::unique_ptr<Client> client = quietClient(logger);
    client->RetryMax = 0;
    base::Context ctx = base::Context().withCancel();
    if (c.cancelFirst) ctx.cancel();
    base::Result<std::unique_ptr<Request>> req =
        NewRequestWithContext(ctx, "POST", c.url, std::string("{}"));
    ASSERT_TRUE(req.ok());
    const auto start = std::chrono::steady_clock::now();
    base::Result<std::unique_ptr<Response>> resp = client->Do(**req);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    if (c.wantStatus != 0) {
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ((*resp)->statusCode, c.wantStatus);
      EXPECT_EQ(pooledhttp::ReadAll(*(*resp)->body).value(),
                "answer " + std::to_string(c.wantStatus));
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().message(), c.wantError);
    }
    const std::vector<std::string> lines = logger->lines();
    ASSERT_EQ(static_cast<int>(lines.size()), c.wantLogLines);
    EXPECT_EQ(lines[0], "[DEBUG] POST " + c.url);
  }

  // A refused connection: the transport failure is the cause, logged once.
  auto logger = std::make_shared<RecordingLogger>();
  std::unique_ptr<Client> client = quietClient(logger);
  client->RetryMax = 0;
  base::Result<std::unique_ptr<Request>> req =
      NewRequestWithContext(base::Context(), "POST", refused, std::string("{}"));
  ASSERT_TRUE(req.ok());
  base::Result<std::unique_ptr<Response>> resp = client->Do(**req);
  ASSERT_FALSE(resp.ok());
  const std::string hostPort = refused.substr(7, refused.size() - 9);  // without "http://", "/x"
  EXPECT_EQ(resp.error().message(), "POST " + refused + " giving up after 1 attempt(s): Post \"" +
                                        refused + "\": dial tcp " + hostPort +
                                        ": connect: connection refused");
  ASSERT_NE(resp.error().cause(), nullptr);
  EXPECT_EQ(resp.error().cause()->kind(), base::ErrorKind::kUrl);
  const std::vector<std::string> lines = logger->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[DEBUG] POST " + refused);
  EXPECT_EQ(lines[1],
            "[ERR] POST " + refused + " request failed: " + resp.error().cause()->message());

  // The failures left the client usable.
  base::Result<std::unique_ptr<Request>> again =
      NewRequestWithContext(base::Context(), "POST", srv_.url("/status/200"), std::string("{}"));
  ASSERT_TRUE(again.ok());
  resp = client->Do(**again);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->statusCode, 200);
}

TEST_F(StatusServer, RetriesWithTheBackoffAndRewindsTheBodyEveryTime) {
  auto seekable = std::make_shared<std::istringstream>("from a stream");
  const struct {
    const char* name;
    RawBody body;
    std::string want;
  } cases[] = {
      {"bytes", std::string("{\"q\":1}"), "{\"q\":1}"},
      {"seekable stream", std::shared_ptr<std::istream>(seekable), "from a stream"},
      {"body source", ReaderFunc([] {
         return base::Result<std::unique_ptr<pooledhttp::BodyReader>>(
             std::make_unique<pooledhttp::StringReader>("sourced"));
       }),
       "sourced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bodies_.clear();
    const std::size_t connectionsBefore = srv_.connections();
    auto logger = std::make_shared<RecordingLogger>();
    std::unique_ptr<Client> client = quietClient(logger);
    // Record the waits the default back-off asks for, but do not wait them.
    std::vector<Duration> waits;
    client->Backoff = [&](Duration min, Duration max, int attempt, const Response* resp) {
      waits.push_back(DefaultBackoff(min, max, attempt, resp));
      return Duration::zero();
    };
    const std::string url = srv_.url("/status/503");
    base::Result<std::unique_ptr<Request>> req =
        NewRequestWithContext(base::Context(), "POST", url, c.body);
    ASSERT_TRUE(req.ok());
    base::Result<std::unique_ptr<Response>> resp = client->Do(**req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message(), "POST " + url + " giving up after 5 attempt(s)");
    EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s}));
    EXPECT_EQ(bodies(), std::vector<std::string>(5, c.want));
    const std::vector<std::string> lines = logger->lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "[DEBUG] POST " + url + " (status: 503): retrying in 0s (4 left)");
    EXPECT_EQ(lines[4], "[DEBUG] POST " + url + " (status: 503): retrying in 0s (1 left)");
    // Every answer was drained, so one connection carried all five attempts.
    EXPECT_EQ(srv_.connections() - connectionsBefore, 1u);
  }
}

TEST_F(StatusServer, HandlerFailuresHooksAndLevelledLogs) {
  auto logger = std::make_shared<RecordingLeveled>();
  std::unique_ptr<Client> client = NewClient();
  client->Logger = std::shared_ptr<LeveledLogger>(logger);
  client->RetryMax = 1;
  client->RetryWaitMin = 1ms;
  client->RetryWaitMax = 1ms;
  std::vector<int> hookAttempts;
  client->RequestLogHook = [&](PrintfLogger* l, pooledhttp::Request&, int attempt) {
    hookAttempts.push_back(attempt);
    ASSERT_NE(l, nullptr);
    l->Printf("hook " + std::to_string(attempt));
  };
  const std::string url = srv_.url("/status/200");
  // The 1 ms back-off passes on a clock that jumps to the end of each wait.
  base::ManualSteadyClock clock(true);
  base::Result<std::unique_ptr<Request>> req =
      NewRequestWithContext(base::Context(clock), "POST", url, std::string("x"));
  ASSERT_TRUE(req.ok());
  (*req)->SetResponseHandler([](Response&) { return base::Status(base::Error("bad answer")); });
  base::Result<std::unique_ptr<Response>> resp = client->Do(**req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "POST " + url + " giving up after 2 attempt(s): bad answer");
  EXPECT_EQ(hookAttempts, (std::vector<int>{0, 1}));
  EXPECT_EQ(logger->entries, (std::vector<std::string>{
                                 "DEBUG performing request method=POST url=" + url,
                                 "INFO hook 0",
                                 "ERROR request failed error=bad answer method=POST url=" + url,
                                 "DEBUG retrying request request=POST " + url +
                                     " (status: 200) timeout=1ms remaining=1",
                                 "INFO hook 1",
                                 "ERROR request failed error=bad answer method=POST url=" + url,
                             }));

  // An error handler shapes the result instead.
  client->ErrorHandler = [](std::unique_ptr<Response> r, std::optional<base::Error> err,
                            int tries) -> base::Result<std::unique_ptr<Response>> {
    return base::Error(err->message() + " after " + std::to_string(tries) + " with " +
                       std::to_string(r ? r->statusCode : 0));
  };
  resp = client->Do(**req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "bad answer after 2 with 200");
}

TEST_F(StatusServer, CancellingDuringTheWaitEndsDoAtOnce) {
  auto logger = std::make_shared<RecordingLogger>();
  std::unique_ptr<Client> client = quietClient(logger);
  client->Backoff = [](Duration, Duration, int, const Response*) { return Duration(1h); };
  // The hour never passes on this clock: only the cancel can end the wait.
  base::ManualSteadyClock clock;
  base::Context ctx = base::Context(clock).withCancel();
  std::thread canceller;
  logger->onLine([&](std::string_view line) {
    if (line.find("retrying in") != std::string_view::npos) {
      canceller = std::thread([ctx, &clock] {
        clock.awaitWaiters(1);
        ctx.cancel();
      });
    }
  });
  base::Result<std::unique_ptr<Request>> req =
      NewRequestWithContext(ctx, "POST", srv_.url("/status/503"), std::string("{}"));
  ASSERT_TRUE(req.ok());
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::unique_ptr<Response>> resp = client->Do(**req);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "context canceled");
  EXPECT_LT(took, 2s);
  EXPECT_EQ(bodies().size(), 1u);
}

TEST(ClientTest, CancellingDuringATransferAbortsIt) {
  LocalServer srv;
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, released = false;
  srv.server().Post("/stall", [&](const httplib::Request&, httplib::Response&) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  srv.start();
  auto logger = std::make_shared<RecordingLogger>();
  std::unique_ptr<Client> client = quietClient(logger);
  client->RetryMax = 0;
  base::Context ctx = base::Context().withCancel();
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return arrived; });
    cancelledAt = std::chrono::steady_clock::now();
    ctx.cancel();
  });
  base::Result<std::unique_ptr<Request>> req =
      NewRequestWithContext(ctx, "POST", srv.url("/stall"), std::string("{}"));
  ASSERT_TRUE(req.ok());
  base::Result<std::unique_ptr<Response>> resp = client->Do(**req);
  const auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(),
            "POST " + srv.url("/stall") + " giving up after 1 attempt(s): context canceled");
  EXPECT_TRUE(resp.error().is(base::ErrorKind::kCancelled));
  EXPECT_LT(returnedAt - cancelledAt, 2s);
}

TEST(ClientTest, PasswordsAreRedactedInEveryLineAndMessage) {
  const std::string port = std::to_string(closedPort());
  const std::string url = "http://user:hunter2@127.0.0.1:" + port + "/p";
  const std::string shown = "http://user:xxxxx@127.0.0.1:" + port + "/p";
  auto logger = std::make_shared<RecordingLogger>();
  std::unique_ptr<Client> client = quietClient(logger);
  client->RetryMax = 1;
  client->Backoff = [](Duration, Duration, int, const Response*) { return Duration::zero(); };
  base::Result<std::unique_ptr<Request>> req = NewRequest("GET", url);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(redactURL((*req)->Raw()), shown);
  base::Result<std::unique_ptr<Response>> resp = client->Do(**req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message().rfind(
                "GET " + shown + " giving up after 2 attempt(s): Get \"" + shown + "\": ", 0),
            0u)
      << resp.error().message();
  const std::vector<std::string> lines = logger->lines();
  ASSERT_EQ(lines.size(), 4u);  // request, failure, retrying, failure
  EXPECT_EQ(lines[2], "[DEBUG] GET " + shown + ": retrying in 0s (1 left)");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_NE(line.find(shown), std::string::npos) << line;
  }

  pooledhttp::Request bare;
  EXPECT_EQ(redactURL(bare), "");
}

TEST(ClientTest, UntrustedCertificateIsNotRetriedAndInsecureSettingsAccepted) {
  base::Result<std::unique_ptr<testsupport::TlsCert>> cert = testsupport::makeSelfSignedCert();
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  LocalServer srv((*cert)->certPath(), (*cert)->keyPath());
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  srv.start();

  std::unique_ptr<Client> client = quietClient(std::make_shared<RecordingLogger>());
  client->HTTPClient = std::make_shared<pooledhttp::PooledTransport>(base::mapEnv({}));
  client->Backoff = [](Duration, Duration, int, const Response*) { return Duration::zero(); };
  int attempts = 0;
  client->RequestLogHook = [&](PrintfLogger*, pooledhttp::Request&, int) { ++attempts; };
  base::Result<std::unique_ptr<Request>> req = NewRequest("GET", srv.url("/"));
  ASSERT_TRUE(req.ok());
  base::Result<std::unique_ptr<Response>> resp = client->Do(**req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(
      resp.error().message().rfind("GET " + srv.url("/") + " giving up after 1 attempt(s): ", 0),
      0u)
      << resp.error().message();
  EXPECT_TRUE(resp.error().is(base::ErrorKind::kCertificateUntrusted));

  auto insecure = std::make_shared<pooledhttp::PooledTransport>(base::mapEnv({}));
  insecure->SetTLSConfig(pooledhttp::TLSConfig{true});
  client->HTTPClient = insecure;
  resp = client->Do(**req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(pooledhttp::ReadAll(*(*resp)->body).value(), "secure");
}

TEST(ClientTest, DoIsSafeFromSeveralThreads) {
  LocalServer srv;
  srv.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/octet-stream");
  });
  srv.start();
  std::unique_ptr<Client> client = quietClient(std::make_shared<RecordingLogger>());
  client->HTTPClient = nullptr;  // made once at the first Do
  client->RetryMax = 0;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string body = std::to_string(t) + "/" + std::to_string(i);
        base::Result<std::unique_ptr<Request>> req =
            NewRequestWithContext(base::Context(), "POST", srv.url("/echo"), body);
        base::Result<std::unique_ptr<Response>> resp = client->Do(**req);
        if (!resp.ok() || pooledhttp::ReadAll(*(*resp)->body).value() != body) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(srv.connections(), 3u);
}

}  // namespace
}  // namespace retryhttp

namespace retryhttp {
namespace {

TEST(NewClientTest, DefaultsAndTheStandardErrorLoggerLineForm) {
  std::unique_ptr<Client> c = NewClient();
  EXPECT_NE(c->HTTPClient, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<pooledhttp::PooledTransport>(c->HTTPClient), nullptr);
  EXPECT_NE(NewClient()->HTTPClient, c->HTTPClient);
  EXPECT_EQ(c->RetryWaitMin, std::chrono::seconds(1));
  EXPECT_EQ(c->RetryWaitMax, std::chrono::seconds(30));
  EXPECT_EQ(c->RetryMax, 4);
  EXPECT_TRUE(c->CheckRetry);
  EXPECT_TRUE(c->Backoff);
  EXPECT_FALSE(c->RequestLogHook || c->ResponseLogHook || c->ErrorHandler || c->PrepareRetry);
  const auto* logger = std::get_if<std::shared_ptr<PrintfLogger>>(&c->Logger);
  ASSERT_NE(logger, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<StderrLogger>(*logger), nullptr);

  testsupport::LogCapture log;
  {
    StderrLogger out(log.fd());
    out.Printf("[DEBUG] POST http://h/x");
  }
  const std::string line = log.text();
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[DEBUG\] POST http://h/x\n)")))
      << line;
}

}  // namespace
}  // namespace retryhttp

namespace retryhttp {
namespace {

TEST(RoundTripperTest, SendsThroughTheClientAndUnwrapsAURLFailure) {
  LocalServer srv;
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  srv.start();
  std::shared_ptr<Client> client = NewClient();
  client->Logger = std::monostate();
  int attempts = 0;
  client->RequestLogHook = [&](PrintfLogger*, pooledhttp::Request&, int) { ++attempts; };
  std::shared_ptr<pooledhttp::Transport> standard = StandardClient(client);
  pooledhttp::Request req;
  req.url = base::ParseURL(srv.url("/")).value();
  base::Result<std::unique_ptr<Response>> resp = standard->RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(pooledhttp::ReadAll(*(*resp)->body).value(), "hi");
  EXPECT_EQ(attempts, 1);

  // An error handler that hands back the transport's URL failure: its cause comes out.
  client->RetryMax = 0;
  client->ErrorHandler = [](std::unique_ptr<Response>, std::optional<base::Error> err,
                            int) -> base::Result<std::unique_ptr<Response>> {
    return err->cause() != nullptr ? *err->cause() : *err;
  };
  req.url = base::ParseURL("http://127.0.0.1:" + std::to_string(closedPort()) + "/").value();
  resp = standard->RoundTrip(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().kind(), base::ErrorKind::kUrl);
  EXPECT_EQ(resp.error().code(), 7);  // could not connect
}

}  // namespace
}  // namespace retryhttp

namespace retryhttp {
namespace {

TEST(ClientTest, GetHeadPostAndPostForm) {
  LocalServer srv;
  std::mutex mu;
  std::vector<std::string> seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.method + " " + req.get_header_value("Content-Type") + " " + req.body);
    res.set_content("ok", "text/plain");
  };
  srv.server().Get("/", record).Post("/", record);
  srv.start();
  std::shared_ptr<Client> client = NewClient();
  client->Logger = std::monostate();
  ASSERT_TRUE(client->Get(srv.url("/")).ok());
  ASSERT_TRUE(client->Head(srv.url("/")).ok());
  ASSERT_TRUE(client->Post(srv.url("/"), "application/json", std::string("{}")).ok());
  ASSERT_TRUE(client->PostForm(srv.url("/"), {{"b", "2 3"}, {"a", "x&y"}}).ok());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET  ",
                      "HEAD  ",
                      "POST application/json {}",
                      "POST application/x-www-form-urlencoded a=x%26y&b=2+3",
                  }));
}

}  // namespace
}  // namespace retryhttp

#include "client/pellux_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/text.h"
#include "base/trace.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/writes.h"

namespace client {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

struct Recorded {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The service: answers every POST with the configured status and body, and records requests.
class FakeService {
 public:
  FakeService() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Recorded r{req.method, req.path, req.body, {}};
      for (const auto& [k, v] : req.headers) {
        if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
          r.headers.emplace_back(k, v);
        }
      }
      requests_.push_back(std::move(r));
      if (onRequest_) onRequest_();
      res.status = status_;
      if (!body_.empty()) res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket listens from the bind on. One answered request shows that the serving loop
    // runs, so that stop() cannot come before it and leave the thread serving forever.
    if (!httplib::Client(address()).Get("/ready")) std::abort();
  }
  ~FakeService() {
    server_.stop();
    thread_.join();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Run as each request arrives, before it is answered.
  void onRequest(std::function<void()> f) {
    std::lock_guard lock(mu_);
    onRequest_ = std::move(f);
  }
  std::vector<Recorded> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<Recorded> requests_;
  std::function<void()> onRequest_;
};

class ClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<PelluxClientImpl> makeClient(std::string address, std::string project = "proj-1",
                                               std::optional<oauth2::Token> token = oauth2::Token{
                                                   "tok-123", "", "", {}}) {
    auto http = retryhttp::NewClient();
    http->RetryMax = 0;
    http->Logger = std::monostate{};  // keep test output quiet
    return std::make_unique<PelluxClientImpl>(
        std::make_shared<testsupport::FixedTokenSource>(std::move(token)), std::move(http),
        makeBaseURL(false, std::move(address), project), "ostrel-pellux-mcp-server/1.0.0",
        log_.logger());
  }
  std::string url(const std::string& endpoint) {
    return "http://" + service_.address() + "/2023-05-01/ostrel-pellux/projects/proj-1" + endpoint;
  }

  FakeService service_;
  testsupport::LogCapture log_;
  base::Context ctx_;
};

TEST(BaseURLTest, ProjectIsOneEscapedSegmentAndPathsAreCleaned) {
  const struct {
    bool tls;
    std::string host, project, endpoint, want;
  } cases[] = {
      {true, "api.zel.cloud:443", "p-1", "/api/alerts/search",
       "https://api.zel.cloud:443/2023-05-01/ostrel-pellux/projects/p-1/api/alerts/search"},
      {false, "localhost:8080", "p_1.x", "/api/resources/search",
       "http://localhost:8080/2023-05-01/ostrel-pellux/projects/p_1.x/api/resources/search"},
      {true, "h", "../../x", "/api/alerts/search",
       "https://h/2023-05-01/ostrel-pellux/projects/..%2F..%2Fx/api/alerts/search"},
      {true, "h", "..", "/api/alerts/search",
       "https://h/2023-05-01/ostrel-pellux/projects/%2E%2E/api/alerts/search"},
      {true, "h", "a b?c#d", "/api/alerts/search",
       "https://h/2023-05-01/ostrel-pellux/projects/a%20b%3Fc%23d/api/alerts/search"},
      {true, "h", "p", "//api/./x/../alerts/search/",
       "https://h/2023-05-01/ostrel-pellux/projects/p/api/alerts/search/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project + c.endpoint);
    EXPECT_EQ(makeBaseURL(c.tls, c.host, c.project).join(c.endpoint), c.want);
  }
}

TEST(AuthorizationTest, TokenTypeIsNormalised) {
  const struct {
    std::string type, want;
  } cases[] = {
      {"", "Bearer t"},     {"bearer", "Bearer t"}, {"BEARER", "Bearer t"}, {"mac", "MAC t"},
      {"Basic", "Basic t"}, {"bAsIc", "Basic t"},   {"DPoP", "DPoP t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(authorizationValue(c.type, "t"), c.want);
  }
}

TEST_F(ClientTest, SendsExactBodiesHeadersAndPaths) {
  auto client = makeClient(service_.address());
  service_.answer(200, "[]");
  const models::PaginationParams page{2, 5};
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string path, body;
  };
  const std::string notDeleted =
      R"({"id":"state","value":["DELETED"],"op":"NEQ","exact_match":"true"})";
  const Case cases[] = {
      {"events with nothing", [&] { (void)client->SearchEvents(ctx_, {.pagination = page}); },
       "/api/alerts/search", R"({"filters":[)" + notDeleted + R"(],"page":2,"limit":5})"},
      {"events with every filter",
       [&] {
         (void)client->SearchEvents(ctx_, {.secretTypes = {"password"},
                                           .dataSourceTypes = {"github_cloud"},
                                           .sourceNames = {"CLI_SCAN"},
                                           .visibilities = {"cloud_public"},
                                           .severities = {"high", "low"},
                                           .secretActiveness = {"active"},
                                           .states = {"ACTIVE", "TRIAGED"},
                                           .riskCategories = {"pii"},
                                           .tipOfDefaultBranch = false,
                                           .isManagedSecret = true,
                                           .orderBy = "severity",
                                           .orderDirection = "desc",
                                           .pagination = page});
       },
       "/api/alerts/search",
       R"({"filters":[{"id":"description","value":["password"],"exact_match":"true"},)"
       R"({"id":"data_source_type","value":["github_cloud"],"exact_match":"true"},)"
       R"({"id":"source_name","value":["CLI_SCAN"],"exact_match":"true"},)"
       R"({"id":"repo_type","value":["cloud_public"],"exact_match":"true"},)"
       R"({"id":"severity","value":["high","low"],"exact_match":"true"},)"
       R"({"id":"secret_activeness","value":["active"],"exact_match":"true"},)"
       R"({"id":"state","value":["ACTIVE","TRIAGED"],"exact_match":"true"},)"
       R"({"id":"risk_category","value":["pii"],"exact_match":"true"},)"
       R"({"id":"tip_of_default_branch","value":[false],"exact_match":"true"},)"
       R"({"id":"is_managed_secret","value":[true],"exact_match":"true"}],)"
       R"("orderBy":"severity","orderDirection":"desc","page":2,"limit":5})"},
      {"event aggregation drops nothing but ordering",
       [&] {
         (void)client->AggregateEvents(ctx_, {.secretTypes = {"a<b"},
                                              .riskCategories = {"secrets"},
                                              .groupBy = "severity,state",
                                              .pagination = page});
       },
       "/api/alerts/search",
       R"({"filters":[{"id":"description","value":["a\u003cb"],"exact_match":"true"},)" +
           notDeleted +
           R"(,{"id":"risk_category","value":["secrets"],"exact_match":"true"}],)"
           R"("groupBy":"severity,state","page":2,"limit":5})"},
      {"secret types", [&] { (void)client->FetchSecretTypes(ctx_); }, "/api/alerts/search",
       R"({"filters":[)" + notDeleted + R"(],"groupBy":"description","page":1,"limit":1000})"},
      {"resources with nothing", [&] { (void)client->SearchResources(ctx_, {.pagination = page}); },
       "/api/resources/search",
       R"({"filters":[{"id":"is_managed","value":[false],"exact_match":"true"},)"
       R"({"id":"state","value":["created"],"exact_match":"true"}],"page":2,"limit":5})"},
      {"resources with filters and order",
       [&] {
         (void)client->SearchResources(ctx_, {.detectorTypes = {"zel"},
                                              .visibilities = {"unknown"},
                                              .orderBy = "high_count,name",
                                              .orderDirection = "ASC",
                                              .pagination = page});
       },
       "/api/resources/search",
       R"({"filters":[{"id":"is_managed","value":[false],"exact_match":"true"},)"
       R"({"id":"state","value":["created"],"exact_match":"true"},)"
       R"({"id":"detector_type","value":["zel"],"exact_match":"true"},)"
       R"({"id":"visibility","value":["unknown"],"exact_match":"true"}],)"
       R"("orderBy":"high_count,name","orderDirection":"ASC","page":2,"limit":5})"},
      {"resource aggregation",
       [&] {
         (void)client->AggregateResources(
             ctx_, {.dataSourceTypes = {"slack"}, .groupBy = "visibility", .pagination = page});
       },
       "/api/resources/search",
       R"({"filters":[{"id":"is_managed","value":[false],"exact_match":"true"},)"
       R"({"id":"state","value":["created"],"exact_match":"true"},)"
       R"({"id":"data_source_type","value":["slack"],"exact_match":"true"}],)"
       R"("groupBy":"visibility","page":2,"limit":5})"},
      {"data sources",
       [&] {
         (void)client->SearchDataSources(
             ctx_, {.dataSourceTypes = {"github_cloud", "slack"}, .pagination = page});
       },
       "/api/data-sources/search",
       R"({"filters":[{"id":"is_managed","value":[false],"exact_match":"true"},)"
       R"({"id":"type","value":["github_cloud","slack"],"exact_match":"true"}],)"
       R"("page":2,"limit":5})"},
      {"data source aggregation",
       [&] {
         (void)client->AggregateDataSources(
             ctx_, {.detectorTypes = {"agent"}, .groupBy = " ", .pagination = page});
       },
       "/api/data-sources/search",
       R"({"filters":[{"id":"is_managed","value":[false],"exact_match":"true"},)"
       R"({"id":"detector_type","value":["agent"],"exact_match":"true"}],)"
       R"("groupBy":" ","page":2,"limit":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = service_.requests().size();
    c.run();
    const std::vector<Recorded> seen = service_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const Recorded& r = seen.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/2023-05-01/ostrel-pellux/projects/proj-1" + c.path);
    EXPECT_EQ(r.body, c.body);
    std::vector<std::string> names;
    for (const auto& [k, v] : r.headers) names.push_back(k);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("Accept-Encoding", "Authorization",
                                                       "Content-Length", "Host", "User-Agent"));
    for (const auto& [k, v] : r.headers) {
      if (k == "Authorization") {
        EXPECT_EQ(v, "Bearer tok-123");
      } else if (k == "User-Agent") {
        EXPECT_EQ(v, "ostrel-pellux-mcp-server/1.0.0");
      } else if (k == "Accept-Encoding") {
        EXPECT_EQ(v, "gzip");
      }
    }
  }
  const std::string log = log_.text();
  std::size_t lines = 0;
  for (std::size_t at = log.find("level=info msg=\"sending request\"\n"); at != std::string::npos;
       at = log.find("level=info msg=\"sending request\"\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, std::size(cases));
}

TEST_F(ClientTest, StatusAndBodyRows) {
  auto client = makeClient(service_.address());
  const std::string resources = url("/api/resources/search");
  const struct {
    int status;
    std::string body;
    std::string want;  // result text of the list, or the failure text
  } cases[] = {
      {200, R"([{"uri":"u","low_count":3}])",
       R"([{"uri":"u","name":"","data_source_type":"","data_source_name":"",)"
       R"("connection_url":"","is_monitored":false,"detector_type":"","visibility":"",)"
       R"("low_count":3,"medium_count":0,"high_count":0,"critical_count":0}])"},
      {200, "[]", "[]"},
      {200, "null", "null"},
      {200, "", "null"},
      {204, "[{\"uri\":\"ignored\"}]", "null"},
      {201, "[]", "[]"},
      {299, "[]", "[]"},
      {404, "not here",
       "failed to search resources: HTTP POST request to " + resources +
           " failed with status code 404"},
      {501, "",
       "failed to search resources: HTTP POST request to " + resources +
           " failed with status code 501"},
      {503, "",
       "failed to search resources: failed to make HTTP POST request to " + resources + ": POST " +
           resources + " giving up after 1 attempt(s), "},
      {429, "",
       "failed to search resources: failed to make HTTP POST request to " + resources + ": POST " +
           resources + " giving up after 1 attempt(s), "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    service_.answer(c.status, c.body);
    auto got = client->SearchResources(ctx_, {.pagination = {1, 10}});
    EXPECT_EQ(got.ok() ? models::toJson(*got) : got.error().message(), c.want);
  }
}

TEST_F(ClientTest, UndecodableAnswersFailWithTheReadersMessage) {
  auto client = makeClient(service_.address());
  service_.answer(200, "not json");
  auto r = client->SearchResources(ctx_, {.pagination = {1, 10}});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(),
              HasSubstr("failed to search resources: failed to json unmarshal HTTP response: "));

  service_.answer(200, R"({"uri":"an object, not a list"})");
  r = client->SearchResources(ctx_, {.pagination = {1, 10}});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(),
              HasSubstr("failed to search resources: failed to json unmarshal HTTP response: "));

  service_.answer(200, R"({"alerts":[{"description":"x","count":"7"}]})");
  auto types = client->FetchSecretTypes(ctx_);
  ASSERT_FALSE(types.ok());
  EXPECT_THAT(types.error().message(),
              HasSubstr("failed to fetch secret types: failed to json unmarshal HTTP response: "));

  service_.answer(200, "{not json");
  auto agg = client->AggregateEvents(ctx_, {.groupBy = "severity", .pagination = {1, 10}});
  ASSERT_FALSE(agg.ok());
  EXPECT_THAT(agg.error().message(),
              HasSubstr("failed to aggregate events: failed to json unmarshal HTTP response: "));
}

TEST_F(ClientTest, AnswersBeyondTheBoundsOrNotOneValueAreRefused) {
  auto client = makeClient(service_.address());
  const std::string jsonFailure =
      "failed to aggregate events: failed to json unmarshal HTTP response: ";
  std::string values = "[";
  for (int i = 0; i < 1000000; ++i) values += "{},";
  values += "{}]";
  const std::string largest = "\"" + std::string((32 << 20) - 2, 'x') + "\"";
  const struct {
    const char* name;
    std::string body;
    std::string failure;  // empty: the answer comes back
  } cases[] = {
      {"NUL and more after the value", std::string(R"({"a":1})") + '\0' + "junk",
       jsonFailure + "invalid character '\\x00' after top-level value at offset 7"},
      {"NUL inside", std::string(R"({"a":)") + '\0' + "1}",
       jsonFailure + "invalid character '\\x00' looking for beginning of value at offset 5"},
      {"byte order mark", "\xEF\xBB\xBF{}",
       jsonFailure + "invalid character '\\xef' looking for beginning of value at offset 0"},
      {"more than a million values", values,
       jsonFailure + "the answer holds more than 1000000 JSON values"},
      {"nested too deep", std::string(10001, '[') + std::string(10001, ']'),
       jsonFailure + "the answer is nested deeper than 10000 levels"},
      {"larger than 32 MiB", largest + " ",
       "failed to aggregate events: failed to read HTTP response body: the answer is larger than "
       "33554432 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.answer(200, c.body);
    auto raw = client->AggregateEvents(ctx_, {.groupBy = "severity", .pagination = {1, 10}});
    if (c.failure.empty()) {
      ASSERT_TRUE(raw.ok()) << raw.error().message();
      EXPECT_EQ(raw->value_or("").size(), c.body.size());
    } else {
      ASSERT_FALSE(raw.ok());
      EXPECT_EQ(raw.error().message(), c.failure);
    }
  }
  // The searches read through the same gate.
  service_.answer(200, std::string(R"({"alerts":[]})") + '\0');
  auto events = client->SearchEvents(ctx_, {.pagination = {1, 10}});
  ASSERT_FALSE(events.ok());
  EXPECT_EQ(events.error().message(),
            "failed to search events: failed to json unmarshal HTTP response: invalid character "
            "'\\x00' after top-level value at offset 13");
}

TEST_F(ClientTest, AnswerShapes) {
  auto client = makeClient(service_.address());
  const auto events = [&] { return client->SearchEvents(ctx_, {.pagination = {1, 10}}); };
  service_.answer(200, R"({"alerts":[],"total":0})");
  EXPECT_EQ(models::toJson(*events()), "[]");
  service_.answer(200, R"({"total":0})");
  EXPECT_EQ(models::toJson(*events()), "null");
  service_.answer(200, R"({"Alerts":[{"ALERT_ID":"a1","severity":"high"}]})");
  EXPECT_EQ(models::toJson(*events()),
            R"([{"alert_id":"a1","severity":"high","is_managed_secret":false}])");

  // Invalid UTF-8 in a text is read as U+FFFD wherever it lies; valid bytes stay as sent.
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } utf8Cases[] = {
      {"bad byte after a long ASCII run", "abcdefghijklmnopq\xff", "abcdefghijklmnopq\xEF\xBF\xBD"},
      {"bad byte first", "\xc3x", "\xEF\xBF\xBDx"},
      {"valid two-byte sequence", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : utf8Cases) {
    SCOPED_TRACE(c.name);
    service_.answer(200, R"({"alerts":[{"context":")" + c.text + R"("}]})");
    auto got = events();
    ASSERT_TRUE(got.ok() && got->has_value() && (*got)->size() == 1);
    EXPECT_EQ((**got)[0].Context, c.want);
  }

  service_.answer(200, R"({"alerts":[{"description":"password","count":3},)"
                       R"({"description":"password","count":1},{"count":2}]})");
  EXPECT_THAT(*client->FetchSecretTypes(ctx_), ::testing::ElementsAre("password", "password", ""));
  service_.answer(200, R"({"other":1})");
  EXPECT_TRUE(client->FetchSecretTypes(ctx_)->empty());
  service_.answer(204, "");
  EXPECT_TRUE(client->FetchSecretTypes(ctx_)->empty());

  // Aggregations come back raw, whatever their shape, with outer white space dropped.
  for (const std::string body : {"  {\"b\":1.50,\"a\":[1e3]}\n", "[1,2]", "42", "null"}) {
    SCOPED_TRACE(body);
    service_.answer(200, body);
    auto raw = client->AggregateResources(ctx_, {.groupBy = "g", .pagination = {1, 10}});
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw->has_value());
    EXPECT_EQ(**raw, std::string(base::trimSpace(body)));
  }
  service_.answer(204, "{}");
  auto raw = client->AggregateDataSources(ctx_, {.groupBy = "g", .pagination = {1, 10}});
  ASSERT_TRUE(raw.ok());
  EXPECT_FALSE(raw->has_value());
}

// Whoever reads the log is woken once per request, and the lines are out before the request is;
// what the retries log goes out as it comes, not after the last attempt.
TEST_F(ClientTest, TheTwoLinesOfARequestLeaveInOneWriteBeforeItIsSent) {
  testsupport::Writes log;
  base::Logger logger(log.fd(), base::Level::kInfo);
  auto http = retryhttp::NewClient();
  http->RetryMax = 1;
  http->RetryWaitMin = http->RetryWaitMax = std::chrono::milliseconds(1);
  http->Logger =
      std::shared_ptr<retryhttp::PrintfLogger>(std::make_shared<retryhttp::StderrLogger>(log.fd()));
  PelluxClientImpl client(
      std::make_shared<testsupport::FixedTokenSource>(oauth2::Token{"tok-123", "", "", {}}),
      std::move(http), makeBaseURL(false, service_.address(), "proj-1"),
      "ostrel-pellux-mcp-server/1.0.0", logger);
  std::vector<std::vector<std::string>> atRequest;
  service_.onRequest([&] { atRequest.push_back(log.take()); });
  service_.answer(503, "");

  EXPECT_FALSE(client.SearchEvents(ctx_, {.pagination = {1, 10}}).ok());
  const std::string date = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ";
  const std::string post = "POST " + url("/api/alerts/search");
  ASSERT_EQ(atRequest.size(), 2U);
  ASSERT_EQ(atRequest[0].size(), 1U);
  EXPECT_THAT(atRequest[0][0],
              ::testing::MatchesRegex("time=[^ ]+ level=info msg=\"sending request\"\n" + date +
                                      "\\[DEBUG\\] " + post + "\n"));
  ASSERT_EQ(atRequest[1].size(), 1U);
  EXPECT_THAT(atRequest[1][0],
              ::testing::MatchesRegex(date + "\\[DEBUG\\] " + post +
                                      " \\(status: 503\\): retrying in 1ms \\(1 left\\)\n"));
}

// A call under a caller's trace continues it on each request under a span of the request's own,
// and the debug line naming them leaves in the request's one write; the token source is asked
// nothing new.
TEST_F(ClientTest, ATracedCallContinuesTheCallersTraceOnEveryRequest) {
  testsupport::Writes log;
  base::Logger logger(log.fd(), base::Level::kDebug);
  auto http = retryhttp::NewClient();
  http->RetryMax = 0;
  http->Logger =
      std::shared_ptr<retryhttp::PrintfLogger>(std::make_shared<retryhttp::StderrLogger>(log.fd()));
  PelluxClientImpl client(
      std::make_shared<testsupport::FixedTokenSource>(oauth2::Token{"tok-123", "", "", {}}),
      std::move(http), makeBaseURL(false, service_.address(), "proj-1"),
      "ostrel-pellux-mcp-server/1.0.0", logger);
  std::vector<std::vector<std::string>> atRequest;
  service_.onRequest([&] { atRequest.push_back(log.take()); });
  service_.answer(200, "[]");

  const std::string traceId = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string parentId = "00f067aa0ba902b7";
  base::TraceContext trace{traceId, parentId, "03", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"};
  const base::Context withState = ctx_.withValue(trace);
  trace.traceState.clear();
  const base::Context withoutState = ctx_.withValue(trace).withCancel();
  const struct {
    const base::Context* ctx;
    bool traced;
    std::optional<std::string> traceState;
  } cases[] = {
      {&withState, true, "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {&withState, true, "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {&withoutState, true, std::nullopt},
      {&ctx_, false, std::nullopt},
  };
  for (const auto& c : cases) ASSERT_TRUE(client.SearchDataSources(*c.ctx, {}).ok());

  const std::vector<Recorded> seen = service_.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  ASSERT_EQ(atRequest.size(), std::size(cases));
  const auto header = [](const Recorded& r, const std::string& name) -> std::optional<std::string> {
    for (const auto& [k, v] : r.headers) {
      if (base::equalFold(k, name)) return v;
    }
    return std::nullopt;
  };
  std::vector<std::string> spans;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::optional<std::string> traceParent = header(seen[i], "traceparent");
    EXPECT_EQ(header(seen[i], "tracestate"), cases[i].traceState);
    ASSERT_EQ(atRequest[i].size(), 1U);
    if (!cases[i].traced) {
      EXPECT_FALSE(traceParent.has_value());
      EXPECT_THAT(atRequest[i][0], ::testing::StartsWith("time="));
      EXPECT_THAT(atRequest[i][0], ::testing::Not(HasSubstr("trace")));
      continue;
    }
    ASSERT_TRUE(traceParent.has_value());
    EXPECT_THAT(*traceParent, ::testing::MatchesRegex("00-" + traceId + "-[0-9a-f]{16}-03"));
    const std::string span = traceParent->substr(36, 16);
    EXPECT_NE(span, parentId);
    for (const std::string& earlier : spans) EXPECT_NE(span, earlier);
    spans.push_back(span);
    EXPECT_THAT(atRequest[i][0], ::testing::MatchesRegex(
                                     "time=[^ ]+ level=debug msg=\"continuing trace\" parent_id=" +
                                     parentId + " span_id=" + span + " trace_id=" + traceId +
                                     "\ntime=[^ ]+ level=info msg=\"sending request\"\n"
                                     "[0-9/]{10} [0-9:]{8} \\[DEBUG\\] POST " +
                                     url("/api/data-sources/search") + "\n"));
  }
}

TEST_F(ClientTest, NoTokenMeansNoRequestAndNoLog) {
  auto client = makeClient(service_.address(), "proj-1", std::nullopt);
  auto got = client->SearchDataSources(ctx_, {.pagination = {1, 10}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "failed to search data sources: failed to get OAuth token: no token today");
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(log_.text(), "");
}

TEST_F(ClientTest, RefusedConnectionKeepsEveryPrefix) {
  const int port = testsupport::closedPort();
  auto client = makeClient("127.0.0.1:" + std::to_string(port));
  auto got = client->SearchDataSources(ctx_, {.pagination = {1, 10}});
  ASSERT_FALSE(got.ok());
  const std::string target = "http://127.0.0.1:" + std::to_string(port) +
                             "/2023-05-01/ostrel-pellux/projects/proj-1/api/data-sources/search";
  EXPECT_THAT(
      got.error().message(),
      ::testing::StartsWith("failed to search data sources: failed to make HTTP POST "
                            "request to " +
                            target + ": POST " + target + " giving up after 1 attempt(s): "));
  EXPECT_THAT(got.error().message(), ::testing::EndsWith(", "));
  // The client stays usable.
  auto again = client->SearchDataSources(ctx_, {.pagination = {1, 10}});
  EXPECT_FALSE(again.ok());
}

TEST_F(ClientTest, CancelledContextIsReachableAsTheCause) {
  auto client = makeClient(service_.address());
  base::Context cancelled = base::Context().withCancel();
  cancelled.cancel();
  auto got = client->SearchResources(cancelled, {.pagination = {1, 10}});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(base::ErrorKind::kCancelled));
  EXPECT_THAT(got.error().message(), HasSubstr("failed to make HTTP POST request to "));
}

}  // namespace
}  // namespace client

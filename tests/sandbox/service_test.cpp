// The sandbox binary as the end-to-end tests see it: started through the test helper, spoken to
// over real sockets.
#include <gtest/gtest.h>

#include <httplib.h>
#include <chrono>
#include <memory>

#include "support/sandbox_process.h"

namespace {

using json = nlohmann::json;
using testsupport::SandboxProcess;

// The two paths differ only in the part after /api/, and that part decides the shape of the
// answer.
constexpr const char* kEvents =
    "/2023-05-01/ostrel-pellux/projects/sandbox-project/api/alerts/search";
constexpr const char* kResources =
    "/2023-05-01/ostrel-pellux/projects/sandbox-project/api/resources/search";
// The limit of 2 matters: AnswerShapesPerEndpoint expects exactly two alerts from this body.
constexpr const char* kBody =
    R"({"filters":[{"id":"state","value":["DELETED"],"op":"NEQ","exact_match":"true"}],"page":1,"limit":2})";

// Builds a fault for failNextApiRequests. An empty status or body leaves that part of the answer
// as it would have been: no status with the body "not json" still comes back as 200.
testsupport::ApiFault fault(int count, std::optional<int> status, int delayMs,
                            std::optional<std::string> body) {
  testsupport::ApiFault f;
  f.count = count;
  f.status = status;
  f.delayMs = delayMs;
  f.body = std::move(body);
  return f;
}

// Searches from the right, so the colon of a URL scheme is passed over: "host:8443" gives 8443.
// Without a colon, rfind returns npos, adding 1 wraps it to 0 and the whole text is parsed; stoi
// throws if that doesn't begin with a number.
int portOf(const std::string& hostPort) {
  return std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
}

// Starts one sandbox process for the whole suite and resets it before each test, so tests share
// the process but not its counters, recorded requests, faults or token settings.
class SandboxServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = SandboxProcess::start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    // Ownership passes to the static raw pointer here, so TearDownTestSuite has to delete it. If
    // the start failed, the ASSERT above has already returned and the pointer stays null.
    sandbox_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    if (sandbox_ != nullptr) {
      EXPECT_TRUE(sandbox_->stop().ok());
      delete sandbox_;
      sandbox_ = nullptr;
    }
  }
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so tests may use sandbox_ without checking it.
    ASSERT_NE(sandbox_, nullptr);
    ASSERT_TRUE(sandbox_->reset().ok());
  }

  static std::unique_ptr<httplib::SSLClient> authClient() {
    auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", portOf(sandbox_->authUrl()));
    // The certificate is made fresh at every start and signed by nobody.
    cli->enable_server_certificate_verification(false);
    return cli;
  }

  // Plain HTTP, unlike the token endpoint, which speaks TLS.
  httplib::Client apiClient() {
    return httplib::Client("127.0.0.1", portOf(sandbox_->apiAddress()));
  }

  // A token by HTTP Basic, as the server's first attempt sends it.
  std::string token() {
    auto cli = authClient();
    cli->set_basic_auth("sandbox-client", "sandbox-secret");
    // The audience is percent-encoded because the body is a URL-encoded form. Each call adds to
    // the token counters, which tests with exact counts must allow for.
    auto res =
        cli->Post("/oauth2/token", "grant_type=client_credentials&audience=https%3A%2F%2Fapi",
                  "application/x-www-form-urlencoded");
    EXPECT_TRUE(res && res->status == 200);
    // Without an answer, or without an access_token in it, the caller gets an empty string and
    // goes on, with the failure recorded above.
    return res ? json::parse(res->body).value("access_token", "") : "";
  }

  httplib::Result search(const std::string& path, const std::string& bearer,
                         const std::string& body = kBody) {
    // A new client for each call means a new connection for each call, which the connection count
    // in RecordsRequestsAndCountsConnections relies on. The result is empty if no answer came, so
    // check it before using the arrow.
    auto cli = apiClient();
    httplib::Headers h = {{"Authorization", "Bearer " + bearer}};
    return cli.Post(path, h, body, "");
  }

  static SandboxProcess* sandbox_;
};

SandboxProcess* SandboxServiceTest::sandbox_ = nullptr;

TEST_F(SandboxServiceTest, TokenEndpointChecksClientCredentials) {
  const struct {
    const char* name;
    const char* basicUser;  // nullptr: no Basic header
    const char* basicPassword;
    const char* form;
    const char* clientAuth;  // accepted way of client authentication
    int want;
  } cases[] = {
      {"basic", "sandbox-client", "sandbox-secret", "grant_type=client_credentials&audience=a",
       "any", 200},
      {"form fields", nullptr, nullptr,
       "grant_type=client_credentials&audience=a&client_id=sandbox-client&client_secret=sandbox-"
       "secret",
       "any", 200},
      {"wrong secret", "sandbox-client", "nope", "grant_type=client_credentials&audience=a", "any",
       401},
      {"no credentials", nullptr, nullptr, "grant_type=client_credentials&audience=a", "any", 401},
      {"basic refused when only form fields are taken", "sandbox-client", "sandbox-secret",
       "grant_type=client_credentials&audience=a", "form", 401},
      {"form fields when only form fields are taken", nullptr, nullptr,
       "grant_type=client_credentials&audience=a&client_id=sandbox-client&client_secret=sandbox-"
       "secret",
       "form", 200},
      {"other grant", "sandbox-client", "sandbox-secret", "grant_type=password&audience=a", "any",
       400},
      {"no audience", "sandbox-client", "sandbox-secret", "grant_type=client_credentials", "any",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for every row because the setting stays in the sandbox. Left at "form", the later
    // "other grant" row would have its Basic login refused with 401 before the grant could give
    // 400.
    ASSERT_TRUE(sandbox_->setTokenSettings({{"client_auth", c.clientAuth}}).ok());
    auto cli = authClient();
    if (c.basicUser != nullptr) cli->set_basic_auth(c.basicUser, c.basicPassword);
    auto res = cli->Post("/oauth2/token", c.form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.want) << res->body;
    if (c.want == 200) {
      auto j = json::parse(res->body);
      EXPECT_EQ(j["token_type"], "Bearer");
      EXPECT_EQ(j["expires_in"], 3600);
      EXPECT_FALSE(j["access_token"].get<std::string>().empty());
    }
    if (c.want == 401) {
      // The same body for a wrong secret, for missing credentials and for a login method that
      // isn't accepted.
      EXPECT_EQ(json::parse(res->body), (json{{"error", "invalid_client"}}));
    }
  }
  auto counters = sandbox_->counters();
  ASSERT_TRUE(counters.ok());
  // One request per row, eight in all, three of which expect 200. Changing the table means
  // changing these numbers; the settings calls aren't counted.
  EXPECT_EQ(counters->tokenRequests, 8);
  EXPECT_EQ(counters->tokensIssued, 3);
}

TEST_F(SandboxServiceTest, SearchNeedsATokenItIssuedAndTheRightProject) {
  std::string t = token();
  // Each row after the first changes either the token or the path of an accepted request: a bad
  // token gives 401, a wrong path 404. The encoded slash %2F must not let "sandbox-project/x" pass
  // as sandbox-project.
  const struct {
    const char* name;
    std::string path;
    std::string bearer;
    int want;
  } cases[] = {
      {"issued token", kEvents, t, 200},
      {"unknown token", kEvents, "sbx-forged", 401},
      {"other project", "/2023-05-01/ostrel-pellux/projects/other/api/alerts/search", t, 404},
      {"project with a slash",
       "/2023-05-01/ostrel-pellux/projects/sandbox-project%2Fx/api/alerts/search", t, 404},
      {"unknown endpoint", "/2023-05-01/ostrel-pellux/projects/sandbox-project/api/other/search", t,
       404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = search(c.path, c.bearer);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want) << res->body;
  }
}

TEST_F(SandboxServiceTest, AnswerShapesPerEndpoint) {
  std::string t = token();
  auto events = search(kEvents, t);
  ASSERT_TRUE(events && events->status == 200);
  // Events come wrapped in an object under "alerts", while resources come as a bare array.
  auto e = json::parse(events->body);
  ASSERT_TRUE(e["alerts"].is_array());
  EXPECT_EQ(e["alerts"].size(), 2u);

  auto resources = search(kResources, t);
  ASSERT_TRUE(resources && resources->status == 200);
  EXPECT_TRUE(json::parse(resources->body).is_array());

  // Grouping keeps the "alerts" wrapper, but its entries become groups with a count in place of
  // events.
  auto groups =
      search(kEvents, t,
             R"({"filters":[{"id":"state","value":["DELETED"],"op":"NEQ","exact_match":"true"}],)"
             R"("groupBy":"description","page":1,"limit":1000})");
  ASSERT_TRUE(groups && groups->status == 200);
  auto g = json::parse(groups->body);
  ASSERT_FALSE(g["alerts"].empty());
  for (const auto& group : g["alerts"]) {
    EXPECT_TRUE(group["description"].is_string());
    EXPECT_TRUE(group["count"].is_number_integer());
  }

  // Valid JSON with an attribute that can't be searched; the query error reaches the client as
  // 400.
  auto bad = search(kEvents, t, R"({"filters":[{"id":"visibility","value":["x"]}]})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(SandboxServiceTest, FaultsApplyToTheNextRequestsOnly) {
  std::string t = token();
  // Faults queue up in the order of these calls, and each is used for its count of requests: two
  // 503s, then one replaced body, then one 201, then normal answers. The token is fetched
  // beforehand, and the faults touch API requests only.
  ASSERT_TRUE(sandbox_->failNextApiRequests(fault(2, 503, 0, std::nullopt)).ok());
  ASSERT_TRUE(sandbox_->failNextApiRequests(fault(1, std::nullopt, 0, "not json")).ok());
  ASSERT_TRUE(sandbox_->failNextApiRequests(fault(1, 201, 0, "{}")).ok());
  const struct {
    int status;
    const char* body;  // nullptr: a normal answer
  } want[] = {{503, nullptr}, {503, nullptr}, {200, "not json"}, {201, "{}"}, {200, nullptr}};
  for (const auto& w : want) {
    auto res = search(kEvents, t);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, w.status);
    if (w.body != nullptr) {
      EXPECT_EQ(res->body, w.body);
    } else if (w.status == 200) {
      EXPECT_TRUE(json::parse(res->body).contains("alerts"));
    }
  }
}

TEST_F(SandboxServiceTest, DelayHoldsTheAnswer) {
  std::string t = token();
  ASSERT_TRUE(sandbox_->failNextApiRequests(fault(1, std::nullopt, 300, std::nullopt)).ok());
  auto cli = apiClient();
  // Shorter than the 300 ms delay, so the client gives up while the sandbox is still holding the
  // answer.
  cli.set_read_timeout(std::chrono::milliseconds(100));
  auto res = cli.Post(kEvents, {{"Authorization", "Bearer " + t}}, kBody, "");
  EXPECT_FALSE(res);  // gave up before the answer came
  // The delay was consumed by that request.
  auto next = search(kEvents, t);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(SandboxServiceTest, RefusedTokensUntilReset) {
  // A count of -1 sets no limit, so requests with correct credentials keep getting 500 until the
  // reset below.
  ASSERT_TRUE(sandbox_->refuseTokens(500, -1).ok());
  for (int i = 0; i < 2; ++i) {
    auto cli = authClient();
    cli->set_basic_auth("sandbox-client", "sandbox-secret");
    auto res = cli->Post("/oauth2/token", "grant_type=client_credentials&audience=a",
                         "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
  }
  ASSERT_TRUE(sandbox_->reset().ok());
  EXPECT_FALSE(token().empty());
}

TEST_F(SandboxServiceTest, RecordsRequestsAndCountsConnections) {
  std::string t = token();
  {
    // Two requests on one kept-alive connection, one on another.
    auto cli = apiClient();
    // Lets the second Post reuse the first one's connection. The enclosing block then destroys
    // this client, and the search after it opens a connection of its own.
    cli.set_keep_alive(true);
    httplib::Headers h = {{"Authorization", "Bearer " + t}, {"User-Agent", "probe/1"}};
    ASSERT_TRUE(cli.Post(kEvents, h, kBody, ""));
    ASSERT_TRUE(cli.Post(kResources, h, "{}", ""));
  }
  ASSERT_TRUE(search(kEvents, t));

  auto reqs = sandbox_->requests();
  ASSERT_TRUE(reqs.ok()) << reqs.error().message();
  // Token and API requests share one list in order of arrival: one for the token plus three
  // searches. Fatal, because entries 0 and 1 are read next.
  ASSERT_EQ(reqs->size(), 4u);  // the token request first
  EXPECT_EQ((*reqs)[0].server, "auth");
  EXPECT_EQ((*reqs)[0].path, "/oauth2/token");
  const auto& first = (*reqs)[1];
  EXPECT_EQ(first.server, "api");
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, kEvents);
  EXPECT_EQ(first.body, kBody);
  // Sent as "Authorization" and looked up in lower case: header names match regardless of case.
  EXPECT_EQ(first.header("authorization"), "Bearer " + t);
  EXPECT_EQ(first.header("User-Agent"), "probe/1");
  EXPECT_EQ(first.header("REMOTE_ADDR"), std::nullopt);  // added by the HTTP library, not sent

  auto counters = sandbox_->counters();
  ASSERT_TRUE(counters.ok());
  EXPECT_EQ(counters->apiRequests, 3);
  // Three requests over two connections, because the first two shared one.
  EXPECT_EQ(counters->apiConnections, 2);
  EXPECT_EQ(counters->tokenRequests, 1);
  EXPECT_EQ(counters->tokensIssued, 1);
}

TEST_F(SandboxServiceTest, ServerEnvironmentPointsAtTheSandbox) {
  auto env = sandbox_->serverEnv("/tmp/somewhere");
  EXPECT_EQ(env["HOME"], "/tmp/somewhere");
  EXPECT_EQ(env["ZEL_AUTH_URL"], sandbox_->authUrl());
  EXPECT_EQ(env["ZEL_API_ADDRESS"], sandbox_->apiAddress());
  // The TLS settings match how the clients above connect: the token endpoint uses TLS with a
  // certificate that can't be verified, and the API uses none.
  EXPECT_EQ(env["ZEL_AUTH_TLS"], "insecure");
  EXPECT_EQ(env["ZEL_API_TLS"], "disabled");
  EXPECT_EQ(env["ZEL_PROJECT_ID"], "sandbox-project");
}

TEST(SandboxProcess, ReportsABinaryThatCannotStart) {
  // The second argument replaces the path of the binary. The error has to name that path, so that
  // a failed start shows what was tried.
  auto r = SandboxProcess::start({}, "/nonexistent/pellux-sandbox");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("/nonexistent/pellux-sandbox"), std::string::npos)
      << r.error().message();
}

TEST(SandboxProcess, ReportsASandboxThatStopsAtStartUp) {
  // A bad option makes the sandbox print its usage on stderr and exit 2 without an address line.
  auto r = SandboxProcess::start({"--no-such-option", "x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sandbox exited before announcing its addresses");
}

}  // namespace

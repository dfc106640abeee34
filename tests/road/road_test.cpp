// The built server against the sandbox: every tool, and every way a call can fail on the road.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/child.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/sandbox_process.h"

namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

std::string line(const Json& message) { return message.dump() + "\n"; }

Json call(int id, const std::string& tool, const Json& arguments = Json::object()) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", tool}, {"arguments", arguments}}}};
}

Json ping(int id) { return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}; }

std::vector<Json> answers(const std::string& out) {
  std::vector<Json> parsed;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    parsed.push_back(Json::parse(out.substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parsed;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testsupport::SandboxProcess::start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    sandbox_ = std::move(started).value();
    home_ = e2e::tempDir("road-home");
  }

  std::vector<std::string> env(const std::string& home,
                               const std::map<std::string, std::string>& overrides = {}) const {
    std::map<std::string, std::string> vars = sandbox_->serverEnv(home);
    for (const auto& [k, v] : overrides) vars[k] = v;
    // The first definition of a name wins in a child's environment: drop the base's own ones.
    std::vector<std::string> out;
    for (const std::string& entry : e2e::baseEnv()) {
      if (vars.count(entry.substr(0, entry.find('='))) == 0) out.push_back(entry);
    }
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
  }

  // Runs one server session with the given messages and returns what it wrote.
  e2e::Outcome session(const std::vector<Json>& messages, const std::string& home) {
    std::string input;
    for (const Json& m : messages) input += line(m);
    e2e::Child child({"stdio"}, env(home));
    return child.finish(input);
  }
  e2e::Outcome session(const std::vector<Json>& messages) { return session(messages, home_); }

  std::string url(const std::string& endpoint) const {
    return "http://" + sandbox_->apiAddress() + "/2023-05-01/ostrel-pellux/projects/" +
           sandbox_->projectId() + endpoint;
  }

  std::unique_ptr<testsupport::SandboxProcess> sandbox_;
  std::string home_;
};

TEST_F(RoadTest, EveryToolAnswersFromTheService) {
  const e2e::Outcome out = session({
      {{"jsonrpc", "2.0"},
       {"id", 0},
       {"method", "initialize"},
       {"params", {{"protocolVersion", "2025-03-26"}}}},
      call(1, "list_ostrel_pellux_secret_types"),
      call(2, "query_ostrel_pellux_data_sources", {{"data_source_types", "github_cloud, slack"}}),
      call(3, "query_ostrel_pellux_data_sources", {{"group_by", "type"}}),
      call(4, "query_ostrel_pellux_resources",
           {{"order_by", "critical_count"}, {"order_direction", "DESC"}, {"limit", 3}}),
      call(5, "query_ostrel_pellux_resources", {{"group_by", "visibility"}}),
      call(6, "query_ostrel_pellux_events",
           {{"severities", "critical,high"}, {"states", "ACTIVE"}, {"limit", 5}, {"page", 2}}),
      call(7, "query_ostrel_pellux_events", {{"group_by", "severity"}}),
  });
  ASSERT_TRUE(out.exited);
  EXPECT_EQ(out.status, 0) << out.err;
  const std::vector<Json> got = answers(out.out);
  ASSERT_EQ(got.size(), 8u) << out.out;
  for (std::size_t i = 1; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].dump().substr(0, 300));
    ASSERT_TRUE(got[i].contains("result"));
    const Json& content = got[i]["result"]["content"];
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0]["type"], "text");
    const Json text = Json::parse(content[0]["text"].get<std::string>());
    EXPECT_FALSE(text.empty());
  }
  const auto text = [&](std::size_t i) {
    return Json::parse(got[i]["result"]["content"][0]["text"].get<std::string>());
  };
  for (const Json& ds : text(2)) {
    EXPECT_THAT(ds["type"].get<std::string>(), ::testing::AnyOf("github_cloud", "slack"));
  }
  EXPECT_EQ(text(4).size(), 3u);
  EXPECT_EQ(text(6).size(), 5u);
  for (const Json& event : text(6)) {
    EXPECT_EQ(event["state"], "ACTIVE");
    EXPECT_THAT(event["severity"].get<std::string>(), ::testing::AnyOf("critical", "high"));
  }

  // What reached the service: one request per call, with exactly our headers and bodies.
  auto requests = sandbox_->requests();
  ASSERT_TRUE(requests.ok());
  std::vector<testsupport::RecordedRequest> api;
  for (const auto& r : *requests) {
    if (r.server == "api") api.push_back(r);
  }
  ASSERT_EQ(api.size(), 7u);
  for (const auto& r : api) {
    SCOPED_TRACE(r.path + " " + r.body);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("User-Agent"), "ostrel-pellux-mcp-server/1.0.0");
    EXPECT_THAT(r.header("Authorization").value_or(""), ::testing::StartsWith("Bearer sbx-"));
    EXPECT_FALSE(r.header("Content-Type").has_value());
    EXPECT_FALSE(r.header("Accept").has_value());
  }
  EXPECT_EQ(api[0].body,
            R"({"filters":[{"id":"state","value":["DELETED"],"op":"NEQ","exact_match":"true"}],)"
            R"("groupBy":"description","page":1,"limit":1000})");
  EXPECT_EQ(api[5].body,
            R"({"filters":[{"id":"severity","value":["critical","high"],"exact_match":"true"},)"
            R"({"id":"state","value":["ACTIVE"],"exact_match":"true"}],"page":2,"limit":5})");
  // One token for the whole session, one log line per request and no failure.
  auto counters = sandbox_->counters();
  ASSERT_TRUE(counters.ok());
  EXPECT_EQ(counters->tokensIssued, 1);
  EXPECT_EQ(count(out.err, "level=info msg=\"sending request\""), 7u);
  EXPECT_EQ(count(out.err, "level=error"), 0u);
}

TEST_F(RoadTest, EveryFailureReachesTheAssistantAndServingGoesOn) {
  const std::string events = url("/api/alerts/search");
  const std::string resources = url("/api/resources/search");
  const struct {
    std::string name;
    testsupport::ApiFault fault;
    std::string tool;
    std::string want;
  } cases[] = {
      {"404",
       {1, 404, 0, {}},
       "query_ostrel_pellux_events",
       "failed to search events: HTTP POST request to " + events + " failed with status code 404"},
      {"501",
       {1, 501, 0, {}},
       "query_ostrel_pellux_events",
       "failed to search events: HTTP POST request to " + events + " failed with status code 501"},
      {"429",
       {1, 429, 0, {}},
       "query_ostrel_pellux_events",
       "failed to search events: failed to make HTTP POST request to " + events + ": POST " +
           events + " giving up after 1 attempt(s), "},
      {"503",
       {1, 503, 0, {}},
       "query_ostrel_pellux_resources",
       "failed to search resources: failed to make HTTP POST request to " + resources + ": POST " +
           resources + " giving up after 1 attempt(s), "},
      {"not json",
       {1, {}, 0, std::string("<html>oops</html>")},
       "query_ostrel_pellux_events",
       "failed to search events: failed to json unmarshal HTTP response: "},
      {"object for a list",
       {1, {}, 0, std::string(R"({"uri":"x"})")},
       "query_ostrel_pellux_resources",
       "failed to search resources: failed to json unmarshal HTTP response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sandbox_->failNextApiRequests(c.fault).ok());
    const e2e::Outcome out = session({call(1, c.tool), ping(2)});
    EXPECT_EQ(out.status, 0) << out.err;
    const std::vector<Json> got = answers(out.out);
    ASSERT_EQ(got.size(), 2u) << out.out;
    EXPECT_EQ(got[0]["error"]["code"], -32603);
    EXPECT_THAT(got[0]["error"]["message"].get<std::string>(), ::testing::StartsWith(c.want));
    EXPECT_EQ(got[1]["result"], Json::object());
    EXPECT_EQ(count(out.err, "level=error"), 1u) << out.err;
  }
}

TEST_F(RoadTest, RefusedConnection) {
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::closedPort());

  e2e::Child child({"stdio"}, env(home_, {{"ZEL_API_ADDRESS", address}}));
  const e2e::Outcome out =
      child.finish(line(call(1, "query_ostrel_pellux_data_sources")) + line(ping(2)));
  const std::vector<Json> got = answers(out.out);
  ASSERT_EQ(got.size(), 2u) << out.out << out.err;
  const std::string target =
      "http://" + address +
      "/2023-05-01/ostrel-pellux/projects/sandbox-project/api/data-sources/search";
  EXPECT_EQ(got[0]["error"]["code"], -32603);
  EXPECT_THAT(
      got[0]["error"]["message"].get<std::string>(),
      ::testing::StartsWith("failed to search data sources: failed to make HTTP POST request "
                            "to " +
                            target + ": POST " + target + " giving up after 1 attempt(s): "));
  EXPECT_EQ(got[1]["result"], Json::object());
  EXPECT_EQ(count(out.err, "level=error"), 1u);
  EXPECT_EQ(count(out.err, "[ERR] POST " + target + " request failed: "), 1u) << out.err;
}

TEST_F(RoadTest, RefusedTokenSendsNothingToTheService) {
  ASSERT_TRUE(sandbox_->refuseTokens(401).ok());
  const e2e::Outcome out = session({call(1, "list_ostrel_pellux_secret_types"), ping(2)});
  const std::vector<Json> got = answers(out.out);
  ASSERT_EQ(got.size(), 2u) << out.out << out.err;
  const std::string message = got[0]["error"]["message"];
  EXPECT_THAT(message, ::testing::StartsWith(
                           "failed to fetch secret types: failed to get OAuth token: failed to get "
                           "new token: "));
  EXPECT_THAT(message, HasSubstr("401"));
  EXPECT_THAT(message, ::testing::Not(HasSubstr(sandbox_->clientSecret())));
  EXPECT_EQ(got[1]["result"], Json::object());
  EXPECT_EQ(count(out.err, "sending request"), 0u);
  EXPECT_EQ(count(out.err, "level=error"), 1u);
  auto counters = sandbox_->counters();
  ASSERT_TRUE(counters.ok());
  EXPECT_EQ(counters->apiRequests, 0);
}

TEST_F(RoadTest, RefusalThatEchoesTheSecretShowsItNowhere) {
  // A quote, a backslash, a blank, "%", "+", "/" and a non-ASCII letter.
  const std::string secret = "s\"e\\c r%e+t/\xc3\xa9x";
  const std::vector<std::string> echoes = {
      secret,
      "s\\\"e\\\\c r%e+t/\xc3\xa9x",
      "s\\\"e\\\\c r%e+t\\/\\u00e9x",
      "s\\u0022e\\u005Cc r%e+t/\\u00E9x",
      "s%22e%5Cc+r%25e%2Bt%2F%C3%A9x",
      "s%22e%5cc%20r%25e%2bt%2f%c3%a9x",
      // The Basic value: base64 of "sandbox-client:" and the form-encoded secret.
      "c2FuZGJveC1jbGllbnQ6cyUyMmUlNUNjK3IlMjVlJTJCdCUyRiVDMyVBOXg=",
  };
  std::string body = R"({"error":"invalid_client","received":[)";
  for (std::size_t i = 0; i < echoes.size(); ++i) {
    body += (i > 0 ? ",\"" : "\"") + echoes[i] + "\"";
  }
  body += "]}";
  ASSERT_TRUE(
      sandbox_->control("POST", "token-fault", {{"count", -1}, {"status", 401}, {"body", body}})
          .ok());
  for (const bool logFile : {false, true}) {
    SCOPED_TRACE(logFile ? "log file" : "standard error");
    const std::string logPath = home_ + "/server.log";
    std::vector<std::string> args = {"stdio"};
    if (logFile) args.insert(args.end(), {"--log-file", logPath});
    e2e::Child child(args, env(home_, {{"ZEL_CLIENT_SECRET", secret}}));
    const e2e::Outcome out =
        child.finish(line(call(1, "list_ostrel_pellux_secret_types")) + line(ping(2)));
    const std::vector<Json> got = answers(out.out);
    ASSERT_EQ(got.size(), 2u) << out.out << out.err;
    const std::string message = got[0]["error"]["message"];
    EXPECT_THAT(message, HasSubstr("401"));
    EXPECT_EQ(count(message, "[redacted]"), echoes.size()) << message;
    const std::string log = logFile ? testsupport::readFile(logPath).value_or("") : out.err;
    EXPECT_EQ(count(log, "level=error"), 1u) << log;
    for (const std::string& echo : echoes) {
      SCOPED_TRACE(echo);
      for (const std::string* shown : {&message, &out.out, &out.err, &log}) {
        EXPECT_THAT(*shown, ::testing::Not(HasSubstr(echo)));
      }
    }
  }
}

TEST_F(RoadTest, TwoProcessesShareOneCachedToken) {
  const e2e::Outcome first = session({call(1, "list_ostrel_pellux_secret_types")});
  const e2e::Outcome second = session({call(1, "list_ostrel_pellux_secret_types")});
  for (const e2e::Outcome* out : {&first, &second}) {
    const std::vector<Json> got = answers(out->out);
    ASSERT_EQ(got.size(), 1u) << out->err;
    EXPECT_TRUE(got[0].contains("result")) << got[0].dump();
  }
  auto counters = sandbox_->counters();
  ASSERT_TRUE(counters.ok());
  EXPECT_EQ(counters->tokenRequests, 1);
  EXPECT_EQ(counters->apiRequests, 2);
}

// One list_ostrel_pellux_secret_types call per entry of `metas`, with the entry's members in its
// "_meta": in the handshake era after "initialize", or in the per-request era.
std::vector<Json> secretTypeCalls(bool modern, const std::vector<Json>& metas) {
  std::vector<Json> out;
  if (!modern) {
    out.push_back({{"jsonrpc", "2.0"},
                   {"id", 0},
                   {"method", "initialize"},
                   {"params", {{"protocolVersion", "2025-03-26"}}}});
  }
  for (std::size_t i = 0; i < metas.size(); ++i) {
    Json request = call(static_cast<int>(i) + 1, "list_ostrel_pellux_secret_types");
    if (modern) {
      request["params"]["_meta"] = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                                    {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
    }
    for (const auto& [key, value] : metas[i].items()) request["params"]["_meta"][key] = value;
    out.push_back(std::move(request));
  }
  return out;
}

// A caller's W3C trace context in "_meta", on both protocol eras. A valid "traceparent" is
// continued on the service request under a new span (with "tracestate" when it is sound), and
// the log file names the trace; anything else leaves the requests as they are without it. The
// answers are the same bytes either way, and the token request never carries it.
TEST_F(RoadTest, TraceContextReachesOnlyTheServiceRequests) {
  const std::string traceId = "0af7651916cd43dd8448eb211c80319c";
  const std::string parentId = "b7ad6b7169203331";
  const std::string valid = "00-" + traceId + "-" + parentId + "-01";
  const std::string state = "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7";
  // 513 bytes of well-formed members: one past the bound.
  const std::string longState = "k=" + std::string(256, 'v') + ",j=" + std::string(252, 'w');
  const struct {
    const char* name;
    Json meta;                         // "_meta" members beside the era's own
    std::optional<std::string> flags;  // passed on: the flags expected
    std::optional<std::string> traceState;
  } cases[] = {
      {"valid", {{"traceparent", valid}}, "01", {}},
      {"not sampled", {{"traceparent", "00-" + traceId + "-" + parentId + "-00"}}, "00", {}},
      {"with tracestate", {{"traceparent", valid}, {"tracestate", state}}, "01", state},
      {"over-long tracestate", {{"traceparent", valid}, {"tracestate", longState}}, "01", {}},
      {"tracestate not a string", {{"traceparent", valid}, {"tracestate", {{"a", 1}}}}, "01", {}},
      {"later version with more fields",
       {{"traceparent", "01-" + traceId + "-" + parentId + "-01-future"}},
       "01",
       {}},
      {"upper-case hex",
       {{"traceparent", "00-0AF7651916CD43DD8448EB211C80319C-" + parentId + "-01"}},
       {},
       {}},
      {"all-zero trace id",
       {{"traceparent", "00-" + std::string(32, '0') + "-" + parentId + "-01"}},
       {},
       {}},
      {"all-zero parent id",
       {{"traceparent", "00-" + traceId + "-" + std::string(16, '0') + "-01"}},
       {},
       {}},
      {"version ff", {{"traceparent", "ff-" + traceId + "-" + parentId + "-01"}}, {}, {}},
      {"version 00 with more fields", {{"traceparent", valid + "-01"}}, {}, {}},
      {"too long", {{"traceparent", valid + "0"}}, {}, {}},
      {"too short", {{"traceparent", valid.substr(1)}}, {}, {}},
      {"not a string", {{"traceparent", 1}}, {}, {}},
      {"tracestate alone", {{"tracestate", state}}, {}, {}},
  };
  std::vector<Json> metas;
  for (const auto& c : cases) metas.push_back(c.meta);
  for (const bool modern : {false, true}) {
    SCOPED_TRACE(modern ? "per-request era" : "handshake era");
    // Each session signs in afresh, so that its first call asks for a token.
    const e2e::Outcome plain =
        session(secretTypeCalls(modern, std::vector<Json>(metas.size())), e2e::tempDir("plain"));
    ASSERT_TRUE(sandbox_->reset().ok());
    const std::string home = e2e::tempDir("traced");
    e2e::Child child({"stdio", "--log-file", home + "/server.log"}, env(home));
    std::string input;
    for (const Json& m : secretTypeCalls(modern, metas)) input += line(m);
    const e2e::Outcome out = child.finish(input);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, plain.out);
    EXPECT_EQ(answers(out.out).size(), metas.size() + (modern ? 0 : 1)) << out.out;
    EXPECT_THAT(out.err, ::testing::Not(HasSubstr(traceId)));

    auto requests = sandbox_->requests();
    ASSERT_TRUE(requests.ok());
    std::vector<testsupport::RecordedRequest> api;
    for (const auto& r : *requests) {
      if (r.server == "api") {
        api.push_back(r);
        continue;
      }
      EXPECT_FALSE(r.header("traceparent").has_value());
      EXPECT_FALSE(r.header("tracestate").has_value());
      EXPECT_THAT(r.body, ::testing::Not(HasSubstr(traceId)));
    }
    EXPECT_EQ(requests->size() - api.size(), 1u);
    ASSERT_EQ(api.size(), std::size(cases));
    const std::string log = testsupport::readFile(home + "/server.log").value_or("");
    std::size_t continued = 0;
    for (std::size_t i = 0; i < api.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      const std::string traceParent = api[i].header("traceparent").value_or("");
      EXPECT_EQ(api[i].header("tracestate"), cases[i].traceState);
      if (!cases[i].flags) {
        EXPECT_EQ(traceParent, "");
        continue;
      }
      ++continued;
      EXPECT_THAT(traceParent,
                  ::testing::MatchesRegex("00-" + traceId + "-[0-9a-f]{16}-" + *cases[i].flags));
      const std::string span = traceParent.substr(36, 16);
      EXPECT_NE(span, parentId);
      EXPECT_NE(span, std::string(16, '0'));
      EXPECT_EQ(count(log, "level=debug msg=\"continuing trace\" parent_id=" + parentId +
                               " span_id=" + span + " trace_id=" + traceId + "\n"),
                1u)
          << log;
    }
    EXPECT_EQ(count(log, "msg=\"continuing trace\""), continued) << log;
    EXPECT_EQ(count(log, "level=info msg=\"sending request\""), std::size(cases)) << log;
    ASSERT_TRUE(sandbox_->reset().ok());
  }
}

}  // namespace

// The step that the tools wait for before their first call.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "mcp/server.h"
#include "serve/wiring.h"
#include "tools/fake_client.h"

namespace {

using mcp::Json;

TEST(WiringTest, ToolsWaitForTheStepBeforeTheirFirstCall) {
  tools::FakeClient client;
  base::Logger logger(2, base::Level::kError);
  mcp::Server server("s", "1");
  int steps = 0;
  serve::initTools(server, client, logger, [&steps]() -> base::Status {
    ++steps;
    if (steps == 1) return base::Error("failed to confine the server: no");
    return base::okStatus();
  });
  const auto call = [&](int id, const std::string& tool) {
    const std::optional<std::string> out = server.handleMessage(
        base::Context(), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                             R"(,"method":"tools/call","params":{"name":")" + tool + R"("}})");
    return out ? Json::parse(*out) : Json();
  };

  // Listing the tools does not need the step.
  server.handleMessage(base::Context(), R"({"jsonrpc":"2.0","id":0,"method":"tools/list"})");
  EXPECT_EQ(steps, 0);
  // A failed step fails the call, and no handler runs.
  const Json refused = call(1, "list_ostrel_pellux_secret_types");
  EXPECT_EQ(refused["error"]["code"], -32603);
  EXPECT_EQ(refused["error"]["message"], "failed to confine the server: no");
  EXPECT_TRUE(client.calls.empty());
  // It is tried again at the next call, of any tool, and once it has succeeded never again.
  EXPECT_TRUE(call(2, "query_ostrel_pellux_events").contains("result"));
  EXPECT_TRUE(call(3, "list_ostrel_pellux_secret_types").contains("result"));
  EXPECT_EQ(steps, 2);
  ASSERT_EQ(client.calls.size(), 2u);
  EXPECT_EQ(client.calls[0].operation, "SearchEvents");
}

}  // namespace

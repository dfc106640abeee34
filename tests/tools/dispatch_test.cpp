// The four tools as the peer sees them through the real message dispatch.
#include <algorithm>

#include <gtest/gtest.h>

#include "base/log.h"
#include "mcp/server.h"
#include "tools/fake_client.h"
#include "tools/tools.h"

namespace tools {
namespace {

using mcp::Json;

// Holds one server with the four tools registered, so a test exercises message parsing, tool
// lookup and the handler together while the fake client records the calls and supplies the
// answers.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : server_("ostrel-pellux-mcp-server", "1.0.0", {mcp::withToolCapabilities(true)}) {
    // Registered in the wiring's order, which is not the listing order.
    server_.AddTool(QueryDataSources(client, logger_));
    server_.AddTool(QueryResources(client, logger_));
    server_.AddTool(QueryEvents(client, logger_));
    server_.AddTool(ListSecretTypes(client, logger_));
  }

  // Returns a value, so it cannot use the ASSERT macros, which return void. A missing reply is
  // recorded as a failure and yields a null Json instead.
  Json answer(const std::string& line) {
    std::optional<std::string> out = server_.handleMessage(base::Context(), line);
    if (!out) {
      ADD_FAILURE() << "no answer to " << line;
      return Json();
    }
    // One request line must produce a reply without any line break inside it.
    EXPECT_EQ(out->find('\n'), std::string::npos);
    return Json::parse(*out);
  }

  FakeClient client;

 private:
  base::Logger logger_{2, base::Level::kError};
  // Declared after the client and the logger, so it is destroyed before them; its registered tools
  // were built from both.
  mcp::Server server_;
};

// Sorted so that member sets compare regardless of order; the expected lists must therefore be
// written alphabetically.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DispatchTest, ToolsListShowsTheFourToolsInNameOrderWithExactlyTheirMembers) {
  const Json tools = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"];
  ASSERT_TRUE(tools.is_array());
  const struct {
    std::string name;
    std::vector<std::string> annotations;
    std::size_t properties;
  } want[] = {
      {"list_ostrel_pellux_secret_types", {"readOnlyHint", "title"}, 0},
      {"query_ostrel_pellux_data_sources", {"openWorldHint", "readOnlyHint", "title"}, 5},
      {"query_ostrel_pellux_events", {"readOnlyHint", "title"}, 15},
      {"query_ostrel_pellux_resources", {"readOnlyHint", "title"}, 8},
  };
  // Must stop the test on a mismatch, because the loop below runs to tools.size() and would index
  // past the end of want.
  ASSERT_EQ(tools.size(), std::size(want));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const Json& tool = tools[i];
    EXPECT_EQ(tool["name"], want[i].name);
    EXPECT_EQ(keys(tool),
              (std::vector<std::string>{"annotations", "description", "inputSchema", "name"}));
    EXPECT_EQ(keys(tool["annotations"]), want[i].annotations);
    EXPECT_EQ(tool["annotations"]["readOnlyHint"], true);
    // Whether the hint is present at all is already settled by the key comparison above; this only
    // checks its value.
    if (tool["annotations"].contains("openWorldHint")) {
      EXPECT_EQ(tool["annotations"]["openWorldHint"], true);
    }
    EXPECT_EQ(keys(tool["inputSchema"]), (std::vector<std::string>{"properties", "type"}));
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_EQ(tool["inputSchema"]["properties"].size(), want[i].properties);
  }
}

TEST_F(DispatchTest, CallsAnswerWithTheResultTextOrTheFailureText) {
  // "arguments" left out: every parameter absent.
  Json ok = answer(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"query_ostrel_pellux_events"}})");
  EXPECT_EQ(ok["result"], Json::parse(R"({"content":[{"type":"text","text":"null"}]})"));
  ASSERT_EQ(client.calls.size(), 1u);
  // With no arguments given, the handler falls back to page 1 and a limit of 10.
  EXPECT_EQ(client.calls[0].pagination, (models::PaginationParams{1, 10}));

  models::DataSource source;
  source.ConnectionURL = "https://h/?a&b";
  client.dataSourcesAnswer = std::optional<std::vector<models::DataSource>>({source});
  Json listed = answer(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"query_ostrel_pellux_data_sources","arguments":{}}})");
  EXPECT_EQ(listed["result"]["content"][0]["text"],
            R"([{"name":"","type":"","connection_url":"https://h/?a\u0026b","detector_type":"",)"
            R"("is_monitored":false,"completed_setup":false,"created":"","last_updated":""}])");

  Json failed = answer(
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"query_ostrel_pellux_events","arguments":{"is_managed_secret":"yes"}}})");
  // JSON-RPC's internal error code; the failure is a protocol error, not a result with content.
  EXPECT_EQ(failed["error"]["code"], -32603);
  EXPECT_EQ(failed["error"]["message"],
            "failed to get is_managed_secret argument: parameter is_managed_secret is not of type "
            "bool, is string");
  EXPECT_FALSE(failed.contains("result"));
  // Still the two earlier calls: the wrongly typed argument was refused before the client was
  // reached.
  EXPECT_EQ(client.calls.size(), 2u);
}

}  // namespace
}  // namespace tools

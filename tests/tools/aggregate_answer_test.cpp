// The aggregation tools over the real service client, whose transport answers with fixed bytes:
// an aggregation's answer reaches the assistant compacted, with its numbers as the service wrote
// them, however far beyond a double they go.
#include <fcntl.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "client/pellux_client.h"
#include "support/fakes.h"
#include "tools/tools.h"

namespace tools {
namespace {

class AggregateAnswerTest : public ::testing::Test {
 protected:
  AggregateAnswerTest()
      : transport_(std::make_shared<testsupport::FixedAnswerTransport>()),
        logger_(::open("/dev/null", O_WRONLY | O_CLOEXEC), base::Level::kInfo) {
    auto http = std::make_unique<retryhttp::Client>();
    http->HTTPClient = transport_;
    http->RetryMax = 0;
    http->Logger = std::monostate{};
    client_ = std::make_unique<client::PelluxClientImpl>(
        std::make_shared<testsupport::FixedTokenSource>(), std::move(http),
        client::makeBaseURL(false, "127.0.0.1:9", "p"), "test", logger_);
  }

  base::Result<mcp::CallToolResult> call(const mcp::ServerTool& tool, std::string body) {
    transport_->body = std::move(body);
    mcp::CallToolRequest request;
    request.name = tool.tool.name;
    request.arguments = mcp::Json::parse(R"({"group_by":"severity"})");
    return tool.handler(base::Context(), request);
  }

  std::shared_ptr<testsupport::FixedAnswerTransport> transport_;
  base::Logger logger_;
  std::unique_ptr<client::PelluxClientImpl> client_;
};

TEST_F(AggregateAnswerTest, NumbersBeyondADoubleArePassedThroughCompacted) {
  const std::string answer =
      "{ \"alerts\" : [ { \"severity\" : \"high\", \"count\" : 8E888888777778888777777777777777776 "
      "},\n  { \"severity\" : \"<low>\", \"count\" : -1.0e-99999 , \"total\": "
      "123456789012345678901234567890 } ] }\n";
  const std::string compacted =
      R"({"alerts":[{"severity":"high","count":8E888888777778888777777777777777776},)"
      R"({"severity":"\u003clow\u003e","count":-1.0e-99999,)"
      R"("total":123456789012345678901234567890}]})";
  for (const mcp::ServerTool& tool :
       {QueryEvents(*client_, logger_), QueryResources(*client_, logger_),
        QueryDataSources(*client_, logger_)}) {
    SCOPED_TRACE(tool.tool.name);
    const base::Result<mcp::CallToolResult> result = call(tool, answer);
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_EQ(result->content.size(), 1u);
    EXPECT_EQ(result->content[0].text, compacted);

    // The same answer cut short is no JSON, and the call fails with the grammar's words.
    const base::Result<mcp::CallToolResult> cut = call(tool, answer.substr(0, 60));
    ASSERT_FALSE(cut.ok());
    EXPECT_NE(cut.error().message().find(
                  "failed to json unmarshal HTTP response: unexpected end of JSON input"),
              std::string::npos)
        << cut.error().message();
  }
}

}  // namespace
}  // namespace tools

/*
 * Feeds text through the bridge between the MCP error log and the logger, and compares the
 * captured info entries line by line. The fixture holds a manual clock and a log capture built on
 * it, and each bridge test writes first and then reads the entries back. A last test needs no
 * fixture: it sends one initialize request and compares the whole answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/time.h"
#include "mcp/server.h"
#include "serve/stdio_server.h"
#include "support/log_capture.h"

namespace {

class BridgeTest : public ::testing::Test {
 protected:
  // What follows "level=info " in each entry.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const std::string& line : log_.lines()) {
      const std::size_t at = line.find(" level=info ");
      EXPECT_NE(at, std::string::npos) << line;
      // The 12 is the length of " level=info " with both its spaces, so the entry starts at
      // "msg=".
      out.push_back(line.substr(at + 12));
    }
    return out;
  }

  // Declared before log_, which takes a reference to it while being constructed.
  base::ManualClock clock_{base::SystemTime(std::chrono::seconds(1700000000))};
  testsupport::LogCapture log_{base::Level::kInfo, clock_};
};

TEST_F(BridgeTest, LinesBecomeInfoEntries) {
  const mcp::ErrorLog log = serve::stdioErrorLogBridge(log_.logger());
  log("Error reading input: read /dev/stdin: input/output error");
  log("Error handling message: x\r\n");
  log("two\nlines\n");
  // The prefix goes once before each call's text, so "lines" has none. The trailing "\r\n" is
  // dropped, and an entry is quoted where it contains spaces.
  EXPECT_EQ(entries(), (std::vector<std::string>{
                           "msg=\"stdioserverError reading input: read /dev/stdin: input/output "
                           "error\"",
                           "msg=\"stdioserverError handling message: x\"",
                           "msg=stdioservertwo",
                           "msg=lines",
                       }));
}

TEST_F(BridgeTest, LongLinesAreSplit) {
  const mcp::ErrorLog log = serve::stdioErrorLogBridge(log_.logger());
  // With the prefix, 2 * 65536 + 5 bytes of message.
  log(std::string(2 * serve::kMaxBridgedEntry + 5 - 11, 'a') + "\n");
  const std::vector<std::string> got = entries();
  ASSERT_EQ(got.size(), 3u);
  // The 11 characters of "stdioserver" count towards the limit, so the first piece has room for 11
  // fewer letters.
  EXPECT_EQ(got[0], "msg=stdioserver" + std::string(serve::kMaxBridgedEntry - 11, 'a'));
  EXPECT_EQ(got[1], "msg=" + std::string(serve::kMaxBridgedEntry, 'a'));
  EXPECT_EQ(got[2], "msg=aaaaa");
}

TEST(NewServerTest, IdentityAndCapabilities) {
  const std::unique_ptr<mcp::Server> s = serve::newServer("1.2.3");
  const std::optional<std::string> answer = s->handleMessage(
      base::Context(),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  ASSERT_TRUE(answer.has_value());
  // Both sides are parsed, so key order and white space do not matter.
  EXPECT_EQ(mcp::Json::parse(*answer), mcp::Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{
      "protocolVersion":"2024-11-05",
      "capabilities":{"resources":{"subscribe":true,"listChanged":true},"tools":{"listChanged":true}},
      "serverInfo":{"name":"ostrel-pellux-mcp-server","version":"1.2.3"}}})"));
}

}  // namespace

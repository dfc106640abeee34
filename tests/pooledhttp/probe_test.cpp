// How far a probe gets: the stage it stopped at, told apart by what stood before it.
#include "pooledhttp/probe.h"

#include <gtest/gtest.h>

#include <string>

#include "support/ports.h"

namespace {

using Stage = pooledhttp::ProbeResult::Stage;

TEST(ProbeTest, TellsAnUnansweredHandshakeFromNoConnection) {
  const testsupport::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string silentAddress = "127.0.0.1:" + std::to_string(silent.port());
  const std::string closedAddress = "127.0.0.1:" + std::to_string(testsupport::closedPort());
  const struct {
    std::string url;
    Stage stage;
    bool connected;  // a connect time and the address are known
  } cases[] = {
      // The connection stands and the time runs out in the handshake.
      {"https://" + silentAddress, Stage::kTLSUnanswered, true},
      // Without TLS there is nothing after the connection to wait for.
      {"http://" + silentAddress, Stage::kDone, true},
      {"https://" + closedAddress, Stage::kConnect, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    pooledhttp::ProbeRequest request;
    request.url = c.url;
    request.timeoutMs = 300;
    const base::Result<pooledhttp::ProbeResult> probed = pooledhttp::probe(request);
    ASSERT_TRUE(probed.ok()) << probed.error().message();
    const pooledhttp::ProbeResult& r = *probed;
    EXPECT_EQ(r.failedAt, c.stage) << r.error;
    EXPECT_EQ(r.error.empty(), c.stage == Stage::kDone) << r.error;
    if (c.connected) {
      EXPECT_GT(r.connectMs, 0) << r.error;
      EXPECT_EQ(r.address, silentAddress);
    }
  }
}

}  // namespace

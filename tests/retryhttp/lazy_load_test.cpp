#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "retryhttp/client.h"

namespace retryhttp {
namespace {

bool libcurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libcurl") != std::string::npos) return true;
  }
  return false;
}

// Run in a fresh process (the threadsafe death-test style executes the test binary again), so
// that no earlier test has loaded libcurl already.
TEST(LazyLoadTest, LibcurlIsLoadedAtTheFirstRequestOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (libcurlMapped()) std::exit(1);
        std::unique_ptr<Client> client = NewClient();
        client->Logger = std::monostate();
        client->RetryMax = 0;
        base::Result<std::unique_ptr<Request>> req =
            NewRequest("POST", "http://127.0.0.1:1/x", std::string("{}"));
        if (!req.ok() || libcurlMapped()) std::exit(2);
        base::Result<std::unique_ptr<pooledhttp::Response>> resp = client->Do(**req);
        std::exit(!resp.ok() && libcurlMapped() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace retryhttp

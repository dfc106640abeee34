// Several processes of ours calling Token at once against one provider and one cache file. The
// children are fresh processes (fork and exec of this test binary), since a process that forks
// while other threads run may inherit a held allocator lock.
#include "config/contention.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/provider.h"
#include "config/zel_config.h"
#include "oauth2/clientcredentials.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "tokencache/cache.h"

namespace config {
namespace {

using config_test::Provider;
using testsupport::readFile;
using testsupport::TempDir;

base::Result<std::shared_ptr<ZELConfig>> childConfig(const std::string& home,
                                                     const std::string& url, const std::string& id,
                                                     base::PlainLogger& log) {
  return NewZELConfig({WithEnvironment(base::mapEnv({{"HOME", home}})),
                       WithAuth(url, pooledhttp::TLSConfig{true}), WithClientCredentials(id, "s"),
                       WithoutBrowserLogin(), WithDiagnosticLog(log)});
}

TEST(Contention, ManyProcessesShareTheCacheFile) {
  constexpr int kChildren = 4;
  constexpr int kRounds = 25;
  TempDir home;
  Provider provider;
  const std::string cacheFile = home.path() + "/.config/zel/creds-cache.json";

  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    // Everything the child needs is prepared before fork: after it, only exec.
    std::vector<std::string> args{"/proc/self/exe",  config_test::kContentionChildFlag,
                                  home.path(),       provider.url(),
                                  std::to_string(i), std::to_string(kRounds)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    children.push_back(pid);
  }

  // Read the file the whole time the children write it.
  int reads = 0;
  int unreadable = 0;
  std::vector<int> statuses;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (statuses.size() < children.size()) {
    const std::string text = readFile(cacheFile).value_or("");
    if (!text.empty()) {
      ++reads;
      if (tokencache::decodeCache(text).failure) ++unreadable;
    }
    int status = 0;
    if (::waitpid(-1, &status, WNOHANG) > 0) statuses.push_back(status);
    if (std::chrono::steady_clock::now() > deadline) {
      for (const pid_t pid : children) ::kill(pid, SIGKILL);
      FAIL() << "the children did not finish";
    }
    std::this_thread::yield();
  }
  for (const int status : statuses) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
  EXPECT_GT(reads, 0);
  EXPECT_EQ(unreadable, 0);

  // No entry was lost.
  tokencache::DecodeResult final = tokencache::readCache(cacheFile);
  ASSERT_FALSE(final.failure.has_value());
  EXPECT_EQ(final.cache.ServicePrincipals.size(), static_cast<std::size_t>(kChildren + 1));

  // A process may ask at most once per token lifetime; with the file lock, the first asker's
  // token serves every process, so each principal was asked for exactly once.
  const std::map<std::string, int> issued = provider.issued();
  EXPECT_EQ(issued.size(), static_cast<std::size_t>(kChildren + 1));
  for (const auto& [who, count] : issued) {
    SCOPED_TRACE(who);
    EXPECT_EQ(count, 1);
  }
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_EQ(readFile(home.path() + "/child-" + std::to_string(i) + ".log"), "") << "child " << i;
  }
}

}  // namespace
}  // namespace config

namespace config_test {

int runContentionChild(int argc, char** argv) {
  if (argc != 6) return 64;
  const std::string home = argv[2];
  const std::string url = argv[3];
  const std::string index = argv[4];
  const int rounds = std::stoi(argv[5]);
  testsupport::LogCapture log(home + "/child-" + index + ".log");
  // The shared principal and one of the child's own, in turns.
  auto shared = config::childConfig(home, url, "shared", log.plain());
  auto own = config::childConfig(home, url, "child-" + index, log.plain());
  if (!shared.ok() || !own.ok()) return 2;
  for (int r = 0; r < rounds; ++r) {
    if (!shared.value()->Token().ok() || !own.value()->Token().ok()) return 3;
  }
  return 0;
}

}  // namespace config_test

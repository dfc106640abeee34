// The server's self-confinement, in a child process that runs the real steps of both threads and
// then a whole tool call against the sandbox.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "base/landlock.h"
#include "base/log.h"
#include "e2e/child.h"
#include "serve/confine.h"
#include "serve/stdio_server.h"
#include "serve/wiring.h"
#include "support/sandbox_process.h"

namespace {

using Json = nlohmann::json;

// Runs `body` in a forked child and returns what it wrote to the given descriptor, as one text.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string report = body();
    (void)base::writeAll(fds[1], report);
    ::_exit(0);  // no exit handlers of the parent's test run in the child
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "\nchild did not exit cleanly";
  return out;
}

// "ok" or the errno text of creating a file at `path`.
std::string createFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "ok";
}

// "ran" or the errno text of executing /bin/true.
std::string runProgram() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ::_exit(100 + errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "ran";
  return WIFEXITED(status) ? std::strerror(WEXITSTATUS(status) - 100) : "killed";
}

class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testsupport::SandboxProcess::start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    sandbox_ = std::move(started).value();
  }

  // In a child, the server's arrangement: the tools wired with the tool thread's step before
  // their first call, a loop thread started, the main thread's step, then on the loop thread a
  // discovery request and a whole tool call. Each thread then probes what it may do. The report
  // is one JSON object with a member per thread. With `linkedTo`, the cache file is a link to
  // that path below the home directory, which does not exist yet (its folder does).
  Json probe(const std::string& noConfine, const std::string& linkedTo = "") {
    const std::string home = e2e::tempDir("confine-home");
    const std::string elsewhere = e2e::tempDir("confine-elsewhere");
    const std::string cacheDir = home + "/.config/zel";
    if (!linkedTo.empty()) {
      std::filesystem::create_directories(
          std::filesystem::path(home + "/" + linkedTo).parent_path());
      std::filesystem::create_directories(cacheDir);
      std::filesystem::create_symlink(home + "/" + linkedTo, cacheDir + "/creds-cache.json");
    }
    const std::string report = inChild([&] {
      for (const auto& [name, value] : sandbox_->serverEnv(home))
        ::setenv(name.c_str(), value.c_str(), 1);
      ::setenv(base::kNoConfineVariable, noConfine.c_str(), 1);
      const base::EnvLookup env = base::processEnv();
      base::Logger logger(2, base::Level::kError);
      std::unique_ptr<mcp::Server> mcp = serve::newServer("1.0.0");
      auto client = serve::initWiring(*mcp, logger, sandbox_->projectId(), sandbox_->clientId(),
                                      sandbox_->clientSecret(),
                                      [env] { return serve::confineToolThread(env); });
      if (!client.ok()) return Json{{"failure", client.error().message()}}.dump();

      Json loopReport;
      std::promise<void> mainConfined;
      std::thread loop([&, confined = mainConfined.get_future()] {
        confined.wait();
        const std::optional<std::string> discovered = mcp->handleMessage(
            base::Context(),
            R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":{)"
            R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
            R"("io.modelcontextprotocol/clientCapabilities":{}}}})");
        loopReport["discovered"] = discovered ? Json::parse(*discovered).contains("result") : false;
        loopReport["cacheDirAfterDiscovery"] = ::access(cacheDir.c_str(), F_OK) == 0;
        loopReport["noNewPrivsBeforeCall"] = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
        const std::optional<std::string> answer = mcp->handleMessage(
            base::Context(),
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_ostrel_pellux_secret_types","arguments":{}}})");
        loopReport["answer"] = answer ? Json::parse(*answer) : Json();
        struct stat st {};
        loopReport["cacheWritten"] = ::stat((cacheDir + "/creds-cache.json").c_str(), &st) == 0;
        Json names = Json::array();
        for (const auto& e : std::filesystem::directory_iterator(cacheDir)) {
          names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        loopReport["cacheDirNames"] = names;
        loopReport["noNewPrivs"] = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
        loopReport["elsewhere"] = createFile(elsewhere + "/loop.txt");
        loopReport["home"] = createFile(home + "/loop.txt");
        loopReport["cacheDir"] = createFile(cacheDir + "/loop.txt");
        loopReport["exec"] = runProgram();
      });
      const base::Status mainStep = serve::confineMainThread(logger, env);
      mainConfined.set_value();
      loop.join();
      if (!mainStep.ok()) return Json{{"failure", mainStep.error().message()}}.dump();
      Json out;
      out["loop"] = loopReport;
      out["main"]["noNewPrivs"] = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
      out["main"]["elsewhere"] = createFile(elsewhere + "/main.txt");
      out["main"]["cacheDir"] = createFile(cacheDir + "/main.txt");
      out["main"]["exec"] = runProgram();
      return out.dump();
    });
    const Json parsed = Json::parse(report, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << report;
    EXPECT_FALSE(parsed.contains("failure")) << report;
    return parsed;
  }

  std::unique_ptr<testsupport::SandboxProcess> sandbox_;
};

TEST_F(ConfineTest, TheLoopThreadConfinesItselfAtTheFirstToolCallAndTheMainThreadAtStartUp) {
  if (base::landlockAbi() == 0) GTEST_SKIP() << "skipped: this kernel offers no Landlock";
  const Json got = probe("");
  SCOPED_TRACE(got.dump());
  const Json& loop = got["loop"];
  // Discovery alone changes nothing: no directory, no confinement yet.
  EXPECT_EQ(loop["discovered"], true);
  EXPECT_EQ(loop["cacheDirAfterDiscovery"], false);
  EXPECT_EQ(loop["noNewPrivsBeforeCall"], 0);
  // The whole road: token from the provider, cache written, libcurl loaded, answer read.
  ASSERT_TRUE(loop["answer"].contains("result"));
  EXPECT_NE(
      loop["answer"]["result"]["content"][0]["text"].get<std::string>().find("aws_access_key"),
      std::string::npos);
  EXPECT_EQ(loop["cacheWritten"], true);
  EXPECT_EQ(loop["cacheDirNames"], Json::array({"creds-cache.json", "creds-cache.json.lock"}));
  // After the call, only the token cache is writable on the loop thread.
  EXPECT_EQ(loop["noNewPrivs"], 1);
  EXPECT_EQ(loop["elsewhere"], std::strerror(EACCES));
  EXPECT_EQ(loop["home"], std::strerror(EACCES));
  EXPECT_EQ(loop["exec"], std::strerror(EACCES));
  EXPECT_EQ(loop["cacheDir"], "ok");
  // The main thread may write nowhere, the token cache included.
  const Json& main = got["main"];
  EXPECT_EQ(main["noNewPrivs"], 1);
  EXPECT_EQ(main["elsewhere"], std::strerror(EACCES));
  EXPECT_EQ(main["cacheDir"], std::strerror(EACCES));
  EXPECT_EQ(main["exec"], std::strerror(EACCES));
}

// A cache file linked out of the cache folder (a dotfiles manager does this) is written where the
// link ends, under confinement too; except where that folder is the home directory itself, which
// stays closed: the call is answered all the same, without a cache (doctor says how to mend it).
TEST_F(ConfineTest, ALinkedCacheFileIsWrittenWhereItEnds) {
  if (base::landlockAbi() == 0) GTEST_SKIP() << "skipped: this kernel offers no Landlock";
  const struct {
    const char* linkedTo;
    bool written;
  } cases[] = {
      {"dotfiles/zel/creds-cache.json", true},
      {"creds-cache.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linkedTo);
    const Json got = probe("", c.linkedTo);
    SCOPED_TRACE(got.dump());
    const Json& loop = got["loop"];
    ASSERT_TRUE(loop["answer"].contains("result"));
    // Through the link: the file it names exists once written.
    EXPECT_EQ(loop["cacheWritten"], c.written);
    EXPECT_EQ(loop["cacheDirNames"], Json::array({"creds-cache.json", "creds-cache.json.lock"}));
    EXPECT_EQ(loop["home"], std::strerror(EACCES));
    EXPECT_EQ(loop["elsewhere"], std::strerror(EACCES));
  }
}

TEST_F(ConfineTest, TheSettingLeavesTheProcessUnconfined) {
  const Json got = probe("1");
  SCOPED_TRACE(got.dump());
  for (const char* thread : {"loop", "main"}) {
    SCOPED_TRACE(thread);
    EXPECT_EQ(got[thread]["noNewPrivs"], 0);
    EXPECT_EQ(got[thread]["elsewhere"], "ok");
    EXPECT_EQ(got[thread]["exec"], "ran");
  }
  EXPECT_TRUE(got["loop"]["answer"].contains("result"));
}

}  // namespace

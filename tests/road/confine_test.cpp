// The server's self-confinement, in a child process that runs the real start-up step and then a
// whole tool call against the sandbox.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/log.h"
#include "e2e/child.h"
#include "server/confine.h"
#include "server/server.h"
#include "server/wiring.h"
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

  // In a child: the server's start-up step with `noConfine` as the setting, then probes. The
  // report is one JSON object.
  Json probe(const std::string& noConfine) {
    const std::string home = e2e::tempDir("confine-home");
    const std::string elsewhere = e2e::tempDir("confine-elsewhere");
    const std::string report = inChild([&] {
      for (const auto& [name, value] : sandbox_->serverEnv(home))
        ::setenv(name.c_str(), value.c_str(), 1);
      ::setenv(server::kNoConfineVariable, noConfine.c_str(), 1);
      base::Logger logger(2, base::Level::kError);
      std::unique_ptr<mcp::Server> mcp = server::newServer("1.0.0");
      // The same order as the server: build the client and tools, then confine, then serve.
      auto client = server::initWiring(*mcp, logger, sandbox_->projectId(), sandbox_->clientId(),
                                       sandbox_->clientSecret());
      if (!client.ok()) return Json{{"failure", client.error().message()}}.dump();
      if (base::Status st = server::confineAfterStartUp(logger, base::processEnv()); !st.ok()) {
        return Json{{"failure", st.error().message()}}.dump();
      }
      Json out;
      out["noNewPrivs"] = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
      out["elsewhere"] = createFile(elsewhere + "/note.txt");
      out["home"] = createFile(home + "/note.txt");
      out["cacheDir"] = createFile(home + "/.config/zel/note.txt");
      out["exec"] = runProgram();
      const std::optional<std::string> answer = mcp->handleMessage(
          base::Context(),
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_ostrel_pellux_secret_types","arguments":{}}})");
      out["answer"] = answer ? Json::parse(*answer) : Json();
      struct stat st {};
      out["cacheWritten"] = ::stat((home + "/.config/zel/creds-cache.json").c_str(), &st) == 0;
      return out.dump();
    });
    const Json parsed = Json::parse(report, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << report;
    EXPECT_FALSE(parsed.contains("failure")) << report;
    return parsed;
  }

  std::unique_ptr<testsupport::SandboxProcess> sandbox_;
};

TEST_F(ConfineTest, AfterStartUpOnlyTheTokenCacheIsWritableAndAToolCallStillWorks) {
  if (server::landlockAbi() == 0) GTEST_SKIP() << "skipped: this kernel offers no Landlock";
  const Json got = probe("");
  SCOPED_TRACE(got.dump());
  EXPECT_EQ(got["noNewPrivs"], 1);
  EXPECT_EQ(got["elsewhere"], std::strerror(EACCES));
  EXPECT_EQ(got["home"], std::strerror(EACCES));
  EXPECT_EQ(got["exec"], std::strerror(EACCES));
  EXPECT_EQ(got["cacheDir"], "ok");
  // The whole road: token from the provider, cache written, libcurl loaded, answer read.
  ASSERT_TRUE(got["answer"].contains("result"));
  EXPECT_NE(got["answer"]["result"]["content"][0]["text"].get<std::string>().find("aws_access_key"),
            std::string::npos);
  EXPECT_EQ(got["cacheWritten"], true);
}

TEST_F(ConfineTest, TheSettingLeavesTheProcessUnconfined) {
  const Json got = probe("1");
  SCOPED_TRACE(got.dump());
  EXPECT_EQ(got["noNewPrivs"], 0);
  EXPECT_EQ(got["elsewhere"], "ok");
  EXPECT_EQ(got["exec"], "ran");
  EXPECT_TRUE(got["answer"].contains("result"));
}

}  // namespace

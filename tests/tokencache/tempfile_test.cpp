// The cache's temporary files: none outlives its writer, whatever becomes of the writer.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include "base/files.h"
#include "tokencache/cache.h"
#include "tokencache/temp_home.h"

namespace tokencache {
namespace {

using testsupport::readFile;
using tokencache_test::TempHome;
using tokencache_test::writeFile;

TokenCache cacheWith(const std::string& token) {
  TokenCache c;
  c.ServicePrincipals["id"] = {token, "", *base::parseRFC3339("2030-01-01T00:00:00Z")};
  return c;
}

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// A process id that belonged to a process that has ended.
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

void age(const std::string& path, std::chrono::seconds by) {
  const timespec when{::time(nullptr) - by.count(), 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(CacheTempFileTest, NormalWritesLeaveOnlyTheCacheWithItsPermissions) {
  TempHome home;
  const std::string path = home.cacheFile();
  const std::string dir = base::dirName(path);
  ASSERT_TRUE(writeCache(cacheWith("first"), path).ok());
  EXPECT_EQ(names(dir), std::set<std::string>{"creds-cache.json"});
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(modeOf(path), 0700 & ~mask);

  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(writeCache(cacheWith("second"), path).ok());
  EXPECT_EQ(names(dir), std::set<std::string>{"creds-cache.json"});
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(readFile(path), encodeCache(cacheWith("second")));
}

TEST(CacheTempFileTest, TheNextWriteRemovesWhatDeadWritersLeft) {
  TempHome home;
  const std::string path = home.cacheFile();
  const std::string dir = base::dirName(path);
  ASSERT_TRUE(writeCache(cacheWith("first"), path).ok());
  const std::string dead = std::to_string(deadPid());
  const std::string alive = std::to_string(::getpid());
  const struct {
    std::string name;
    std::chrono::seconds age;
    bool stays;
  } cases[] = {
      {".creds-cache-" + dead + "-0.tmp", std::chrono::seconds(60), false},
      {".creds-cache-" + dead + "-12.tmp", std::chrono::hours(30 * 24), false},
      {".creds-cache-" + dead + "-1.tmp", std::chrono::seconds(0), false},
      // A writer that still runs may be in the middle of its write; after an hour it is not.
      {".creds-cache-" + alive + "-999999.tmp", std::chrono::seconds(60), true},
      {".creds-cache-1-7.tmp", std::chrono::hours(2), false},
      // Not a name this program makes.
      {".creds-cache-" + dead + ".tmp", std::chrono::hours(2), true},
      {"creds-cache-" + dead + "-0.tmp", std::chrono::hours(2), true},
      {"notes.tmp", std::chrono::hours(2), true},
  };
  std::set<std::string> want{"creds-cache.json"};
  for (const auto& c : cases) {
    writeFile(dir + "/" + c.name, R"({"service-principals":{"id":{"access_token":"leaked"}}})");
    age(dir + "/" + c.name, c.age);
    if (c.stays) want.insert(c.name);
  }
  ASSERT_TRUE(writeCache(cacheWith("second"), path).ok());
  EXPECT_EQ(names(dir), want);
  EXPECT_EQ(readFile(path), encodeCache(cacheWith("second")));
}

bool supportsUnnamedFiles(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(CacheTempFileTest, AWriterKilledWhileWritingLeavesNoFile) {
  TempHome home;
  const std::string path = home.cacheFile();
  const std::string dir = base::dirName(path);
  ASSERT_TRUE(writeCache(cacheWith("first"), path).ok());
  if (!supportsUnnamedFiles(dir)) GTEST_SKIP() << "no O_TMPFILE on " << dir;

  // A small file size limit stops the writer in the middle of writing its new cache: the limit's
  // own signal ends it, or its handler sends the writer a SIGKILL at that very point.
  const struct {
    const char* name;
    void (*onLimit)(int);
    int killedBy;
  } cases[] = {
      {"SIGKILL", [](int) { ::kill(::getpid(), SIGKILL); }, SIGKILL},
      {"SIGXFSZ", SIG_DFL, SIGXFSZ},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      const rlimit small{64, 64};
      ::setrlimit(RLIMIT_FSIZE, &small);
      ::signal(SIGXFSZ, c.onLimit);
      (void)writeCache(cacheWith(std::string(4096, 't')), path);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.killedBy);
    EXPECT_EQ(names(dir), std::set<std::string>{"creds-cache.json"});
    EXPECT_EQ(readFile(path), encodeCache(cacheWith("first")));
  }
}

}  // namespace
}  // namespace tokencache

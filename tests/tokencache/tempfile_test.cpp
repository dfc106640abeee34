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
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/files.h"
#include "support/fakes.h"
#include "support/kill_at.h"
#include "support/log_capture.h"
#include "tokencache/cache.h"
#include "tokencache/temp_home.h"
#include "tokencache/tokensource.h"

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

// A service-principal source over `home`'s cache, with a fake inner source.
cachingTokenSource sourceIn(const std::string& cacheFile, const base::Clock& clock,
                            base::PlainLogger& diag,
                            std::shared_ptr<oauth2::TokenSource> inner = nullptr) {
  if (!inner)
    inner = std::make_shared<testsupport::ScriptedTokenSource>(clock, std::chrono::hours(1));
  SourceEnvironment env;
  env.clock = &clock;
  env.diag = &diag;
  env.lockWait = std::chrono::milliseconds(200);
  return cachingTokenSource(cacheFile, kServicePrincipal, "id", std::move(inner), std::nullopt,
                            env);
}

// Dies while it asks for the token, as a process killed during the exchange with the provider.
class KilledWhileAsking final : public oauth2::TokenSource {
 public:
  base::Result<oauth2::Token> Token() override {
    ::kill(::getpid(), SIGKILL);
    return base::Error("not reached");
  }
};

// The first token of a fresh home, its writer killed at each point: the folder holds the lock and,
// once the file took its name, the whole cache, and nothing else at any point. The next process
// then finds or fetches its token and leaves the same two files.
TEST(CacheTempFileTest, AFirstTokenWriteKilledAnywhereLeavesOnlyTheCacheAndItsLock) {
  using Step = base::WriteStep;
  const base::ManualClock clock(base::SystemTime(std::chrono::hours(24 * 365 * 55)));
  const struct {
    const char* name;
    std::optional<Step> step;  // none: killed while asking the provider
    const char* ended;
    bool cacheLeft;
  } cases[] = {
      {"asking the provider", std::nullopt, "killed", false},
      {"the file created, unnamed", Step::kCreated, "killed", false},
      {"the token written", Step::kWritten, "killed", false},
      {"the file flushed", Step::kSynced, "killed", false},
      // The file never has a temporary name: there is no such moment to be killed at.
      {"a temporary name", Step::kNamed, "exited 0 without reaching the step", true},
      {"the file in place", Step::kPlaced, "killed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string path = home.cacheFile();
    const std::string dir = base::dirName(path);
    if (c.step) {
      std::filesystem::create_directories(dir);
      if (!supportsUnnamedFiles(dir)) GTEST_SKIP() << "no O_TMPFILE on " << dir;
    }
    testsupport::LogCapture log;
    const std::string ended = testsupport::runKilledAt(c.step, [&] {
      std::shared_ptr<oauth2::TokenSource> inner;
      if (!c.step) inner = std::make_shared<KilledWhileAsking>();
      (void)sourceIn(path, clock, log.plain(), inner).Token();
    });
    EXPECT_EQ(ended, c.ended);
    std::set<std::string> want{"creds-cache.json.lock"};
    if (c.cacheLeft) want.insert("creds-cache.json");
    EXPECT_EQ(names(dir), want);
    if (c.cacheLeft) {
      const DecodeResult left = readCache(path);
      EXPECT_FALSE(left.failure.has_value());
      ASSERT_EQ(left.cache.ServicePrincipals.count("id"), 1u);
      EXPECT_EQ(left.cache.ServicePrincipals.at("id").AccessToken, "minted-1");
    }

    base::Result<oauth2::Token> next = sourceIn(path, clock, log.plain()).Token();
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(names(dir), (std::set<std::string>{"creds-cache.json", "creds-cache.json.lock"}));
    EXPECT_EQ(log.text(), "");
  }
}

std::map<base::WriteStep, int>& stepsSeen() {
  static std::map<base::WriteStep, int> seen;
  return seen;
}

// A fresh home's first token is written once, straight to the cache's own name: no temporary
// name exists at any moment, and no empty cache is written before the token.
TEST(CacheTempFileTest, AFirstTokenIsOneWriteWithoutATemporaryName) {
  TempHome home;
  std::filesystem::create_directories(base::dirName(home.cacheFile()));
  if (!supportsUnnamedFiles(base::dirName(home.cacheFile()))) GTEST_SKIP() << "no O_TMPFILE";
  const base::ManualClock clock(base::SystemTime(std::chrono::hours(24 * 365 * 55)));
  testsupport::LogCapture log;
  stepsSeen().clear();
  base::setWriteStepHook([](base::WriteStep step) { ++stepsSeen()[step]; });
  base::Result<oauth2::Token> token = sourceIn(home.cacheFile(), clock, log.plain()).Token();
  base::setWriteStepHook(nullptr);
  ASSERT_TRUE(token.ok()) << token.error().message();
  using Step = base::WriteStep;
  EXPECT_EQ(stepsSeen(),
            (std::map<Step, int>{
                {Step::kCreated, 1}, {Step::kWritten, 1}, {Step::kSynced, 1}, {Step::kPlaced, 1}}));
  EXPECT_EQ(readCache(home.cacheFile()).cache.ServicePrincipals.at("id").AccessToken, "minted-1");
}

// What dead writers left is removed by the next process that uses the cache, also when that one
// only reads a usable token and writes nothing; beside a linked cache's own file too.
TEST(CacheTempFileTest, TheNextProcessThatReadsTheCacheRemovesWhatDeadWritersLeft) {
  TempHome home;
  const std::string dir = base::dirName(home.cacheFile());
  const std::string elsewhere = home.path() + "/dotfiles/zel";
  const std::string target = elsewhere + "/creds-cache.json";
  const base::ManualClock clock(base::SystemTime(std::chrono::hours(24 * 365 * 55)));
  TokenCache cache;
  cache.ServicePrincipals["id"] = {"cached", "",
                                   base::Time::utc(clock.now() + std::chrono::hours(1))};
  writeFile(target, encodeCache(cache));
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(target, home.cacheFile());
  const std::string dead = ".creds-cache-" + std::to_string(deadPid()) + "-0.tmp";
  writeFile(dir + "/" + dead, "{\"service-principals\":{}}");
  writeFile(elsewhere + "/" + dead, "{\"service-principals\":{}}");

  testsupport::LogCapture log;
  base::Result<oauth2::Token> token = sourceIn(home.cacheFile(), clock, log.plain()).Token();
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token->AccessToken, "cached");
  // Nothing was written and no lock taken: the call only read.
  EXPECT_EQ(names(dir), std::set<std::string>{"creds-cache.json"});
  EXPECT_EQ(names(elsewhere), std::set<std::string>{"creds-cache.json"});
  EXPECT_EQ(readFile(target), encodeCache(cache));
  EXPECT_EQ(log.text(), "");
}

// A HOME that names a missing directory is not made for the cache: the call gets its token all
// the same and the diagnostic log says why nothing was cached.
TEST(CacheTempFileTest, AMissingHomeIsNotMade) {
  TempHome parent;
  const std::string home = parent.path() + "/gone";
  const std::string path = home + "/.config/zel/creds-cache.json";
  const base::ManualClock clock(base::SystemTime(std::chrono::hours(24 * 365 * 55)));
  testsupport::LogCapture log;
  auto inner = std::make_shared<testsupport::ScriptedTokenSource>(clock, std::chrono::hours(1));
  cachingTokenSource source = sourceIn(path, clock, log.plain(), inner);
  // Without a cache, every call is the inner source's to answer.
  for (int call = 1; call <= 2; ++call) {
    base::Result<oauth2::Token> token = source.Token();
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(token->AccessToken, "minted-" + std::to_string(call));
  }
  EXPECT_FALSE(std::filesystem::exists(home));
  const std::string why = "mkdir " + home + "/.config/zel: the home directory " + home +
                          " does not exist (set HOME to an existing one)";
  const std::string perCall =
      "could not lock the credentials cache, going on without it: " + why + "\n" +
      "failed to write credentials to cache: failed to create credential cache directory, " + why +
      "\n";
  EXPECT_EQ(log.text(), perCall + perCall);
}

}  // namespace
}  // namespace tokencache

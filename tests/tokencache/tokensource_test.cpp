/*
 * Checks how a caching token source chooses between the cache file, a refresh and its inner
 * source, and what each choice leaves in the file and the log. Tests seed the file with
 * writeCache, encodeCache or raw text, call Token(), then read the file back and count the inner
 * source's calls. Time comes from a manual clock that starts at kNow, so expiries are exact and
 * advancing the clock takes no real time. Tests of locking hold the lock on a descriptor of their
 * own, which must be released once the call under test has met it. The last test covers
 * ClearLoginCache by itself.
 */
#include "tokencache/tokensource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "temp_home.h"

namespace tokencache {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::ScriptedTokenSource;
using tokencache_test::TempHome;
using tokencache_test::writeFile;

// Text that does not parse gives the zero time instead of an error, so a mistyped constant shows
// up as wrong expiries.
base::Time at(const char* rfc3339) { return base::parseRFC3339(rfc3339).value_or(base::Time{}); }

// Expiries are offsets from this instant. The literal 13:00:00Z in the expected and hand-written
// JSON is kNow plus 3600 seconds, so changing this value means changing those texts too.
const base::SystemTime kNow = at("2025-06-01T12:00:00Z").toSystem();

// Waits until the directory that `watch` (an inotify descriptor watching for IN_OPEN) watches
// reports an open of `name`; false when none comes within a bound no working run comes near.
bool waitForOpen(int watch, std::string_view name) {
  // The 30 second bound applies to each poll, so an unrelated event starts it afresh. A poll that
  // fails returns -1 and also ends the wait with false.
  for (;;) {
    struct pollfd pfd = {watch, POLLIN, 0};
    if (::poll(&pfd, 1, 30000) != 1) return false;
    // The kernel fills the buffer with inotify_event records that are read in place through a
    // cast, so the buffer needs that struct's alignment.
    alignas(struct inotify_event) char buf[4096];
    const ssize_t n = ::read(watch, buf, sizeof buf);
    // One read can deliver several records of different lengths, so each step is the fixed header
    // plus that record's own name length. A failed read gives -1, the loop body is skipped and the
    // function polls again.
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buf + at);
      // An event on the watched directory itself has a length of 0 and no name to compare. Names
      // are padded with NUL bytes, and comparing as a C string stops at the first one.
      if (event->len > 0 && name == event->name) return true;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
}

// GoogleTest builds a new fixture for each test, so home, clock and log start fresh every time and
// no test sees another's cache file.
class CachingSourceTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so it is pinned here to keep file modes independent of
  // the caller's shell, and the old value is kept for TearDown to put back.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // Builds a source over the fixture's home with no login configuration. The environment holds
  // pointers to clock_ and log_, so the source must not outlive the fixture. `inner` may be null,
  // for a source that has nothing to ask for a new token.
  cachingTokenSource source(const std::string& id, std::shared_ptr<ScriptedTokenSource> inner,
                            std::string type = kServicePrincipal) {
    SourceEnvironment env;
    env.clock = &clock_;
    env.diag = &log_.plain();
    env.lockWait = 200ms;
    return cachingTokenSource(home_.cacheFile(), std::move(type), id, std::move(inner),
                              std::nullopt, env);
  }
  // Tokens expire `lifetime` after the clock's current time: minted at 12:00:00 with the default
  // 3600 seconds, one expires at 13:00:00. A lifetime of 0 stands for a token without an expiry.
  std::shared_ptr<ScriptedTokenSource> fake(std::chrono::seconds lifetime = 3600s) {
    return std::make_shared<ScriptedTokenSource>(clock_, lifetime);
  }
  // Reads the file anew on each call, so tests compare what is on disk and not what a source may
  // remember. A decoding failure is recorded, but the test goes on with whatever was decoded.
  TokenCache fileCache() {
    DecodeResult r = readCache(home_.cacheFile());
    EXPECT_FALSE(r.failure.has_value());
    return r.cache;
  }

  TempHome home_;
  base::ManualClock clock_{kNow};
  LogCapture log_;
  mode_t oldMask_ = 0;
};

TEST_F(CachingSourceTest, FirstCallCreatesTheFileWithOneEntry) {
  auto inner = fake();
  auto src = source("client-1", inner);
  base::Result<oauth2::Token> tok = src.Token();
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  EXPECT_EQ(tok->AccessToken, "minted-1");
  // The whole text is compared, which pins the indentation, the missing final newline and the
  // absence of a refresh token key when there is no refresh token.
  EXPECT_EQ(readFile(home_.cacheFile()),
            "{\n"
            "    \"service-principals\": {\n"
            "        \"client-1\": {\n"
            "            \"access_token\": \"minted-1\",\n"
            "            \"access_token_expiry\": \"2025-06-01T13:00:00Z\"\n"
            "        }\n"
            "    }\n"
            "}");
  // A cache file that does not exist yet is the normal first run and must not be reported as a
  // read failure.
  EXPECT_EQ(log_.text(), "");
  // A lock file beside the cache, which stays.
  EXPECT_TRUE(std::filesystem::exists(home_.cacheFile() + ".lock"));
}

TEST_F(CachingSourceTest, TheFileIsReplacedOnlyWhenItsTextChanges) {
  // The inode number tells a replaced file from one left alone, which equal contents could not:
  // putting the same text in place again through a new file would change the number.
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(home_.cacheFile().c_str(), &st), 0);
    return st.st_ino;
  };
  // Another program's spelling of the same cache is rewritten in ours once.
  writeFile(home_.cacheFile(), R"({"service-principals":{"client-1":{"access_token":"cached",)"
                               R"("access_token_expiry":"2025-06-01T13:00:00Z"}}})");
  // The cached token has 3600 seconds left, so this call does not need the inner source; the
  // rewrite comes from the spelling alone.
  auto inner = fake();
  auto src = source("client-1", inner);
  ASSERT_TRUE(src.Token().ok());
  const auto first = inode();
  const std::string text = readFile(home_.cacheFile()).value_or("");
  EXPECT_EQ(text.find("{\n    \"service-principals\""), 0u) << text;

  // Nothing changes: the same file stays in place.
  ASSERT_TRUE(src.Token().ok());
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(readFile(home_.cacheFile()), text);

  // A new token changes the text, and the file is replaced.
  clock_.advance(3600s);
  // The clock now stands at 13:00:00 and the cached token has 0 seconds left. This is the first
  // time the inner source is asked, hence "minted-1" and not a higher number.
  base::Result<oauth2::Token> tok = src.Token();
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(tok->AccessToken, "minted-1");
  EXPECT_NE(inode(), first);
  EXPECT_EQ(fileCache().ServicePrincipals.at("client-1").AccessToken, "minted-1");
}

// The limit is strict: 16 seconds left is enough, exactly 15 is not. The clock stands still and
// the entry's expiry moves, so each round tests one distance from kNow.
TEST_F(CachingSourceTest, CachedTokenNeedsMoreThanFifteenSecondsLeft) {
  const struct {
    std::chrono::seconds left;
    bool fromCache;
  } cases[] = {{16s, true}, {15s, false}, {14s, false}, {-5s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.count());
    TokenCache cache;
    cache.ServicePrincipals["client-1"] = {"cached", "", base::Time::utc(kNow + c.left)};
    ASSERT_TRUE(writeCache(cache, home_.cacheFile()).ok());
    auto inner = fake();
    auto src = source("client-1", inner);
    base::Result<oauth2::Token> tok = src.Token();
    ASSERT_TRUE(tok.ok());
    EXPECT_EQ(tok->AccessToken, c.fromCache ? "cached" : "minted-1");
    EXPECT_EQ(inner->calls, c.fromCache ? 0 : 1);
    // A token from the cache carries no type.
    EXPECT_EQ(tok->TokenType, c.fromCache ? "" : "Bearer");
    // Either way the file ends up with the token the caller got: the old entry stays when it was
    // used, and a minted token takes its place when it was not.
    EXPECT_EQ(fileCache().ServicePrincipals.at("client-1").AccessToken, tok->AccessToken);
  }
}

TEST_F(CachingSourceTest, AnyCallPrunesExpiredEntriesOfOthers) {
  TokenCache cache;
  // One second past expiry with no refresh token is enough to be pruned. The next entry is 1000
  // seconds past, but its refresh token can still earn a new access token, so it stays.
  cache.ServicePrincipals["gone"] = {"a", "", base::Time::utc(kNow - 1s)};
  cache.ServicePrincipals["kept-refreshable"] = {"b", "r", base::Time::utc(kNow - 1000s)};
  // A zero expiry counts as expired, not as unlimited, so this entry goes as well.
  cache.Workloads["gone"] = {"c", "", base::Time{}};
  cache.Login = cacheEntry{"d", "", base::Time::utc(kNow - 1000s)};
  ASSERT_TRUE(writeCache(cache, home_.cacheFile()).ok());

  // With no inner source and an expired login entry that cannot be refreshed, the call has to
  // fail. The pruned file is written all the same, so cleaning up does not depend on getting a
  // token.
  auto src = source("", nullptr, kLogin);
  base::Result<oauth2::Token> tok = src.Token();
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().message(), "failed to get new token: no valid credential source available");

  TokenCache after = fileCache();
  EXPECT_EQ(after.ServicePrincipals.size(), 1u);
  EXPECT_TRUE(after.ServicePrincipals.count("kept-refreshable"));
  EXPECT_TRUE(after.Workloads.empty());
  // The login entry is expired and has no refresh token, yet it survives the pruning that removed
  // such entries from the two maps.
  EXPECT_TRUE(after.Login.has_value());
}

// Changes by another process between two calls, among them those that keep the file's size and
// modification time, and the mere passing of time over a file that stays as it is: the very next
// call sees each.
TEST_F(CachingSourceTest, AChangeByAnotherProcessIsSeenByTheNextCall) {
  const std::string file = home_.cacheFile();
  // "cached-A" and "cached-B" have the same length, so both texts have the same size. The other
  // client's entry has 10 seconds left: too few to be used as a token, but not yet expired, so it
  // is not pruned at kNow.
  const auto textWith = [](const std::string& token) {
    TokenCache cache;
    cache.ServicePrincipals["client-1"] = {token, "", base::Time::utc(kNow + 3600s)};
    cache.ServicePrincipals["other"] = {"o", "", base::Time::utc(kNow + 10s)};
    return encodeCache(cache);
  };
  const auto modified = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
  };
  // Writes `text` to `path` and gives it the modification time `file` had.
  const auto writeKeepingTime = [&](const std::string& path, const std::string& text) {
    // The time must be read before the write, because `path` may be `file` itself and writing
    // would change it.
    const struct timespec before = modified(file);
    writeFile(path, text);
    const struct timespec times[2] = {before, before};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // In the last two cases the other entry goes for different reasons. After the removal the new
  // cache starts empty, so nothing of the old file is carried over. After 11 seconds the other
  // entry is 1 second past its expiry and is pruned, while client-1 still has 3589 seconds left
  // and keeps its token.
  const struct {
    const char* name;
    std::function<void()> change;
    std::string want;  // the token of the call after the change
    bool otherStays;   // whether the other client's entry is still in the file after that call
  } cases[] = {
      {"replaced by rename, same size and time",
       [&] {
         writeKeepingTime(file + ".new", textWith("cached-B"));
         ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
       },
       "cached-B", true},
      {"rewritten in place, same size and time",
       [&] { writeKeepingTime(file, textWith("cached-B")); }, "cached-B", true},
      {"removed", [&] { std::filesystem::remove(file); }, "minted-1", false},
      {"another client's entry expires", [&] { clock_.advance(11s); }, "cached-A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case moves the clock, so each round sets it back before writing a file whose
    // expiries count from kNow.
    clock_.set(kNow);
    writeFile(file, textWith("cached-A"));
    auto inner = fake();
    auto src = source("client-1", inner);
    // Two calls give the source every chance to remember what it read, so that an answer from
    // memory would show up after the change.
    for (int i = 0; i < 2; ++i) {
      base::Result<oauth2::Token> tok = src.Token();
      ASSERT_TRUE(tok.ok());
      EXPECT_EQ(tok->AccessToken, "cached-A");
    }
    // Proves that the calls so far wrote nothing, so the change below starts from the known text.
    ASSERT_EQ(readFile(file), textWith("cached-A"));
    c.change();
    base::Result<oauth2::Token> tok = src.Token();
    ASSERT_TRUE(tok.ok());
    EXPECT_EQ(tok->AccessToken, c.want);
    EXPECT_EQ(inner->calls, c.want == "minted-1" ? 1 : 0);
    const TokenCache after = fileCache();
    EXPECT_EQ(after.ServicePrincipals.at("client-1").AccessToken, c.want);
    EXPECT_EQ(after.ServicePrincipals.count("other"), c.otherStays ? 1u : 0u);
  }
  EXPECT_EQ(log_.text(), "");
}

// A call that must write reads the file again once it holds the lock: an entry that another
// process wrote while the call waited for the lock is kept, not overwritten with the earlier read.
TEST_F(CachingSourceTest, TheLockedPathWorksFromAReadUnderTheLock) {
  const std::string file = home_.cacheFile();
  TokenCache cache;
  cache.ServicePrincipals["client-1"] = {"cached", "", base::Time::utc(kNow + 1h)};
  // Without this entry the call would find a usable token and nothing to change, and would never
  // come to the lock.
  cache.ServicePrincipals["stale"] = {"s", "", base::Time::utc(kNow - 1s)};  // to prune: locks
  writeFile(file, encodeCache(cache));
  const std::string lockFile = file + ".lock";
  // A flock lock belongs to the open file description, so this one also blocks the source's own
  // open of the same file, although both are in one process.
  const int lockFd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  // The call opens the lock file once it has read the file without the lock.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch is added after the test has opened the lock file itself; the other way round, that
  // open would be reported and waitForOpen would return before the call had read anything.
  ASSERT_GE(::inotify_add_watch(watch, base::dirName(file).c_str(), IN_OPEN), 0);

  SourceEnvironment env;
  env.clock = &clock_;
  env.diag = &log_.plain();
  // Longer than the 30 second poll in waitForOpen, so the call is still waiting for the lock when
  // the test replaces the file.
  env.lockWait = 60s;
  auto inner = fake();
  cachingTokenSource src(file, kServicePrincipal, "client-1", inner, std::nullopt, env);
  std::optional<base::Result<oauth2::Token>> tok;
  std::thread call([&] { tok = src.Token(); });

  EXPECT_TRUE(waitForOpen(watch, "creds-cache.json.lock"));
  // The call has done its unlocked read by now, so this entry can reach the final file only
  // through a second read.
  cache.ServicePrincipals["written-meanwhile"] = {"w", "", base::Time::utc(kNow + 1h)};
  writeFile(file + ".new", encodeCache(cache));
  // The rename must come before the close below, which releases the lock: otherwise the call could
  // read the old file again. It also puts the text in place whole, so no half-written file can be
  // read.
  ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
  ::close(lockFd);
  // The thread writes `tok`, so it may be looked at only after the join.
  call.join();
  ::close(watch);

  ASSERT_TRUE(tok.has_value() && tok->ok());
  // The cached token still has an hour left: the call took the lock to prune, not to fetch.
  EXPECT_EQ(tok->value().AccessToken, "cached");
  EXPECT_EQ(inner->calls, 0);
  const TokenCache after = fileCache();
  EXPECT_EQ(after.ServicePrincipals.count("written-meanwhile"), 1u);
  EXPECT_EQ(after.ServicePrincipals.count("stale"), 0u);
  EXPECT_EQ(log_.text(), "");
}

// The token is stored with the zero time, which counts as expired when read back. The second call
// therefore asks again and gets "minted-2", although the file holds an entry for this client.
TEST_F(CachingSourceTest, TokenWithoutExpiryIsStoredAsZeroAndNeverTakenFromTheFile) {
  auto inner = fake(0s);
  auto src = source("client-1", inner);
  ASSERT_TRUE(src.Token().ok());
  EXPECT_NE(readFile(home_.cacheFile())
                .value_or("")
                .find("\"access_token_expiry\": \"0001-01-01T00:00:00Z\""),
            std::string::npos);
  base::Result<oauth2::Token> again = src.Token();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->AccessToken, "minted-2");
  EXPECT_EQ(inner->calls, 2);
}

TEST_F(CachingSourceTest, TwoClientIDsKeepTheirOwnEntries) {
  auto innerA = fake();
  auto innerB = fake(7200s);
  auto a = source("client-a", innerA);
  auto b = source("client-b", innerB);
  ASSERT_TRUE(a.Token().ok());
  ASSERT_TRUE(b.Token().ok());
  // After 600 seconds client-a's token has 3000 seconds left and client-b's 6600, so both second
  // calls are answered from the file and each inner source stays at one call.
  clock_.advance(10min);
  ASSERT_TRUE(a.Token().ok());
  ASSERT_TRUE(b.Token().ok());
  EXPECT_EQ(innerA->calls, 1);
  EXPECT_EQ(innerB->calls, 1);
  TokenCache after = fileCache();
  ASSERT_EQ(after.ServicePrincipals.size(), 2u);
  EXPECT_EQ(after.ServicePrincipals.at("client-a").AccessTokenExpiry,
            base::Time::utc(kNow + 3600s));
  EXPECT_EQ(after.ServicePrincipals.at("client-b").AccessTokenExpiry,
            base::Time::utc(kNow + 7200s));
}

TEST_F(CachingSourceTest, DamagedCacheFilesStillYieldATokenAndSayWhy) {
  const std::string file = home_.cacheFile();
  // An empty logLine means that the first line is not compared in the loop; the block after the
  // loop checks the reason for that case.
  const struct {
    const char* name;
    std::function<void()> damage;
    std::string logLine;  // the first diagnostic line
    bool fileRepaired;
  } cases[] = {
      {"not JSON", [&] { writeFile(file, "garbage"); },
       "failed to unmarshal cached credentials: invalid JSON at offset 0\n", true},
      {"half written",
       [&] { writeFile(file, "{\n    \"service-principals\": {\n        \"x\": {\n"); },
       "failed to unmarshal cached credentials: unexpected end of JSON input\n", true},
      {"unreadable (a directory)", [&] { std::filesystem::create_directories(file); },
       "failed to read credentials cache from \"" + file + "\": read " + file +
           ": is a directory\n",
       false},
      {"directory cannot be created", [&] { writeFile(home_.path() + "/.config", "a file"); }, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may leave .config as a directory tree or as a plain file, and remove_all clears both,
    // so each damage starts from a home without it.
    std::filesystem::remove_all(home_.path() + "/.config");
    c.damage();
    LogCapture log;
    SourceEnvironment env;
    env.clock = &clock_;
    env.diag = &log.plain();
    env.lockWait = 200ms;
    auto inner = fake();
    cachingTokenSource src(file, kServicePrincipal, "client-1", inner, std::nullopt, env);
    base::Result<oauth2::Token> tok = src.Token();
    ASSERT_TRUE(tok.ok()) << tok.error().message();
    EXPECT_EQ(tok->AccessToken, "minted-1");
    const std::string text = log.text();
    // The log may say what went wrong with the cache, but must not contain the token.
    EXPECT_EQ(text.find("minted"), std::string::npos);
    if (!c.logLine.empty()) {
      // The cut includes the line break. With no line break at all, npos + 1 wraps to 0 and the
      // piece is empty, so the comparison fails as it should.
      EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.logLine);
    }
    if (c.fileRepaired) {
      EXPECT_EQ(fileCache().ServicePrincipals.at("client-1").AccessToken, "minted-1");
      // Exactly one line: the damage, and nothing about writing.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    } else {
      EXPECT_NE(text.find("failed to write credentials to cache: "), std::string::npos) << text;
    }
  }
  // The last case: the reason of the directory failure is in the log.
  LogCapture log;
  // Relies on what the loop's last round left behind: .config is still a plain file, so no
  // directory can be made beneath it.
  SourceEnvironment env;
  env.clock = &clock_;
  env.diag = &log.plain();
  env.lockWait = 200ms;
  cachingTokenSource src(file, kServicePrincipal, "client-1", fake(), std::nullopt, env);
  ASSERT_TRUE(src.Token().ok());
  EXPECT_NE(log.text().find("failed to write credentials to cache: failed to create credential "
                            "cache directory, mkdir " +
                            home_.path() + "/.config: not a directory\n"),
            std::string::npos)
      << log.text();
}

TEST_F(CachingSourceTest, InnerFailureIsWrappedAndLeavesThePrunedFile) {
  TokenCache cache;
  cache.ServicePrincipals["other"] = {"o", "", base::Time::utc(kNow + 1h)};
  cache.ServicePrincipals["stale"] = {"s", "", base::Time::utc(kNow - 1h)};
  ASSERT_TRUE(writeCache(cache, home_.cacheFile()).ok());
  auto inner = fake();
  // The message has two lines to show that the wrapping only puts a prefix in front and keeps the
  // provider's answer whole.
  inner->failWith = "oauth2: cannot fetch token: 401 Unauthorized\nResponse: no";
  auto src = source("client-1", inner);
  base::Result<oauth2::Token> tok = src.Token();
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().message(),
            "failed to get new token: oauth2: cannot fetch token: 401 Unauthorized\nResponse: no");
  // The stale entry is gone even though the fetch failed, and the failed client got no entry: one
  // entry remains out of two.
  TokenCache after = fileCache();
  EXPECT_EQ(after.ServicePrincipals.size(), 1u);
  EXPECT_TRUE(after.ServicePrincipals.count("other"));
}

TEST_F(CachingSourceTest, LoginEntryIsRefreshedAndNotRewrittenWhenUnchanged) {
  TokenCache cache;
  cache.Login = cacheEntry{"old", "refresh-1", base::Time::utc(kNow - 1h)};
  ASSERT_TRUE(writeCache(cache, home_.cacheFile()).ok());
  int refreshes = 0;
  SourceEnvironment env;
  env.clock = &clock_;
  env.diag = &log_.plain();
  env.lockWait = 200ms;
  // The first refresh is refused and the second succeeds with a new refresh token, so one source
  // goes through both outcomes. The deadline check makes sure a silent provider cannot hold the
  // call forever.
  env.refresh = [&](const oauth2::Config& cfg, const oauth2::Token& t,
                    const base::Context& ctx) -> base::Result<oauth2::Token> {
    ++refreshes;
    EXPECT_EQ(cfg.ClientID, "login-client");
    EXPECT_EQ(t.RefreshToken, "refresh-1");
    EXPECT_TRUE(ctx.deadline().has_value());
    if (refreshes == 1) return base::Error("provider said no");
    oauth2::Token fresh;
    fresh.AccessToken = "renewed";
    fresh.RefreshToken = "refresh-2";
    fresh.Expiry = base::Time::utc(kNow + 1h);
    return fresh;
  };
  oauth2::Config login;
  login.ClientID = "login-client";
  auto inner = fake();
  cachingTokenSource src(home_.cacheFile(), kLogin, "", inner, login, env);

  // A failed refresh is logged and the inner source answers.
  base::Result<oauth2::Token> first = src.Token();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->AccessToken, "minted-1");
  EXPECT_EQ(log_.text(), "failed to refresh the token: provider said no\n");

  // The stored login token now has no refresh token; put one back to see the refresh succeed.
  cache.Login = cacheEntry{"old", "refresh-1", base::Time::utc(kNow - 1h)};
  // This overwrites the minted login entry, which would be usable for another hour and would keep
  // the second call from refreshing at all.
  ASSERT_TRUE(writeCache(cache, home_.cacheFile()).ok());
  base::Result<oauth2::Token> second = src.Token();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->AccessToken, "renewed");
  // The provider handed out a new refresh token along with the access token, and it must replace
  // the old one in the file. The inner source stays at the one call made after the refused
  // refresh.
  EXPECT_EQ(fileCache().Login->RefreshToken, "refresh-2");
  EXPECT_EQ(inner->calls, 1);
}

TEST_F(CachingSourceTest, ALockHeldElsewhereDelaysButDoesNotBlock) {
  // Opening with O_CREAT makes the file but not its parent directories, so they have to exist
  // first.
  std::filesystem::create_directories(home_.path() + "/.config/zel");
  const int fd = ::open((home_.cacheFile() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto src = source("client-1", fake());
  base::Result<oauth2::Token> tok = src.Token();
  ::close(fd);
  ASSERT_TRUE(tok.ok());
  // rfind with position 0 matches only at the start of the text, so this is a prefix test; the
  // reason that follows is left open.
  EXPECT_EQ(log_.text().rfind("could not lock the credentials cache, going on without it: ", 0), 0u)
      << log_.text();
}

// Only a call that may write the file needs the lock between processes: with the lock held
// elsewhere, a call that finds a usable token and nothing to change answers without trying it, and
// every other call still waits for it (and says so) before it prunes, rewrites or asks for a token.
TEST_F(CachingSourceTest, OnlyCallsThatMayWriteTheFileTakeItsLock) {
  // Encoded by the same function that writes the cache, so the text is already what a write would
  // produce and gives no reason to lock.
  const std::string ours = [] {
    TokenCache cache;
    cache.ServicePrincipals["client-1"] = {"cached", "", base::Time::utc(kNow + 1h)};
    cache.Login = cacheEntry{"login-cached", "r", base::Time::utc(kNow + 1h)};
    return encodeCache(cache);
  }();
  // Also in the cache's own spelling, which leaves the expired workload entry as the sole reason
  // to take the lock.
  const std::string withExpiredOther = [] {
    TokenCache cache;
    cache.ServicePrincipals["client-1"] = {"cached", "", base::Time::utc(kNow + 1h)};
    cache.Workloads["other"] = {"old", "", base::Time::utc(kNow - 1s)};
    return encodeCache(cache);
  }();
  const std::string otherSpelling = R"({"service-principals":{"client-1":{"access_token":"cached",)"
                                    R"("access_token_expiry":"2025-06-01T13:00:00Z"}}})";
  // Each locking case has one reason to write: pruning, respelling, or storing a new token because
  // the entry, valid JSON or the file is absent. The first 20 bytes of the good text break off
  // inside the JSON and serve as the damaged file.
  const struct {
    const char* name;
    std::string text;  // empty: no file
    const char* type;
    bool locks;
    const char* token;
  } cases[] = {
      {"usable token", ours, kServicePrincipal, false, "cached"},
      {"usable login token", ours, kLogin, false, "login-cached"},
      {"an expired entry of another to prune", withExpiredOther, kServicePrincipal, true, "cached"},
      {"the file in another spelling", otherSpelling, kServicePrincipal, true, "cached"},
      {"no entry for this source", ours, kWorkload, true, "minted-1"},
      {"a damaged file", ours.substr(0, 20), kServicePrincipal, true, "minted-1"},
      {"no file", "", kServicePrincipal, true, "minted-1"},
  };
  std::filesystem::create_directories(home_.path() + "/.config/zel");
  const int fd = ::open((home_.cacheFile() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Held through all the rounds, so each call that wants the lock has to give up waiting and log
  // it.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_.cacheFile());
    if (!c.text.empty()) writeFile(home_.cacheFile(), c.text);
    LogCapture log;
    SourceEnvironment env;
    env.clock = &clock_;
    env.diag = &log.plain();
    // Kept short because five of the seven cases wait for a lock that never comes free.
    env.lockWait = 50ms;
    cachingTokenSource src(home_.cacheFile(), c.type, "client-1", fake(), std::nullopt, env);
    base::Result<oauth2::Token> tok = src.Token();
    ASSERT_TRUE(tok.ok()) << tok.error().message();
    EXPECT_EQ(tok->AccessToken, c.token);
    // Compares two truth values, so it fails both when a call that must lock stays silent and when
    // one that need not lock tried to.
    EXPECT_EQ(log.text().find("could not lock the credentials cache") != std::string::npos, c.locks)
        << log.text();
    if (!c.locks) {
      EXPECT_EQ(readFile(home_.cacheFile()), c.text);
    }
  }
  ::close(fd);
}

// The two sources are separate objects with the same file and inner source. Whichever call comes
// second must find the token the first one stored, so the count is 1 in either order; it is read
// after both joins.
TEST_F(CachingSourceTest, TwoThreadsAskTheInnerSourceOnce) {
  auto inner = fake();
  auto a = source("client-1", inner);
  auto b = source("client-1", inner);
  std::thread t1([&] { EXPECT_TRUE(a.Token().ok()); });
  std::thread t2([&] { EXPECT_TRUE(b.Token().ok()); });
  t1.join();
  t2.join();
  EXPECT_EQ(inner->calls, 1);
}

}  // namespace
}  // namespace tokencache

namespace tokencache {
namespace {

// Both entries have a zero expiry and no valid time left. A Token() call would prune the service
// principal, but clearing the login touches nothing else, so it stays.
TEST(ClearLoginCache, RemovesOnlyTheLoginEntryAndPassesFailuresOn) {
  tokencache_test::TempHome home;
  TokenCache cache;
  cache.Login = cacheEntry{"login", "refresh", base::Time{}};
  cache.ServicePrincipals["id"] = {"sp", "", base::Time{}};
  ASSERT_TRUE(writeCache(cache, home.cacheFile()).ok());
  ASSERT_TRUE(ClearLoginCache(home.cacheFile()).ok());
  DecodeResult after = readCache(home.cacheFile());
  EXPECT_FALSE(after.cache.Login.has_value());
  EXPECT_EQ(after.cache.ServicePrincipals.size(), 1u);

  // A file that cannot be decoded is not replaced by an empty cache: the caller gets the decoding
  // error and the text stays as it was.
  tokencache_test::writeFile(home.cacheFile(), "{");
  base::Status s = ClearLoginCache(home.cacheFile());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "failed to unmarshal cached credentials: unexpected end of JSON input");
  EXPECT_EQ(readFile(home.cacheFile()), "{");
}

}  // namespace
}  // namespace tokencache

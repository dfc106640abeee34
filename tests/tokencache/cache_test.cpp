/*
 * Pins down the token cache from its text to its file. The format tests compare exact JSON and
 * exact failure messages, the next ones cover the path derived from HOME and the removal of
 * expired entries, and the fixture tests write real files in a temporary home and look at
 * contents, permission bits and links. Most are tables of cases, with SCOPED_TRACE naming the
 * failing row.
 */
#include "tokencache/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/env.h"
#include "temp_home.h"

namespace tokencache {
namespace {

using testsupport::readFile;
using tokencache_test::TempHome;
using tokencache_test::writeFile;

// ASSERT_TRUE cannot be used in a function that returns a value, so a bad literal is recorded as a
// failure and the zero time stands in, which lets the test run on without reading an empty
// optional.
base::Time at(const char* rfc3339) {
  std::optional<base::Time> t = base::parseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::Time{});
}

// Each row is checked both ways: the cache must encode to exactly this text, and the text must
// decode to an equal cache without a failure.
TEST(CacheFormat, GoldenTexts) {
  TokenCache onlyPrincipal;
  // Inserted before "client-A" but expected after it, since 'A' (0x41) sorts before 'b' (0x62).
  // The +02:00 offset must survive as written, not be converted to UTC.
  onlyPrincipal.ServicePrincipals["client-b"] = {"tok-b", "", at("2025-03-04T05:06:07.5+02:00")};
  onlyPrincipal.ServicePrincipals["client-A"] = {"tok-a", "", at("2025-03-04T05:06:07.123456789Z")};

  TokenCache full;
  // Filled in the reverse of the expected order login, service-principals, workloads. Both tokens
  // are empty and therefore omitted, while the expiry is written even for the zero time, as year
  // 1.
  full.Workloads["projects/1/providers/x"] = {"", "", base::Time{}};
  // The fraction .100 must come out as .1, without its trailing zeros.
  full.Login = cacheEntry{"login-tok", "refresh-tok", at("2025-12-31T23:59:59.100-05:30")};
  full.ServicePrincipals["id"] = {"a<b>&c\"\\\n\x01", "", at("2025-01-01T00:00:00Z")};

  TokenCache emptyEntry;
  // A login that is present but blank differs from no login: it still encodes as an object holding
  // just the expiry, and must decode as present.
  emptyEntry.Login = cacheEntry{};

  const struct {
    const char* name;
    TokenCache cache;
    const char* text;
  } cases[] = {
      {"empty", TokenCache{}, "{}"},
      {"map keys ascending by byte, fraction trimmed, own offset", onlyPrincipal,
       "{\n"
       "    \"service-principals\": {\n"
       "        \"client-A\": {\n"
       "            \"access_token\": \"tok-a\",\n"
       "            \"access_token_expiry\": \"2025-03-04T05:06:07.123456789Z\"\n"
       "        },\n"
       "        \"client-b\": {\n"
       "            \"access_token\": \"tok-b\",\n"
       "            \"access_token_expiry\": \"2025-03-04T05:06:07.5+02:00\"\n"
       "        }\n"
       "    }\n"
       "}"},
      {"member order, escapes, zero time", full,
       "{\n"
       "    \"login\": {\n"
       "        \"access_token\": \"login-tok\",\n"
       "        \"refresh_token\": \"refresh-tok\",\n"
       "        \"access_token_expiry\": \"2025-12-31T23:59:59.1-05:30\"\n"
       "    },\n"
       "    \"service-principals\": {\n"
       "        \"id\": {\n"
       "            \"access_token\": \"a\\u003cb\\u003e\\u0026c\\\"\\\\\\n\\u0001\",\n"
       "            \"access_token_expiry\": \"2025-01-01T00:00:00Z\"\n"
       "        }\n"
       "    },\n"
       "    \"workloads\": {\n"
       "        \"projects/1/providers/x\": {\n"
       "            \"access_token_expiry\": \"0001-01-01T00:00:00Z\"\n"
       "        }\n"
       "    }\n"
       "}"},
      {"entry without tokens", emptyEntry,
       "{\n"
       "    \"login\": {\n"
       "        \"access_token_expiry\": \"0001-01-01T00:00:00Z\"\n"
       "    }\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeCache(c.cache), c.text);
    DecodeResult back = decodeCache(c.text);
    EXPECT_FALSE(back.failure.has_value());
    EXPECT_EQ(back.cache, c.cache);
  }
}

// Decoding can return a failure and a usable cache together, so each row states the message as
// well as what must survive: the number of service principals and whether there is a login.
TEST(CacheFormat, DecodingKeepsWhatItCanAndNeverQuotesValues) {
  const struct {
    const char* name;
    // A std::string, not a char pointer, so that the row with a trailing NUL keeps that byte. The
    // object before it is 41 bytes long, hence the failure at offset 41, counted from zero.
    std::string text;
    const char* failure;  // nullptr: none
    std::size_t principals;
    bool login;
  } cases[] = {
      {"unknown keys ignored, missing expiry is zero",
       R"({"other": 1, "service-principals": {"a": {"access_token": "x", "extra": true}}})",
       nullptr, 1, false},
      {"keys match without regard to case", R"({"LOGIN": {"Access_Token": "x"}})", nullptr, 0,
       true},
      {"null members are skipped", R"({"login": null, "service-principals": null})", nullptr, 0,
       false},
      {"a wrong type spoils only its part",
       R"({"workloads": 5, "service-principals": {"a": {"access_token": "x"}}})",
       "cannot read workloads: expected an object", 1, false},
      {"a bad expiry keeps the entry",
       R"({"service-principals": {"a": {"access_token": "secret-tok", "access_token_expiry": "soon"}}})",
       "cannot read service-principals[\"a\"].access_token_expiry: expected an RFC 3339 time", 1,
       false},
      {"not JSON", "secret-tok-in-garbage", "invalid JSON at offset 0", 0, false},
      {"half written", R"({"service-principals": {"a": {"access_token": "secret-tok)",
       "unexpected end of JSON input", 0, false},
      {"not an object", "[1]", "cannot read the cache: expected an object", 0, false},
      {"NUL after the object", std::string(R"({"login": {"access_token": "secret-tok"}})") + '\0',
       "invalid JSON at offset 41", 0, false},
      {"byte order mark", "\xEF\xBB\xBF{}", "invalid JSON at offset 0", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeResult r = decodeCache(c.text);
    if (c.failure == nullptr) {
      // The streamed message is evaluated only when the expectation fails, that is, when a failure
      // exists to be read.
      EXPECT_FALSE(r.failure.has_value()) << r.failure->message();
    } else {
      ASSERT_TRUE(r.failure.has_value());
      EXPECT_EQ(r.failure->message(), c.failure);
      // The broken inputs carry this token text, and a message that quoted its input would leak it
      // into logs.
      EXPECT_EQ(r.failure->message().find("secret-tok"), std::string::npos);
    }
    EXPECT_EQ(r.cache.ServicePrincipals.size(), c.principals);
    EXPECT_EQ(r.cache.Login.has_value(), c.login);
  }
}

// The path is cleaned by its text: doubled slashes and "." vanish and "x/.." cancels out, while a
// relative HOME stays relative. An empty HOME fails with the same message as an unset one.
TEST(CacheFile, PathComesFromHome) {
  const struct {
    std::optional<std::string> home;
    const char* want;  // nullptr: the failure
  } cases[] = {
      {"/home/u", "/home/u/.config/zel/creds-cache.json"},
      {"/home/u//", "/home/u/.config/zel/creds-cache.json"},
      {"/home/x/../u/.", "/home/u/.config/zel/creds-cache.json"},
      {"rel", "rel/.config/zel/creds-cache.json"},
      {"", nullptr},
      {std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("<unset>"));
    std::map<std::string, std::string, std::less<>> vars;
    // Left out of the map for nullopt, so that row tests a missing variable and not an empty one.
    if (c.home) vars["HOME"] = *c.home;
    base::Result<std::string> path = TokenCacheFile(base::mapEnv(vars));
    if (c.want != nullptr) {
      ASSERT_TRUE(path.ok()) << path.error().message();
      EXPECT_EQ(path.value(), c.want);
    } else {
      ASSERT_FALSE(path.ok());
      EXPECT_EQ(path.error().message(),
                "failed to retrieve user's home directory path: $HOME is not defined");
    }
  }
}

TEST(CacheFile, PruningKeepsRefreshableEntriesAndLogin) {
  const base::Time now = at("2025-06-01T12:00:00Z");
  TokenCache cache;
  // Long expired and without a refresh token, yet it must stay: pruning does not touch the login.
  cache.Login = cacheEntry{"l", "", at("2000-01-01T00:00:00Z")};
  // One nanosecond before `now`, against one nanosecond after it for "live", so a comparison in
  // whole seconds would fail here.
  cache.ServicePrincipals["expired"] = {"a", "", at("2025-06-01T11:59:59.999999999Z")};
  cache.ServicePrincipals["refreshable"] = {"b", "r", at("2000-01-01T00:00:00Z")};
  cache.ServicePrincipals["live"] = {"c", "", at("2025-06-01T12:00:00.000000001Z")};
  // The zero time gets no special treatment: it lies before `now`, so the entry goes.
  cache.ServicePrincipals["no-expiry"] = {"d", "", base::Time{}};
  // This is 11:59:59Z, one second too old, and the next entry is 12:00:01Z. Comparing the clock
  // digits without their offsets would wrongly keep this one.
  cache.Workloads["expired"] = {"e", "", at("2025-06-01T13:59:59+02:00")};
  cache.Workloads["live"] = {"f", "", at("2025-06-01T14:00:01+02:00")};
  removeExpiredTokens(cache, now);

  std::vector<std::string> principals;
  for (const auto& [k, v] : cache.ServicePrincipals) principals.push_back(k);
  EXPECT_EQ(principals, (std::vector<std::string>{"live", "refreshable"}));
  ASSERT_EQ(cache.Workloads.size(), 1u);
  EXPECT_TRUE(cache.Workloads.count("live"));
  EXPECT_TRUE(cache.Login.has_value());
}

// The umask is shared by the whole process and cuts the bits of newly created files, so it is
// fixed at 022 for predictable results and put back afterwards.
class CacheFileWrite : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  static unsigned bits(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type and keeps the permission bits along with setuid, setgid and sticky. stat
    // follows links, so a link would show its target's bits.
    return st.st_mode & 07777;
  }

  TempHome home_;
  mode_t oldMask_ = 0;
};

TEST_F(CacheFileWrite, CreatesDirectoryAndFileWithTheirBits) {
  TokenCache cache;
  cache.ServicePrincipals["id"] = {"tok", "", at("2030-01-01T00:00:00Z")};
  ASSERT_TRUE(writeCache(cache, home_.cacheFile()).ok());
  EXPECT_EQ(readFile(home_.cacheFile()), encodeCache(cache));
  // A umask of 022 takes nothing from 0700, so the owner-only mode must appear unchanged, while
  // the directories are readable by others.
  EXPECT_EQ(bits(home_.cacheFile()), 0700u);
  EXPECT_EQ(bits(home_.path() + "/.config/zel"), 0755u);
  EXPECT_EQ(bits(home_.path() + "/.config"), 0755u);

  DecodeResult back = readCache(home_.cacheFile());
  EXPECT_FALSE(back.failure.has_value());
  EXPECT_EQ(back.cache, cache);

  // No temporary file is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(home_.path() + "/.config/zel")) {
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(CacheFileWrite, ExistingFileKeepsItsBitsAndALinkStaysALink) {
  writeFile(home_.cacheFile(), "{}");
  // Unlike the 0700 of a newly created file, so a write that lost the existing bits would show.
  ASSERT_EQ(::chmod(home_.cacheFile().c_str(), 0640), 0);
  TokenCache cache;
  cache.ServicePrincipals["id"] = {"tok", "", base::Time{}};
  ASSERT_TRUE(writeCache(cache, home_.cacheFile()).ok());
  EXPECT_EQ(bits(home_.cacheFile()), 0640u);
  EXPECT_EQ(readFile(home_.cacheFile()), encodeCache(cache));

  const std::string real = home_.path() + "/elsewhere.json";
  const std::string link = home_.path() + "/.config/zel/linked.json";
  writeFile(real, "{}");
  std::filesystem::create_symlink(real, link);
  // Writing through the link must update its target; replacing the path itself would leave a
  // regular file where the link was.
  ASSERT_TRUE(writeCache(cache, link).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(readFile(real), encodeCache(cache));
}

TEST_F(CacheFileWrite, ReadAndWriteFailuresAreWorded) {
  // A regular file where a directory should be stops even root.
  writeFile(home_.path() + "/.config", "not a directory");
  const std::string blocked = home_.cacheFile();
  // The file in the way is the parent of the directory to be created, so the message names .config
  // and not the cache file.
  base::Status s = writeCache(TokenCache{}, blocked);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "failed to create credential cache directory, mkdir " +
                                     home_.path() + "/.config: not a directory");

  DecodeResult missing = readCache(blocked);
  EXPECT_TRUE(missing.failure.has_value());  // ENOTDIR is not "does not exist"

  const std::string dirAsFile = home_.path() + "/dir.json";
  // A directory can be opened for reading, and only the read itself fails, which is why the
  // expected message says "read".
  std::filesystem::create_directories(dirAsFile);
  DecodeResult unreadable = readCache(dirAsFile);
  ASSERT_TRUE(unreadable.failure.has_value());
  EXPECT_EQ(unreadable.failure->message(), "failed to read credentials cache from \"" + dirAsFile +
                                               "\": read " + dirAsFile + ": is a directory");
  base::Status overDir = writeCache(TokenCache{}, dirAsFile);
  ASSERT_FALSE(overDir.ok());
  // rfind with position 0 tests for a prefix; the system's part of the message is left open.
  EXPECT_EQ(overDir.error().message().rfind("failed to write cached credentials to file: ", 0), 0u);

  // A file that does not exist is the normal state before the first write: an empty cache and no
  // failure.
  DecodeResult none = readCache(home_.path() + "/absent.json");
  EXPECT_FALSE(none.failure.has_value());
  EXPECT_EQ(none.cache, TokenCache{});
}

}  // namespace
}  // namespace tokencache

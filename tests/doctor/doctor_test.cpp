#include "doctor/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/landlock.h"
#include "base/sha256.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/sandbox_process.h"
#include "tokencache/cache.h"

namespace {

using doctor::CheckResult;
using doctor::Mark;
using Env = std::map<std::string, std::string, std::less<>>;

const char* const kNames[] = {"variables", "settings", "cache", "network",
                              "tls",       "token",    "search"};

std::string markText(Mark m) {
  switch (m) {
    case Mark::kPass:
      return "pass";
    case Mark::kWarn:
      return "warn";
    case Mark::kFail:
      return "FAIL";
    case Mark::kSkip:
      break;
  }
  return "skip";
}

std::string describe(const std::vector<CheckResult>& results) {
  std::string out;
  for (const CheckResult& c : results) {
    out += markText(c.mark) + " " + c.name + ": " + c.found + " | " + c.fix + "\n";
  }
  return out;
}

class DoctorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testsupport::SandboxProcess::start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    sandbox_ = std::move(started).value().release();
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sandbox_, nullptr);
    ASSERT_TRUE(sandbox_->reset().ok());
    // A fresh home each time: the table of failing rows sets up again for each of its cases.
    homeDir_.emplace("pellux-doctor-home");
    home_ = homeDir_->path();
    env_.clear();
    for (const auto& [k, v] : sandbox_->serverEnv(home_)) env_[k] = v;
  }

  std::vector<CheckResult> run(const doctor::DoctorOptions& options = {}) {
    std::vector<CheckResult> results = doctor::runChecks(base::mapEnv(env_), options);
    EXPECT_EQ(results.size(), std::size(kNames));
    for (std::size_t i = 0; i < results.size() && i < std::size(kNames); ++i) {
      EXPECT_EQ(results[i].name, kNames[i]);
      // A failure always says what to do about it.
      if (results[i].mark == Mark::kFail) {
        EXPECT_FALSE(results[i].fix.empty()) << results[i].name;
      }
    }
    return results;
  }

  // The marks in order, as one word each: "pass pass ... pass".
  static std::string marks(const std::vector<CheckResult>& results) {
    std::string out;
    for (const CheckResult& c : results) out += (out.empty() ? "" : " ") + markText(c.mark);
    return out;
  }

  static const CheckResult& row(const std::vector<CheckResult>& results, const std::string& name) {
    for (const CheckResult& c : results) {
      if (c.name == name) return c;
    }
    static const CheckResult none;
    ADD_FAILURE() << "no row " << name;
    return none;
  }

  std::string cacheFile() const { return home_ + "/.config/zel/creds-cache.json"; }

  static testsupport::SandboxProcess* sandbox_;
  std::optional<testsupport::TempDir> homeDir_;
  std::string home_;
  Env env_;
};

testsupport::SandboxProcess* DoctorTest::sandbox_ = nullptr;

TEST_F(DoctorTest, TheWholeRoadPassesAndNeverShowsTheSecretOrTheToken) {
  // First run: no cache yet, the token comes from the provider.
  std::vector<CheckResult> first = run();
  EXPECT_EQ(marks(first), "pass pass pass pass warn pass pass") << describe(first);
  EXPECT_NE(row(first, "cache").found.find("will be made at the first token request"),
            std::string::npos);
  EXPECT_NE(row(first, "token").found.find("requested from the identity provider"),
            std::string::npos);
  EXPECT_NE(row(first, "tls").found.find("certificate not checked (ZEL_AUTH_TLS=insecure)"),
            std::string::npos);
  EXPECT_NE(row(first, "tls").found.find("plain HTTP (ZEL_API_TLS=disabled)"), std::string::npos);
  EXPECT_NE(row(first, "search").found.find("1 data source found"), std::string::npos);
  EXPECT_NE(row(first, "variables")
                .found.find("ZEL_CLIENT_SECRET (14 chars, sha256 " +
                            base::sha256Hex("sandbox-secret").substr(0, 8)),
            std::string::npos);

  // Second run: the cached token is reused, and the provider is not asked again.
  auto before = sandbox_->counters();
  ASSERT_TRUE(before.ok());
  std::vector<CheckResult> second = run();
  EXPECT_EQ(marks(second), "pass pass pass pass warn pass pass") << describe(second);
  EXPECT_NE(row(second, "cache").found.find("a token for this client ID valid until"),
            std::string::npos);
  EXPECT_NE(row(second, "cache").found.find("lock taken in"), std::string::npos);
  EXPECT_NE(row(second, "token").found.find("reused from the cache"), std::string::npos);
  auto after = sandbox_->counters();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->tokenRequests, before->tokenRequests);
  EXPECT_EQ(after->apiRequests, before->apiRequests + 1);

  // The report in both forms, checked for the secret and the cached token.
  const tokencache::DecodeResult cache = tokencache::readCache(cacheFile());
  ASSERT_EQ(cache.cache.ServicePrincipals.count("sandbox-client"), 1u);
  const std::string token = cache.cache.ServicePrincipals.at("sandbox-client").AccessToken;
  ASSERT_FALSE(token.empty());
  EXPECT_NE(row(second, "token").found.find("(token " + doctor::fingerprint(token) + ")"),
            std::string::npos);
  for (bool json : {false, true}) {
    const std::string text = doctor::formatResults(second, doctor::DoctorOptions{json});
    EXPECT_EQ(text.find("sandbox-secret"), std::string::npos);
    EXPECT_EQ(text.find(token), std::string::npos);
    if (json) {
      const nlohmann::json doc = nlohmann::json::parse(text);
      ASSERT_EQ(doc.at("checks").size(), 7u);
      EXPECT_EQ(doc.at("checks").at(4).at("mark"), "warning");
      EXPECT_EQ(doc.at("checks").at(6).at("found"), second[6].found);
      EXPECT_EQ(doc.at("summary"),
                nlohmann::json::parse(R"({"passed":6,"warnings":1,"failed":0,"skipped":0})"));
      EXPECT_EQ(doc.at("ok"), true);
    } else {
      EXPECT_EQ(text.substr(0, 18), "[pass] variables: ");
      EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1),
                "6 passed, 1 warning, 0 failed\n");
    }
  }
}

TEST_F(DoctorTest, VariablesThatCannotBeUsed) {
  const struct {
    std::string name, value, found;
  } cases[] = {
      {"ZEL_CLIENT_ID", "", "ZEL_CLIENT_ID is not set"},
      {"ZEL_PROJECT_ID", "  \t", "ZEL_PROJECT_ID is blank"},
      {"ZEL_CLIENT_SECRET", "${ZEL_CLIENT_SECRET}",
       "ZEL_CLIENT_SECRET holds an unexpanded placeholder (${...} form) (20 chars, sha256 "},
      {"ZEL_CLIENT_ID", "$ZEL_CLIENT_ID",
       "ZEL_CLIENT_ID holds an unexpanded placeholder ($NAME form) \"$ZEL_CLIENT_ID\""},
      {"ZEL_PROJECT_ID", "${env:ZEL_PROJECT_ID}", "ZEL_PROJECT_ID holds an unexpanded placeholder"},
      {"ZEL_PROJECT_ID", "<Ostrel Pellux project ID>",
       "ZEL_PROJECT_ID holds an unexpanded placeholder (<...> form)"},
      {"ZEL_CLIENT_ID", " sandbox-client", "ZEL_CLIENT_ID has white space around it"},
      {"ZEL_CLIENT_SECRET", "\"sandbox-secret\"",
       "ZEL_CLIENT_SECRET is wrapped in quotes (16 chars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    for (const auto& [k, v] : sandbox_->serverEnv(home_)) env_[k] = v;
    env_[c.name] = c.value;
    const std::vector<CheckResult> results = run();
    const CheckResult& vars = row(results, "variables");
    EXPECT_EQ(vars.mark, Mark::kFail) << describe(results);
    EXPECT_NE(vars.found.find(c.found), std::string::npos) << vars.found;
    const std::string report = doctor::formatResults(results, {});
    EXPECT_EQ(report.find("sandbox-secret"), std::string::npos) << report;
    // What cannot be used is not sent: no token with bad credentials, no search in a bad project.
    if (c.name == "ZEL_PROJECT_ID") {
      EXPECT_EQ(row(results, "token").mark, Mark::kPass);
      EXPECT_EQ(row(results, "search").mark, Mark::kSkip);
    } else {
      EXPECT_EQ(row(results, "token").mark, Mark::kSkip);
      EXPECT_EQ(row(results, "search").mark, Mark::kSkip);
    }
  }
}

TEST_F(DoctorTest, FailingRows) {
  const std::string authPort = sandbox_->authUrl().substr(sandbox_->authUrl().rfind(':') + 1);
  const struct {
    std::string what;
    Env set;
    std::function<void()> arrange;
    std::string marks;
    std::string failing;  // the first failing row
    std::string found;    // in its found text
    std::string fix;      // in its fix
  } cases[] = {
      {"wrong secret",
       {{"ZEL_CLIENT_SECRET", "not-the-secret"}},
       nullptr,
       "pass pass pass pass warn FAIL skip",
       "token",
       "refused by the identity provider: invalid_client (HTTP 401)",
       "wrong or was rotated"},
      {"refused token",
       {},
       [] {
         ASSERT_TRUE(sandbox_
                         ->control("POST", "token-fault",
                                   {{"status", 400},
                                    {"count", -1},
                                    {"body", R"({"error":"unauthorized_client"})"}})
                         .ok());
       },
       "pass pass pass pass warn FAIL skip",
       "token",
       "refused by the identity provider: unauthorized_client (HTTP 400)",
       "may not use the client-credentials grant"},
      {"provider failing",
       {},
       [] { ASSERT_TRUE(sandbox_->refuseTokens(503).ok()); },
       "pass pass pass pass warn FAIL skip",
       "token",
       "server_error (HTTP 503)",
       "try again later"},
      {"missing project",
       {{"ZEL_PROJECT_ID", "no-such-project"}},
       nullptr,
       "pass pass pass pass warn pass FAIL",
       "search",
       "project \"no-such-project\" not found (HTTP 404)",
       "The project ID is wrong"},
      {"access refused",
       {},
       [] {
         testsupport::ApiFault fault;
         fault.status = 403;
         ASSERT_TRUE(sandbox_->failNextApiRequests(fault).ok());
       },
       "pass pass pass pass warn pass FAIL",
       "search",
       "access refused (HTTP 403)",
       "lacks access"},
      {"service failing",
       {},
       [] {
         testsupport::ApiFault fault;
         fault.status = 500;
         ASSERT_TRUE(sandbox_->failNextApiRequests(fault).ok());
       },
       "pass pass pass pass warn pass FAIL",
       "search",
       "HTTP 500: {\"error\":\"injected failure\",\"status\":500}",
       "try again later"},
      {"closed port",
       {{"ZEL_API_ADDRESS", "127.0.0.1:" + std::to_string(testsupport::closedPort())}},
       nullptr,
       "pass pass pass FAIL warn pass FAIL",
       "network",
       "API 127.0.0.1:",
       "Check the address and port of the API"},
      {"bad TLS word",
       {{"ZEL_AUTH_TLS", ""}},
       nullptr,
       "pass FAIL pass skip skip skip skip",
       "settings",
       "invalid TLS setting value: \"\"",
       "\"insecure\" or \"disabled\""},
      {"refusing proxy",
       {{"HTTPS_PROXY", sandbox_->proxyUrl()},
        {"ZEL_AUTH_URL", "https://auth.sandbox.test:" + authPort}},
       [] { ASSERT_TRUE(sandbox_->refuseProxy(403).ok()); },
       "pass pass pass FAIL warn FAIL skip",
       "network",
       "via proxy " + sandbox_->proxyUrl() + ": the proxy refused the tunnel (HTTP 403)",
       "or name the host in NO_PROXY"},
      {"unknown host",
       {{"ZEL_AUTH_URL", "https://no-such-host.invalid"}},
       nullptr,
       "pass pass pass FAIL warn FAIL skip",
       "network",
       "name not resolved",
       "DNS settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sandbox_->reset().ok());
    SetUp();
    for (const auto& [k, v] : c.set) env_[k] = v;
    if (c.arrange) c.arrange();
    const std::vector<CheckResult> results = run();
    EXPECT_EQ(marks(results), c.marks) << describe(results);
    const CheckResult& failing = row(results, c.failing);
    EXPECT_EQ(failing.mark, Mark::kFail);
    EXPECT_NE(failing.found.find(c.found), std::string::npos) << failing.found;
    EXPECT_NE(failing.fix.find(c.fix), std::string::npos) << failing.fix;
    const std::string report = doctor::formatResults(results, {});
    EXPECT_NE(report.find("[FAIL] " + c.failing + ": "), std::string::npos);
    EXPECT_EQ(report.find("sandbox-secret"), std::string::npos);
  }
}

TEST_F(DoctorTest, UntrustedCertificateNamesTheTrustStore) {
  env_.erase("ZEL_AUTH_TLS");
  std::vector<CheckResult> results = run();
  EXPECT_EQ(marks(results), "pass pass pass pass FAIL FAIL skip") << describe(results);
  const CheckResult& tls = row(results, "tls");
  EXPECT_NE(tls.found.find("identity provider: certificate not trusted ("), std::string::npos)
      << tls.found;
  EXPECT_NE(tls.found.find("CA file "), std::string::npos);
  EXPECT_NE(tls.fix.find("SSL_CERT_FILE"), std::string::npos);
  EXPECT_NE(tls.fix.find("SSL_CERT_DIR"), std::string::npos);

  // The trust store in use is the one the variables name (here one without certificates).
  const std::string bundle = home_ + "/other-ca.pem";
  std::ofstream(bundle) << "";
  env_["SSL_CERT_FILE"] = bundle;
  results = run();
  EXPECT_EQ(row(results, "tls").mark, Mark::kFail) << describe(results);
  EXPECT_NE(row(results, "tls").found.find("CA file " + bundle + " (SSL_CERT_FILE)"),
            std::string::npos)
      << row(results, "tls").found;
}

TEST_F(DoctorTest, ThroughAProxyThatLetsThrough) {
  const std::string authPort = sandbox_->authUrl().substr(sandbox_->authUrl().rfind(':') + 1);
  env_["HTTPS_PROXY"] = sandbox_->proxyUrl();
  env_["ZEL_AUTH_URL"] = "https://auth.sandbox.test:" + authPort;
  const std::vector<CheckResult> results = run();
  EXPECT_EQ(marks(results), "pass pass pass pass warn pass pass") << describe(results);
  EXPECT_NE(row(results, "settings").found.find("via proxy " + sandbox_->proxyUrl()),
            std::string::npos);
  EXPECT_NE(row(results, "network").found.find("tunnel open"), std::string::npos);
  auto counters = sandbox_->counters();
  ASSERT_TRUE(counters.ok());
  // One tunnel for the network check, at least one for the token request.
  EXPECT_GE(counters->proxyRequests, 2);
}

TEST_F(DoctorTest, AHandshakeNeverAnsweredIsNoMissingConnection) {
  const testsupport::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string address = "127.0.0.1:" + std::to_string(silent.port());
  env_["ZEL_API_ADDRESS"] = address;
  env_.erase("ZEL_API_TLS");
  // Without a project the search, which would wait for the API as long as a tool call does, is
  // not run.
  env_["ZEL_PROJECT_ID"] = "";
  doctor::DoctorOptions options;
  options.probeTimeout = std::chrono::milliseconds(300);
  const std::vector<CheckResult> results = run(options);
  EXPECT_EQ(marks(results), "FAIL pass pass pass FAIL pass skip") << describe(results);
  EXPECT_NE(row(results, "network").found.find("API " + address + ": resolved in "),
            std::string::npos)
      << row(results, "network").found;
  const CheckResult& tls = row(results, "tls");
  EXPECT_NE(tls.found.find("API: connected to " + address + " in "), std::string::npos)
      << tls.found;
  EXPECT_NE(tls.found.find(", TLS handshake unanswered ("), std::string::npos) << tls.found;
  EXPECT_NE(tls.fix.find(address + " is the TLS port of the API"), std::string::npos) << tls.fix;
}

TEST_F(DoctorTest, CacheThatCannotBeWritten) {
  // A file where the directory must go stops even root, unlike permission bits.
  std::ofstream(home_ + "/.config") << "in the way";
  std::vector<CheckResult> results = run();
  EXPECT_EQ(marks(results), "pass pass FAIL pass warn warn pass") << describe(results);
  EXPECT_NE(row(results, "cache").found.find(home_ + "/.config is not a directory"),
            std::string::npos)
      << row(results, "cache").found;
  EXPECT_NE(row(results, "token").found.find("failed to write credentials to cache"),
            std::string::npos)
      << row(results, "token").found;

  std::filesystem::remove(home_ + "/.config");
  std::filesystem::create_directories(home_ + "/.config/zel");
  ::chmod((home_ + "/.config/zel").c_str(), 0555);
  if (::geteuid() != 0) {
    results = run();
    EXPECT_EQ(row(results, "cache").mark, Mark::kFail) << describe(results);
    EXPECT_NE(row(results, "cache").found.find("cannot write to " + home_ + "/.config/zel"),
              std::string::npos);
  }
}

TEST_F(DoctorTest, CacheFileWarnings) {
  std::filesystem::create_directories(home_ + "/.config/zel");
  std::ofstream(cacheFile()) << "not json";
  ::chmod(cacheFile().c_str(), 0644);
  const std::vector<CheckResult> results = run();
  const CheckResult& cache = row(results, "cache");
  EXPECT_EQ(cache.mark, Mark::kWarn) << describe(results);
  EXPECT_NE(cache.found.find("(mode 0644)"), std::string::npos);
  EXPECT_NE(cache.found.find("readable by other users"), std::string::npos);
  EXPECT_NE(cache.found.find("failed to unmarshal cached credentials"), std::string::npos);
  EXPECT_NE(cache.fix.find("chmod 600"), std::string::npos);
}

TEST_F(DoctorTest, WithoutHome) {
  env_.erase("HOME");
  const std::vector<CheckResult> results = run();
  EXPECT_EQ(marks(results), "pass FAIL FAIL skip skip skip skip") << describe(results);
  EXPECT_EQ(row(results, "cache").found, "HOME is not set, so there is no token cache");
}

TEST_F(DoctorTest, AMissingHomeIsNamedAndNotMade) {
  const std::string gone = home_ + "/gone";
  env_["HOME"] = gone;
  const std::vector<CheckResult> results = run();
  EXPECT_EQ(marks(results), "pass pass FAIL pass warn warn pass") << describe(results);
  EXPECT_EQ(row(results, "cache").found,
            "the home directory " + gone +
                " does not exist, and the token cache is not made there: every process asks the "
                "identity provider for its own token");
  EXPECT_NE(row(results, "token").found.find("the home directory " + gone + " does not exist"),
            std::string::npos)
      << row(results, "token").found;
  EXPECT_FALSE(std::filesystem::exists(gone));
}

// A cache file linked out of its folder: the server writes it where the link ends, except in the
// home directory itself, which its confinement keeps closed (where the kernel confines at all).
TEST_F(DoctorTest, ACacheFileLinkedElsewhere) {
  const bool confined = base::landlockAbi() > 0;
  const struct {
    const char* linkedTo;
    bool warned;
  } cases[] = {
      {"dotfiles/zel/creds-cache.json", false},
      {"creds-cache.json", confined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linkedTo);
    SetUp();
    const std::string target = home_ + "/" + c.linkedTo;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::filesystem::create_directories(home_ + "/.config/zel");
    std::filesystem::create_symlink(target, cacheFile());
    const std::vector<CheckResult> results = run();
    const CheckResult& cache = row(results, "cache");
    EXPECT_EQ(cache.mark, c.warned ? Mark::kWarn : Mark::kPass) << describe(results);
    const std::string links = "the file links to " + target;
    EXPECT_NE(cache.found.find(c.warned ? links + ", but " + home_ +
                                              " is the home directory: the server cannot write "
                                              "the cache there"
                                        : links),
              std::string::npos)
        << cache.found;
    if (c.warned) {
      EXPECT_EQ(cache.fix, "Replace the link " + cacheFile() +
                               " with the file itself, or link it to a file in a folder of its "
                               "own.");
    }
  }
}

TEST_F(DoctorTest, ExitStatusAndOutput) {
  testsupport::LogCapture report;
  EXPECT_EQ(doctor::runDoctor(base::mapEnv(env_), {true}, report.fd()), 0);
  env_["ZEL_PROJECT_ID"] = "no-such-project";
  EXPECT_EQ(doctor::runDoctor(base::mapEnv(env_), {false}, report.fd()), 1);
  const std::string text = report.text();
  const std::size_t split = text.find("\n}\n") + 3;
  EXPECT_EQ(nlohmann::json::parse(text.substr(0, split)).at("ok"), true);
  EXPECT_NE(text.find("\n5 passed, 1 warning, 1 failed\n", split), std::string::npos) << text;
}

TEST(FingerprintTest, ShowsTheLengthAndTheDigestsStart) {
  EXPECT_EQ(doctor::fingerprint("abc"), "3 chars, sha256 ba7816bf");
}

}  // namespace

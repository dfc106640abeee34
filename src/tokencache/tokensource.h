// The caching token source: every Token call goes through the per-user cache file, and only when
// it holds no token with enough lifetime left does the inner source answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "oauth2/login_config.h"
#include "oauth2/token.h"
#include "tokencache/cache.h"

namespace tokencache {

inline constexpr const char* kServicePrincipal = "service-principal";
inline constexpr const char* kWorkload = "workload";
inline constexpr const char* kLogin = "login";
inline constexpr std::int64_t kCacheMarginSeconds = 15;  // a cached token needs more than this left

// How long a Token call waits for another process of ours to finish with the cache file before it
// goes on without the lock.
inline constexpr std::chrono::milliseconds kDefaultLockWait{5000};

// Renews an interactive-login token with its refresh token.
using RefreshFunc = std::function<base::Result<oauth2::Token>(
    const oauth2::Config&, const oauth2::Token&, const base::Context&)>;

// What the source takes from the world; tests put their own.
struct SourceEnvironment {
  const base::Clock* clock = &base::systemClock();
  base::PlainLogger* diag = &base::diagLog();
  std::chrono::milliseconds lockWait = kDefaultLockWait;
  // Unset: interactive login is not part of this build, so a refresh always fails.
  RefreshFunc refresh;
};

class cachingTokenSource final : public oauth2::TokenSource {
 public:
  cachingTokenSource(std::string cacheFile, std::string sourceType, std::string sourceIdentifier,
                     std::shared_ptr<oauth2::TokenSource> oauthTokenSource,
                     std::optional<oauth2::Config> oauthConfig, SourceEnvironment environment = {});

  // Safe from several threads: one lock for the whole process serialises every call of every
  // caching source, and a file lock does the same between our processes for every call that may
  // write the file.
  base::Result<oauth2::Token> Token() override;

  const std::string& cacheFile() const { return cacheFile_; }
  const std::string& sourceType() const { return sourceType_; }
  const std::string& sourceIdentifier() const { return sourceIdentifier_; }
  const std::shared_ptr<oauth2::TokenSource>& inner() const { return oauthTokenSource_; }

 private:
  // The cached token when the call can neither write the file nor need a new token.
  std::optional<oauth2::Token> tokenWithoutWriting();
  base::Result<oauth2::Token> entryToken(DecodeResult& cache,
                                         std::map<std::string, cacheEntry>& entries);
  base::Result<oauth2::Token> loginToken(DecodeResult& cache);
  base::Result<oauth2::Token> getValidToken(const std::optional<cacheEntry>& entry);
  base::Error failedToObtain(DecodeResult& cache, const base::Error& cause);
  void writeAfterObtaining(DecodeResult& cache);
  base::Status writeIfChanged(DecodeResult& cache);

  std::string cacheFile_;
  std::string sourceType_;
  std::string sourceIdentifier_;
  std::shared_ptr<oauth2::TokenSource> oauthTokenSource_;
  std::optional<oauth2::Config> oauthConfig_;
  SourceEnvironment env_;
  CacheReader reader_;
  bool swept_ = false;  // what dead writers left has been removed
};

// Removes the interactive-login entry from the cache file; failures of reading or writing are
// returned unchanged.
base::Status ClearLoginCache(const std::string& cacheFile);

}  // namespace tokencache

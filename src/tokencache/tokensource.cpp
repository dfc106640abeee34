#include "tokencache/tokensource.h"

#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "tokencache/lock.h"

namespace tokencache {
namespace {

// Serialises token requests and cache-file access of the whole process.
std::mutex& processLock() {
  static std::mutex mu;
  return mu;
}

constexpr std::chrono::seconds kRefreshTimeout{5};

// A cached token is taken only with more than the margin of its lifetime left.
bool freshEnough(const base::Time& expiry, const base::Time& now) {
  return oauth2::timeBefore(oauth2::addSeconds(now, kCacheMarginSeconds), expiry);
}

oauth2::Token tokenOf(const cacheEntry& e) {
  oauth2::Token t;
  t.AccessToken = e.AccessToken;
  t.RefreshToken = e.RefreshToken;
  t.Expiry = e.AccessTokenExpiry;
  return t;
}

cacheEntry entryOf(const oauth2::Token& t) { return {t.AccessToken, t.RefreshToken, t.Expiry}; }

// The cache's map of a source's kind, or none for the interactive login.
template <typename Cache>  // TokenCache, const or not
auto entriesOf(Cache& cache, std::string_view sourceType) -> decltype(&cache.Workloads) {
  if (sourceType == kServicePrincipal) return &cache.ServicePrincipals;
  if (sourceType == kWorkload) return &cache.Workloads;
  return nullptr;
}

}  // namespace

cachingTokenSource::cachingTokenSource(std::string cacheFile, std::string sourceType,
                                       std::string sourceIdentifier,
                                       std::shared_ptr<oauth2::TokenSource> oauthTokenSource,
                                       std::optional<oauth2::Config> oauthConfig,
                                       SourceEnvironment environment)
    : cacheFile_(std::move(cacheFile)),
      sourceType_(std::move(sourceType)),
      sourceIdentifier_(std::move(sourceIdentifier)),
      oauthTokenSource_(std::move(oauthTokenSource)),
      oauthConfig_(std::move(oauthConfig)),
      env_(std::move(environment)) {}

base::Result<oauth2::Token> cachingTokenSource::Token() {
  std::lock_guard lock(processLock());
  // What a writer killed mid-write left goes at the first call of a process that uses the cache,
  // whether or not this one ever writes: a token must not stay in a file that nothing owns.
  if (!swept_) {
    sweepTempFiles(cacheFile_);
    swept_ = true;
  }
  if (std::optional<oauth2::Token> token = tokenWithoutWriting()) return *std::move(token);

  const CacheFileLock fileLock(cacheFile_, env_.lockWait);
  if (!fileLock.held()) {
    env_.diag->print(fmt::format("could not lock the credentials cache, going on without it: {}",
                                 fileLock.failure()));
  }

  // A fresh read under the lock: what was read without it may have changed since. `read.text`
  // follows what the file holds, so that writes of unchanged content are skipped. The pruned cache
  // is written once, together with the token obtained, not also before: one replacement of the
  // file per new token.
  DecodeResult read = reader_.read(cacheFile_);
  if (read.failure) env_.diag->print(read.failure->message());
  removeExpiredTokens(read.cache, base::Time::utc(env_.clock->now()));

  if (std::map<std::string, cacheEntry>* entries = entriesOf(read.cache, sourceType_)) {
    return entryToken(read, *entries);
  }
  return loginToken(read);
}

// The file lock keeps two of our processes from writing over what the other has just written. A
// call that finds a usable token in a file that reads cleanly, with nothing to prune and nothing to
// rewrite, writes nothing, so it needs no lock: every writer of ours replaces the file whole, so
// the text read is a state the file had, and the call answers what it would have answered under the
// lock taken an instant earlier. Anything else goes the locked way, from a fresh read.
std::optional<oauth2::Token> cachingTokenSource::tokenWithoutWriting() {
  const DecodeResult& read = reader_.read(cacheFile_);
  if (read.failure || !read.text) return std::nullopt;
  const TokenCache& cache = read.cache;
  const base::Time now = base::Time::utc(env_.clock->now());
  if (hasExpiredTokens(cache, now)) return std::nullopt;
  if (!reader_.lastIsExact()) return std::nullopt;
  const cacheEntry* entry = nullptr;
  if (const std::map<std::string, cacheEntry>* entries = entriesOf(cache, sourceType_)) {
    if (const auto it = entries->find(sourceIdentifier_); it != entries->end()) entry = &it->second;
  } else if (cache.Login) {
    entry = &*cache.Login;
  }
  if (entry == nullptr || !freshEnough(entry->AccessTokenExpiry, now)) return std::nullopt;
  return tokenOf(*entry);
}

base::Result<oauth2::Token> cachingTokenSource::entryToken(
    DecodeResult& read, std::map<std::string, cacheEntry>& entries) {
  std::optional<cacheEntry> entry;
  if (auto it = entries.find(sourceIdentifier_); it != entries.end()) entry = it->second;
  base::Result<oauth2::Token> token = getValidToken(entry);
  if (!token) return failedToObtain(read, token.error());
  entries[sourceIdentifier_] = entryOf(token.value());
  writeAfterObtaining(read);
  return token;
}

base::Result<oauth2::Token> cachingTokenSource::loginToken(DecodeResult& read) {
  const std::optional<cacheEntry> entry = read.cache.Login;
  base::Result<oauth2::Token> token = getValidToken(entry);
  if (!token) return failedToObtain(read, token.error());
  if (entry && entry->AccessToken == token->AccessToken) {
    (void)writeIfChanged(read);  // the pruning alone, as silent as on failure
    return token;
  }
  read.cache.Login = entryOf(token.value());
  writeAfterObtaining(read);
  return token;
}

// writeCacheIfChanged, without encoding the cache when it is known to be the file's text already.
base::Status cachingTokenSource::writeIfChanged(DecodeResult& read) {
  if (reader_.isEncodingOf(read.cache, read.text)) return base::okStatus();
  return writeCacheIfChanged(read.cache, cacheFile_, read.text);
}

// Without a token the file still gets what the read and the pruning made of it, and a failure to
// write it is not worth a line of its own.
base::Error cachingTokenSource::failedToObtain(DecodeResult& read, const base::Error& cause) {
  (void)writeIfChanged(read);
  return base::Error::wrap("failed to get new token: %w", cause);
}

void cachingTokenSource::writeAfterObtaining(DecodeResult& read) {
  if (base::Status s = writeIfChanged(read); !s) {
    env_.diag->print(
        fmt::format("failed to write credentials to cache: {}\n", s.error().message()));
  }
}

base::Result<oauth2::Token> cachingTokenSource::getValidToken(
    const std::optional<cacheEntry>& entry) {
  std::optional<oauth2::Token> cached;
  if (entry) {
    cached = tokenOf(*entry);
    const base::Time now = base::Time::utc(env_.clock->now());
    if (freshEnough(cached->Expiry, now)) return *cached;
  }
  if (cached && !cached->RefreshToken.empty() && oauthConfig_) {
    base::Result<oauth2::Token> refreshed =
        env_.refresh
            ? env_.refresh(*oauthConfig_, *cached, base::Context().withTimeout(kRefreshTimeout))
            : base::Result<oauth2::Token>(
                  base::Error("refreshing an interactive login is not available in this build"));
    if (refreshed) return refreshed;
    env_.diag->print(fmt::format("failed to refresh the token: {}\n", refreshed.error().message()));
  }
  if (oauthTokenSource_) return oauthTokenSource_->Token();
  return base::Error("no valid credential source available");
}

base::Status ClearLoginCache(const std::string& cacheFile) {
  std::lock_guard lock(processLock());
  const CacheFileLock fileLock(cacheFile, kDefaultLockWait);
  DecodeResult read = readCache(cacheFile);
  if (read.failure) return *read.failure;
  read.cache.Login.reset();
  return writeCache(read.cache, cacheFile);
}

}  // namespace tokencache

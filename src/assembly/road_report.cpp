/*
 * Supplies a report with three kinds of evidence: the service's last answer, the state of the
 * cached token, and whether the cache file's link and lock are in order. The answers are gathered
 * while requests run, by a transport wrapped around the real one that writes into the caller's
 * record. The cache functions are independent of that record and of each other; each takes the
 * cache file's path and goes through the token cache's own code.
 */
#include "assembly/road_report.h"

#include <chrono>
#include <utility>

#include "base/files.h"
#include "tokencache/cache.h"
#include "tokencache/lock.h"
#include "tokencache/tokensource.h"

namespace assembly {
namespace {

// Keeps a short copy of the body of every answer outside 2xx, and hands the same bytes on.
class RecordingTransport final : public pooledhttp::Transport {
 public:
  RecordingTransport(std::shared_ptr<pooledhttp::Transport> inner, AnswerRecord& record)
      : inner_(std::move(inner)), record_(record) {}

  base::Result<std::unique_ptr<pooledhttp::Response>> RoundTrip(
      pooledhttp::Request& request) override {
    // A request that fails without an answer leaves the record as it was, so the status of an
    // earlier answer stays.
    base::Result<std::unique_ptr<pooledhttp::Response>> resp = inner_->RoundTrip(request);
    if (!resp) return resp;
    record_.status = (*resp)->statusCode;
    if (record_.status < 200 || record_.status > 299) {
      // Reading uses the body up, so the caller gets a new reader over the kept text. If the read
      // fails, both the record and the caller's body are empty.
      base::Result<std::string> body = pooledhttp::ReadAll(*(*resp)->body, std::size_t{64} * 1024);
      record_.errorBody = body ? *body : "";
      (*resp)->body = std::make_unique<pooledhttp::StringReader>(record_.errorBody);
    }
    return resp;
  }
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

 private:
  std::shared_ptr<pooledhttp::Transport> inner_;
  AnswerRecord& record_;
};

}  // namespace

TransportWrapper recordAnswers(AnswerRecord& record) {
  return [&record](std::shared_ptr<pooledhttp::Transport> inner) {
    return std::shared_ptr<pooledhttp::Transport>(
        std::make_shared<RecordingTransport>(std::move(inner), record));
  };
}

base::Result<std::string> tokenCacheFile(const base::EnvLookup& env) {
  return tokencache::TokenCacheFile(env);
}

CachedToken readCachedToken(const std::string& cacheFile, const std::string& clientID) {
  tokencache::DecodeResult read = tokencache::readCache(cacheFile);
  CachedToken out;
  out.failure = std::move(read.failure);
  const auto& entries = read.cache.ServicePrincipals;
  const auto entry = entries.find(clientID);
  // An empty client ID counts as not found, even if the file holds an entry under an empty key. A
  // read failure is still reported through `failure`.
  if (entry == entries.end() || clientID.empty()) return out;
  out.found = true;
  out.expiry = entry->second.AccessTokenExpiry;
  // The cast drops fractions toward zero: 1.9 seconds left gives 1. A token past its expiry gives
  // a negative count.
  out.secondsLeft = std::chrono::duration_cast<std::chrono::seconds>(
                        out.expiry.toSystem() - std::chrono::system_clock::now())
                        .count();
  // The comparison is strict: a token with exactly the margin left is not usable, one with a
  // second more is.
  out.usable =
      !entry->second.AccessToken.empty() && out.secondsLeft > tokencache::kCacheMarginSeconds;
  return out;
}

CacheLink cacheLink(const std::string& cacheFile) {
  tokencache::CacheFolders folders = tokencache::cacheFolders(cacheFile);
  CacheLink out;
  if (folders.linkedDir.empty()) return out;
  const base::Result<std::string> target = base::linkTarget(cacheFile);
  // Must come before the move below, which takes the folder's text away.
  out.target = target ? *target : folders.linkedDir;
  out.folder = std::move(folders.linkedDir);
  out.refusal = std::move(folders.refusal);
  return out;
}

base::Status tryCacheLock(const std::string& cacheFile) {
  // Held only until this function returns; the failure text goes into the returned error.
  const tokencache::CacheFileLock lock(cacheFile, tokencache::kDefaultLockWait);
  if (lock.held()) return base::okStatus();
  return base::Error(lock.failure());
}

}  // namespace assembly

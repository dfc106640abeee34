// An advisory lock between our own processes on a lock file beside the cache file. The lock file
// is never deleted (deleting it would let two processes hold "the" lock on different files).
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tokencache {

class CacheFileLock {
 public:
  // Waits at most `maxWait` for the lock on "<cacheFile>.lock"; on failure, held() is false and
  // failure() says why, so that the caller can go on without it.
  CacheFileLock(const std::string& cacheFile, std::chrono::milliseconds maxWait);
  ~CacheFileLock();
  CacheFileLock(const CacheFileLock&) = delete;
  CacheFileLock& operator=(const CacheFileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  const std::string& failure() const { return failure_; }

 private:
  int fd_ = -1;
  std::string failure_;
};

}  // namespace tokencache

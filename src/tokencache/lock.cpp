#include "tokencache/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "tokencache/cache.h"

namespace tokencache {
CacheFileLock::CacheFileLock(const std::string& cacheFile, std::chrono::milliseconds maxWait) {
  const std::string path = cacheFile + ".lock";
  const auto openLock = [&path] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  };
  // The directory nearly always exists: it is made (or found wanting) only when the open fails.
  int fd = openLock();
  if (fd < 0) {
    if (base::Status s = makeCacheDirectory(cacheFile); !s) {
      failure_ = s.error().message();
      return;
    }
    fd = openLock();
  }
  if (fd < 0) {
    failure_ = fmt::format("open {}: {}", path, base::errnoText(errno));
    return;
  }
  // Polling keeps the wait bounded without a helper thread; a holder is done within milliseconds
  // unless it is asking the identity provider.
  const auto deadline = std::chrono::steady_clock::now() + maxWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      failure_ = fmt::format("flock {}: {}", path, base::errnoText(err));
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      failure_ =
          fmt::format("{} is held by another process for more than {} ms", path, maxWait.count());
      break;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  ::close(fd);
}

CacheFileLock::~CacheFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace tokencache

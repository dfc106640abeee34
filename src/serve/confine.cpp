#include "serve/confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/landlock.h"
#include "base/text.h"
#include "tokencache/cache.h"

// Kernel headers older than the running kernel may lack it; the value is part of the ABI (v3).
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace serve {
namespace {

// Everything that changes the file system, plus executing. Reading is left unhandled, so allowed.
std::uint64_t handledAccess(int abi) {
  std::uint64_t access =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
      LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
      LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
      LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) access |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) access |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return access;
}

// What the token cache needs beneath its directory: replace the file through a temporary one,
// take its lock file, create the directories below.
std::uint64_t cacheAccess(int abi) {
  const std::uint64_t device = LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                               LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK;
  return handledAccess(abi) & ~(LANDLOCK_ACCESS_FS_EXECUTE | device);
}

// What replacing one file needs beneath the folder that a linked cache file ends in: make the
// temporary file, write it, rename it over the file (same folder), remove a dead writer's.
std::uint64_t fileAccess(int abi) {
  std::uint64_t access =
      LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_FILE;
  if (abi >= 3) access |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return access;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Status addRule(int ruleset, const std::string& dir, std::uint64_t access) {
  const Fd opened(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (opened.get() < 0) return base::Error("failed to open " + dir + ": " + base::errnoText(errno));
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = access;
  beneath.parent_fd = opened.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath,
                static_cast<unsigned>(0)) != 0) {
    return base::Error("failed to add a Landlock rule: " + base::errnoText(errno));
  }
  return base::okStatus();
}

}  // namespace

base::Result<Confinement> confineProcess(const std::string& writableDir,
                                         const std::string& filesDir) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return base::Error("failed to set no-new-privileges: " + base::errnoText(errno));
  }
  const int abi = base::landlockAbi();
  if (abi == 0) return Confinement::kUnavailable;

  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handledAccess(abi);
  const Fd ruleset(static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, static_cast<unsigned>(0))));
  if (ruleset.get() < 0) {
    return base::Error("failed to create a Landlock ruleset: " + base::errnoText(errno));
  }
  if (!writableDir.empty()) {
    if (base::Status s = addRule(ruleset.get(), writableDir, cacheAccess(abi)); !s) {
      return s.error();
    }
  }
  if (!filesDir.empty()) {
    if (base::Status s = addRule(ruleset.get(), filesDir, fileAccess(abi)); !s) return s.error();
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), static_cast<unsigned>(0)) != 0) {
    return base::Error("failed to enforce the Landlock ruleset: " + base::errnoText(errno));
  }
  return Confinement::kConfined;
}

namespace {

bool turnedOff(const base::EnvLookup& env) {
  return env(base::kNoConfineVariable).value_or("") == "1";
}

base::Result<Confinement> confineCallingThread(const std::string& writableDir,
                                               const std::string& filesDir = "") {
  base::Result<Confinement> confined = confineProcess(writableDir, filesDir);
  if (!confined.ok()) {
    return base::Error::wrap("failed to confine the server: %w", confined.error());
  }
  return confined;
}

}  // namespace

base::Status confineMainThread(base::Logger& logger, const base::EnvLookup& env) {
  if (turnedOff(env)) {
    logger.debug("self-confinement turned off: running unconfined");
    return base::okStatus();
  }
  base::Result<Confinement> confined = confineCallingThread("");
  if (!confined.ok()) return confined.error();
  if (confined.value() == Confinement::kUnavailable) {
    logger.debug("Landlock is not available: running unconfined");
  }
  return base::okStatus();
}

base::Status confineToolThread(const base::EnvLookup& env) {
  if (turnedOff(env)) return base::okStatus();
  // Only the cache's own directory becomes writable, so it must exist now; a rule on the nearest
  // existing ancestor would open the whole home directory. Without a usable home there is no
  // cache to write, and nothing stays writable. A cache file linked elsewhere is replaced in the
  // folder it ends in, which gets the rights that replacing a file needs, unless that would open
  // the home directory itself (doctor tells how to mend such a link).
  std::string writable;
  std::string linked;
  if (base::Result<std::string> file = tokencache::TokenCacheFile(env); file.ok()) {
    if (tokencache::makeCacheDirectory(file.value()).ok()) {
      const tokencache::CacheFolders folders = tokencache::cacheFolders(file.value());
      writable = folders.cacheDir;
      if (folders.refusal.empty()) linked = folders.linkedDir;
    }
  }
  base::Result<Confinement> confined = confineCallingThread(writable, linked);
  if (!confined.ok()) return confined.error();
  return base::okStatus();
}

}  // namespace serve

#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "base/text.h"

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string readFromStart(int fd) {
  std::string out;
  char buf[4096];
  for (off_t off = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
}

namespace {

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kNone, err);
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads `fd` to its end; false with errno set on a failure.
bool readRest(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string dirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status makeDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return okStatus();
    return pathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = dirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Status s = makeDirectories(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return okStatus();
    return pathError("mkdir", dir, err);
  }
  return okStatus();
}

Result<std::string> readWholeFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return pathError("open", path, errno);
  std::string content;
  if (!readRest(fd.get(), content)) return pathError("read", path, errno);
  return content;
}

Result<std::string> linkTarget(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p.string();
    std::error_code ec;
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) return pathError("readlink", p.string(), ec.value());
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return pathError("open", path, ELOOP);
}

namespace {

std::string_view kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO (a named pipe)";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

Error notRegular(const std::string& path, mode_t mode) {
  const std::string_view kind = kindOf(mode);
  return Error(kind.substr(0, 4) == "not "
                   ? fmt::format("{} is {}", path, kind)
                   : fmt::format("{} is {}, not a regular file", path, kind),
               ErrorKind::kNone, kNotRegular);
}

}  // namespace

Result<FileSnapshot> readSnapshot(const std::string& path) {
  FileSnapshot snap;
  snap.path = path;
  Result<std::string> target = linkTarget(path);
  if (!target) return target.error();
  snap.target = *target;
  // Looked at before it is opened: opening a FIFO or a device may block or act on the device.
  struct stat st {};
  if (::stat(snap.target.c_str(), &st) != 0) {
    if (errno == ENOENT) return snap;
    return pathError("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  UniqueFd fd(::open(snap.target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return snap;
    return pathError("open", path, errno);
  }
  if (::fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  if (!readRest(fd.get(), snap.content)) return pathError("read", path, errno);
  if (::fstat(fd.get(), &snap.st) != 0) return pathError("stat", path, errno);
  snap.exists = true;
  snap.fd = std::move(fd);
  return snap;
}

namespace {

// The number of a backup of `name` ("NAME.bak" is 1, "NAME.bak.N" is N), or 0 for another name.
long backupNumber(std::string_view entry, std::string_view name) {
  if (entry.size() < name.size() + 4 || entry.substr(0, name.size()) != name ||
      entry.substr(name.size(), 4) != ".bak") {
    return 0;
  }
  std::string_view rest = entry.substr(name.size() + 4);
  if (rest.empty()) return 1;
  if (rest.size() < 2 || rest[0] != '.' || rest[1] == '0') return 0;
  rest.remove_prefix(1);
  long n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  return ec == std::errc() && end == rest.data() + rest.size() && n >= 2 ? n : 0;
}

std::string backupPath(const std::string& target, long number) {
  return number == 1 ? target + ".bak" : fmt::format("{}.bak.{}", target, number);
}

}  // namespace

namespace {

// Holds SIGINT, SIGTERM and SIGHUP from start() until its end, when any that came is delivered:
// a stop then finds no temporary file with a name, and no target half replaced.
class StopSignalsHeld {
 public:
  StopSignalsHeld() = default;
  ~StopSignalsHeld() {
    if (held_) (void)::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

  void start() {
    if (held_) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    held_ = ::pthread_sigmask(SIG_BLOCK, &set, &before_) == 0;
  }

 private:
  bool held_ = false;
  sigset_t before_{};
};

std::function<void(WriteStep)>& stepHook() {
  static std::function<void(WriteStep)> hook;
  return hook;
}

void reached(WriteStep step) {
  if (const std::function<void(WriteStep)>& hook = stepHook()) hook(step);
}

// How a new file is set up before it gets its name.
struct FileSetup {
  std::optional<mode_t> mode;  // exact bits; else `createMode` less the umask
  mode_t createMode = 0600;
  std::optional<uid_t> uid;  // the owner to give it, where the process may
  std::optional<gid_t> gid;
};

// Writes the content, sets owner and mode, and flushes it to disk.
Status fill(int fd, std::string_view content, const FileSetup& setup, const std::string& name) {
  if (!writeAll(fd, content)) return pathError("write", name, errno);
  reached(WriteStep::kWritten);
  // Written by root for a user, the file stays the user's; others cannot give files away.
  if (setup.uid && setup.gid && (*setup.uid != ::geteuid() || *setup.gid != ::getegid())) {
    [[maybe_unused]] const int given = ::fchown(fd, *setup.uid, *setup.gid);
  }
  if (setup.mode && ::fchmod(fd, *setup.mode) != 0) return pathError("chmod", name, errno);
  if (::fsync(fd) != 0) return pathError("fsync", name, errno);
  reached(WriteStep::kSynced);
  return okStatus();
}

// Gives the unnamed file `fd` the name `name`; false when the system offers no way to.
bool linkUnnamed(int fd, const std::string& name) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

using Namer = std::function<std::string()>;
constexpr int kNameAttempts = 100;

// Written unnamed, the file gets a name only once it is complete: a writer killed before then
// leaves nothing. Empty when the file system has no unnamed files or no way to name one.
Result<std::string> createUnnamed(const std::string& dir, std::string_view content,
                                  const FileSetup& setup, const Namer& nextName,
                                  StopSignalsHeld& hold, struct stat& made) {
  const UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, setup.createMode));
  if (fd.get() < 0) return std::string();
  reached(WriteStep::kCreated);
  std::string name = nextName();
  if (Status s = fill(fd.get(), content, setup, name); !s) return s.error();
  if (::fstat(fd.get(), &made) != 0) return pathError("stat", name, errno);
  hold.start();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    if (linkUnnamed(fd.get(), name)) {
      reached(WriteStep::kNamed);
      return name;
    }
    if (errno != EEXIST) break;
    name = nextName();
  }
  return std::string();
}

// Created exclusively, so that a planted file or link is never written through; stop signals
// wait while it is partly written.
Result<std::string> createNamed(std::string_view content, const FileSetup& setup,
                                const Namer& nextName, StopSignalsHeld& hold, struct stat& made) {
  hold.start();
  std::string name;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    name = nextName();
    const UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                             setup.createMode));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return pathError("open", name, errno);
    }
    reached(WriteStep::kCreated);
    reached(WriteStep::kNamed);
    Status s = fill(fd.get(), content, setup, name);
    if (s && ::fstat(fd.get(), &made) != 0) s = pathError("stat", name, errno);
    if (!s) {
      ::unlink(name.c_str());
      return s.error();
    }
    return name;
  }
  return pathError("open", name, EEXIST);
}

// A file or directory that its owner made read-only (no write bit) is left as it is, also by
// root, whom the access checks would let through.
bool readOnly(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

// A complete new file under the first free name that `nextName` gives.
Result<std::string> createComplete(const std::string& dir, std::string_view content,
                                   const FileSetup& setup, const Namer& nextName,
                                   StopSignalsHeld& hold, struct stat& made, bool unnamed = true) {
  if (readOnly(dir)) return pathError("open", nextName(), EACCES);
  if (unnamed) {
    Result<std::string> name = createUnnamed(dir, content, setup, nextName, hold, made);
    if (!name || !name->empty()) return name;
  }
  return createNamed(content, setup, nextName, hold, made);
}

// The first write of `target`: the complete file, still unnamed, takes the target's name only
// while no file has it, so no temporary name exists at any moment and a writer killed at any
// point leaves nothing or the whole file. Nothing when this road is closed (the target exists,
// the file system has no unnamed files, or the name was taken meanwhile): the caller replaces as
// usual.
std::optional<Status> publishUnnamed(const std::string& dir, const std::string& target,
                                     std::string_view content, const FileSetup& setup) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT || readOnly(dir)) return std::nullopt;
  const UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, setup.createMode));
  if (fd.get() < 0) return std::nullopt;
  reached(WriteStep::kCreated);
  if (Status s = fill(fd.get(), content, setup, target); !s) return s;
  if (!linkUnnamed(fd.get(), target)) return std::nullopt;
  reached(WriteStep::kPlaced);
  return okStatus();
}

// A writer's temporary file is named "<prefix><pid>-<n>.tmp".
constexpr std::string_view kTempSuffix = ".tmp";
// No write takes this long: whoever made the file is gone, even if its process id is in use again.
constexpr std::time_t kAbandoned = 3600;

// The writer's process id in a temporary file's name, or 0 when the name is not one of ours.
pid_t tempFileWriter(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() + kTempSuffix.size() ||
      name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - kTempSuffix.size()) != kTempSuffix) {
    return 0;
  }
  name = name.substr(prefix.size(), name.size() - prefix.size() - kTempSuffix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  const bool digits = std::all_of(name.begin(), name.end(),
                                  [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
  if (!digits || name.find('-', dash + 1) != std::string_view::npos) return 0;
  long long pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || pid <= 0 || pid >= (1LL << 31)) return 0;
  return static_cast<pid_t>(pid);
}

// Another program's file found under a temporary name of ours becomes the target's newest backup
// (mode 0600: it may hold a secret); where no name can be had it stays where it is.
void keepAside(const std::string& path, const std::string& target,
               std::vector<std::string>* keptAside) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::vector<Backup> existing = listBackups(target);
    const std::string name = backupPath(target, existing.empty() ? 1 : existing.back().number + 1);
    // link() refuses a taken name on every file system; rename would replace it.
    if (::link(path.c_str(), name.c_str()) == 0) {
      ::unlink(path.c_str());
      (void)::chmod(name.c_str(), 0600);
      if (keptAside != nullptr) keptAside->push_back(name);
      return;
    }
    if (errno != EEXIST) return;
  }
}

// Whether the file `name` in `dir` holds the same bytes as the target or one of its backups, so
// that removing it loses nothing.
bool copyOfTargetOrBackup(int dir, const char* name, const std::string& target) {
  const UniqueFd fd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  std::string bytes;
  if (fd.get() < 0 || !readRest(fd.get(), bytes)) return false;
  if (Result<std::string> now = readWholeFile(target); now && *now == bytes) return true;
  const std::vector<Backup> backups = listBackups(target);
  return std::any_of(backups.begin(), backups.end(), [&](const Backup& b) {
    Result<std::string> kept = readWholeFile(b.path);
    return kept && *kept == bytes;
  });
}

// Removes the temporary files that writers killed in the middle of a write left behind: they may
// hold a whole file with its secrets. On the guarded road such a name may hold what a swap
// displaced, another program's save: unless a copy of its bytes remains, it is kept as a backup.
void sweepTempFiles(const std::string& dir, std::string_view prefix, const std::string& target,
                    const ReplaceOptions& options) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> keep;
  while (const dirent* entry = ::readdir(d)) {
    const pid_t writer = tempFileWriter(entry->d_name, prefix);
    if (writer == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    const bool gone = ::kill(writer, 0) != 0 && errno == ESRCH;
    if (!gone && now - st.st_mtime < kAbandoned) continue;
    if (options.expected == nullptr || copyOfTargetOrBackup(::dirfd(d), entry->d_name, target)) {
      ::unlinkat(::dirfd(d), entry->d_name, 0);
    } else {
      keep.push_back(dir + "/" + entry->d_name);
    }
  }
  ::closedir(d);
  for (const std::string& path : keep) keepAside(path, target, options.keptAside);
}

}  // namespace

void setWriteStepHook(std::function<void(WriteStep)> hook) { stepHook() = std::move(hook); }

void removeStaleTempFiles(const std::string& dir, std::string_view prefix) {
  sweepTempFiles(dir, prefix, "", ReplaceOptions{});
}

namespace {

void syncDirectory(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

Error renameError(const std::string& from, const std::string& to, int err) {
  return Error(fmt::format("rename {} {}: {}", from, to, errnoText(err)), ErrorKind::kNone, err);
}

Error changedError(const std::string& target) {
  return Error(fmt::format("{} changed since it was read", target), ErrorKind::kNone, kChanged);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool cannotSwap(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Whether `name` holds what was read: the same file, not written since (its size, its modification
// time, then its bytes through the descriptor kept open), or another file with the same bytes (an
// identical save).
bool holdsAsRead(const std::string& name, const FileSnapshot& read) {
  struct stat now {};
  if (::lstat(name.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return false;
  if (sameFile(now, read.st)) {
    struct stat held {};
    if (::fstat(read.fd.get(), &held) != 0 || held.st_size != read.st.st_size ||
        held.st_mtim.tv_sec != read.st.st_mtim.tv_sec ||
        held.st_mtim.tv_nsec != read.st.st_mtim.tv_nsec) {
      return false;
    }
    // A write within the clock's tick leaves the time as it was: the bytes tell.
    return readFromStart(read.fd.get()) == read.content;
  }
  const UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  std::string bytes;
  return fd.get() >= 0 && readRest(fd.get(), bytes) && bytes == read.content;
}

// The target did not exist when it was read: the new file takes the name only while it is free.
Status placeNew(const std::string& temp, const std::string& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return okStatus();
  }
  int err = errno;
  if (cannotSwap(err)) {
    // link() fails on a taken name as atomically, network file systems included.
    if (::link(temp.c_str(), target.c_str()) == 0) {
      ::unlink(temp.c_str());
      return okStatus();
    }
    err = errno;
  }
  ::unlink(temp.c_str());
  if (err == EEXIST) return changedError(target);
  return renameError(temp, target, err);
}

// After the swap `temp` names what was displaced: it must be what was read, or it goes back. Only
// the displaced file is ever put back; whatever else the swap back returns is kept aside.
Status settleSwap(const std::string& temp, const std::string& target, const FileSnapshot& read,
                  const struct stat& ours, std::vector<std::string>* keptAside) {
  if (holdsAsRead(temp, read)) {
    ::unlink(temp.c_str());
    return okStatus();
  }
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    // The target went away meanwhile: what was displaced takes its name again, if still free.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      keepAside(temp, target, keptAside);
    }
    return changedError(target);
  }
  struct stat back {};
  if (::lstat(temp.c_str(), &back) == 0 && sameFile(back, ours)) {
    ::unlink(temp.c_str());
  } else {
    // Another save took our file's place between the two swaps: the displaced file is back, and
    // that save is kept beside it.
    keepAside(temp, target, keptAside);
  }
  return changedError(target);
}

// Puts `temp` in the target's place only while the target is the file that was read.
Status placeGuarded(const std::string& temp, const std::string& target, const struct stat& ours,
                    const ReplaceOptions& options) {
  const FileSnapshot& read = *options.expected;
  reached(WriteStep::kReady);
  if (!read.exists) return placeNew(temp, target);
  if (options.exchange) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      reached(WriteStep::kSwapped);
      return settleSwap(temp, target, read, ours, options.keptAside);
    }
    const int err = errno;
    if (!cannotSwap(err)) {
      ::unlink(temp.c_str());
      return err == ENOENT ? changedError(target) : renameError(temp, target, err);
    }
  }
  // No swap on this file system: a save between this check and the rename is lost.
  if (!holdsAsRead(target, read)) {
    ::unlink(temp.c_str());
    return changedError(target);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return renameError(temp, target, err);
  }
  return okStatus();
}

FileSetup setupFor(const std::string& target, const ReplaceOptions& options) {
  FileSetup setup;
  setup.mode = options.mode;
  setup.createMode = options.createMode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (!setup.mode) setup.mode = st.st_mode & 07777;
    setup.uid = st.st_uid;
    setup.gid = st.st_gid;
  }
  return setup;
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view content,
                   const ReplaceOptions& options) {
  Result<std::string> target = linkTarget(path);
  if (!target) return target.error();
  if (readOnly(*target)) return pathError("open", *target, EACCES);
  const FileSetup setup = setupFor(*target, options);
  const std::string dir = dirName(*target);
  const std::string prefix =
      options.tempPrefix.empty() ? "." + baseName(*target) + "-" : options.tempPrefix;
  sweepTempFiles(dir, prefix, *target, options);
  static std::atomic<unsigned> counter{0};
  const Namer tempName = [&] {
    return fmt::format("{}/{}{}-{}{}", dir, prefix, ::getpid(), counter.fetch_add(1), kTempSuffix);
  };

  if (options.expected == nullptr && options.unnamed) {
    if (std::optional<Status> published = publishUnnamed(dir, *target, content, setup)) {
      if (*published) syncDirectory(dir);
      return *std::move(published);
    }
  }

  StopSignalsHeld hold;
  struct stat made {};
  Result<std::string> temp =
      createComplete(dir, content, setup, tempName, hold, made, options.unnamed);
  if (!temp) return temp.error();
  Status placed = okStatus();
  if (options.expected != nullptr) {
    placed = placeGuarded(*temp, *target, made, options);
  } else if (::rename(temp->c_str(), target->c_str()) != 0) {
    const int err = errno;
    ::unlink(temp->c_str());
    placed = renameError(*temp, *target, err);
  }
  if (placed) {
    reached(WriteStep::kPlaced);
    syncDirectory(dir);
  }
  return placed;
}

std::vector<Backup> listBackups(const std::string& target) {
  std::vector<Backup> found;
  const std::string dir = dirName(target);
  const std::string name = baseName(target);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (const dirent* entry = ::readdir(d)) {
    const long number = backupNumber(entry->d_name, name);
    struct stat st {};
    if (number == 0 || ::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    found.push_back({backupPath(target, number), number});
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(),
            [](const Backup& a, const Backup& b) { return a.number < b.number; });
  return found;
}

Result<std::string> makeBackup(const FileSnapshot& original) {
  const std::vector<Backup> existing = listBackups(original.target);
  long next = existing.empty() ? 1 : existing.back().number + 1;
  const Namer name = [&] { return backupPath(original.target, next++); };
  FileSetup setup;
  setup.mode = 0600;
  setup.uid = original.st.st_uid;
  setup.gid = original.st.st_gid;
  StopSignalsHeld hold;
  struct stat made {};
  return createComplete(dirName(original.target), original.content, setup, name, hold, made);
}

std::vector<std::string> pruneBackups(const std::string& target, std::size_t keep) {
  std::vector<std::string> removed;
  const std::vector<Backup> all = listBackups(target);
  for (std::size_t i = 0; i + keep < all.size(); ++i) {
    if (::unlink(all[i].path.c_str()) == 0) removed.push_back(all[i].path);
  }
  return removed;
}

namespace {

// The nearest of `dir` and its ancestors that is a directory.
std::string nearestDirectory(std::string dir) {
  struct stat st {};
  while (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const std::string parent = dirName(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return dir;
}

bool waitForLock(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A lock file that stands for the directory `st`, named by its identity so that every path of
// it finds the same one; no lock where that cannot be had.
DirectoryLock lockStandIn(const struct stat& st, const std::string& fallbackDir,
                          const std::string& dir) {
  if (fallbackDir.empty() || !makeDirectories(fallbackDir, 0700)) return DirectoryLock();
  const std::string name =
      fmt::format("{}/dir-{}-{}.lock", fallbackDir, static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
  UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0 || !waitForLock(fd.get())) return DirectoryLock();
  return DirectoryLock(std::move(fd), name, dir);
}

// The directory whose lock guards `target`.
std::string guardingDirectory(const std::string& target) {
  Result<std::string> real = linkTarget(target);
  return real ? nearestDirectory(dirName(*real)) : std::string();
}

// Enough for directories made or links changed while we waited, however busy the machine.
constexpr int kLockAttempts = 20;

}  // namespace

bool DirectoryLock::covers(const std::string& target) const {
  return !locked_.empty() && guardingDirectory(target) == directory_;
}

Result<DirectoryLock> lockDirectoryOf(const std::string& target, const LockOptions& options) {
  DirectoryLock lock;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    Result<std::string> real = linkTarget(target);
    if (!real) return real.error();
    const std::string dir = nearestDirectory(dirName(*real));
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return pathError("open", dir, errno);
    if (!options.directoryRefuses && waitForLock(fd.get())) {
      lock = DirectoryLock(std::move(fd), dir, dir);
    } else {
      lock = lockStandIn(st, options.fallbackDir, dir);
    }
    // While we waited, another writer may have made a nearer directory, or a link may point
    // elsewhere now: then that directory's lock is the one to hold.
    if (guardingDirectory(target) == dir) break;
  }
  return lock;
}

}  // namespace base

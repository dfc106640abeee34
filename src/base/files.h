// Files read whole and replaced whole: the one place that decides how a file is written so that a
// reader, a crash or a stop never sees it half done, and how a file that another program also
// writes is replaced without losing that program's save.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// write(2) of the whole buffer, retried on EINTR and short writes; false on failure (errno set).
bool writeAll(int fd, std::string_view data);

// The whole content of the file `fd`, read from its start whatever the descriptor's offset (for
// in-memory files that stand in for a stream).
std::string readFromStart(int fd);

// The directory part of a path ("." when there is none, "/" for a name in the root).
std::string dirName(const std::string& path);

// mkdir -p: `dir` and its missing parents, each created with `mode` (the umask applies); an
// existing directory is fine. Failures read "mkdir DIR: reason" and carry errno as their code.
Status makeDirectories(const std::string& dir, mode_t mode);

// The whole file. A missing one fails with kind kNotFound; texts "open PATH: reason" and
// "read PATH: reason", errno as the code.
Result<std::string> readWholeFile(const std::string& path);

// Follows a chain of symbolic links to the path it ends in, which need not exist: that path is
// what a replace changes, so that the links stay links. A loop fails with ELOOP.
Result<std::string> linkTarget(const std::string& path);

// An open descriptor, closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// A file as it was read, kept open: a guarded replace compares it with what it displaces.
struct FileSnapshot {
  std::string path;    // as named
  std::string target;  // `path` with its links followed
  bool exists = false;
  std::string content;
  struct stat st {};  // of the open file, taken after the read
  UniqueFd fd;
};

// The failure code of readSnapshot for a path that names something other than a regular file.
constexpr int kNotRegular = -1;

// Reads a file that another program may own. It is opened without blocking, and anything but a
// regular file (a directory, a FIFO, a device) is refused before it is opened for reading, with
// code kNotRegular. A missing file reads as `exists` false.
Result<FileSnapshot> readSnapshot(const std::string& path);

struct ReplaceOptions {
  // Exact permission bits for the new file. Unset: an existing file's bits are kept and a new
  // file is created with `createMode` less the umask.
  std::optional<mode_t> mode;
  mode_t createMode = 0600;
  // Temporary files are named "<dir>/<tempPrefix><pid>-<n>.tmp" (default "." + the file's name +
  // "-"); those of writers that died are removed by the next replace in the directory.
  std::string tempPrefix;
  // Replace only while the target still holds exactly this snapshot; else fail with code
  // kChanged and leave the target as it is. Null: replace whatever is there.
  const FileSnapshot* expected = nullptr;
  // With `expected`: swap the new file in atomically and check what it displaced. False checks
  // and then renames, as on file systems that cannot swap (for tests of that road).
  bool exchange = true;
  // With `expected`: the paths of other programs' files that were found under a temporary name
  // of ours and kept as new backups of the target (see replaceFile) are added here.
  std::vector<std::string>* keptAside = nullptr;
  // False writes through a named temporary file, as on file systems without unnamed files (for
  // tests of that road).
  bool unnamed = true;
};

// The failure code of replaceFile when the target is no longer the expected snapshot.
constexpr int kChanged = -2;

// Replaces `path` (its final target when it is a link) with `content`, so that a reader sees the
// old or the new file whole and a crash leaves one of them: the content goes to a temporary file
// beside the target (unnamed until complete where the file system allows), flushed to disk, then
// takes the target's place, and the directory is flushed. Without `expected`, a target that does
// not exist yet gets the complete unnamed file under its own name directly, so that no temporary
// name exists at any moment of a first write. The owner and group of an existing file
// are kept where the process may (as root). Stop signals wait while a named temporary file exists,
// so a stop never leaves one. A target or directory without any write bit is refused (EACCES),
// also for root. Failures read "open TARGET: reason", "open|write|chmod|fsync TEMP: reason" or
// "rename TEMP TARGET: reason", errno as the code.
//
// With `expected`, a file that was read is swapped with the new one atomically (RENAME_EXCHANGE)
// and what was displaced is checked: the file that was read, not written since (its size, time
// and bytes through the descriptor kept open), or another file with the same bytes. Anything else
// is swapped back, and only that file: should the swap back return a file that is not ours (a
// save between the two swaps), that file is kept as a new backup, never removed. Where the file
// system cannot swap, the check runs before a plain rename, and a save between the two is lost; a
// program that had the file open before the swap and writes to it after the check writes to the
// displaced file, on every file system.
//
// A temporary file left by a writer that died is removed only when its bytes are in the target
// or in one of its backups: after a swap such a name may hold another program's save. With
// `expected`, any other one is kept as a new backup (added to `keptAside`); the plain road, whose
// temporary files only ever hold its own writes, removes them all.
Status replaceFile(const std::string& path, std::string_view content,
                   const ReplaceOptions& options = {});

// Removes the temporary files "<dir>/<prefix><pid>-<n>.tmp" that writers left when they were killed
// in the middle of a replace (their process is gone, or the file is an hour old): they may hold a
// whole file with its secrets. replaceFile does this in the target's directory before it writes.
void removeStaleTempFiles(const std::string& dir, std::string_view prefix);

// The steps of a replace at which a test stops its writer, to see that a writer killed at any
// moment leaves the old file or the new one, and no more than a temporary file of its own that
// removeStaleTempFiles takes away, or acts as another writer would. kNamed is reached when a
// temporary file has a name (at its creation where the file system has no unnamed files); on the
// guarded road (`expected`), kReady once it is complete and about to take the target's place, and
// kSwapped once a swap put it there and what it displaced is not yet checked; kPlaced once the
// target is the new file.
enum class WriteStep { kCreated, kWritten, kSynced, kNamed, kReady, kSwapped, kPlaced };

// Called on the writing thread at each step; none by default. For tests, which set it while no
// write runs.
void setWriteStepHook(std::function<void(WriteStep)> hook);

// Backups of a file that other programs own: "NAME.bak", then "NAME.bak.2", "NAME.bak.3", ...,
// each number above the highest in use, so that numbers tell their age.
struct Backup {
  std::string path;
  long number = 1;
};

// Every backup of `target` in its directory, oldest first: regular files named by the pattern
// above and nothing else.
std::vector<Backup> listBackups(const std::string& target);

// Writes the snapshot's content to a new backup of its target (mode 0600, the file's owner where
// the process may give it, created whole or not at all) and returns its path. Failures read
// "open|write BACKUP: reason", errno as the code.
Result<std::string> makeBackup(const FileSnapshot& original);

// Removes all but the `keep` newest backups of `target`; returns the paths removed.
std::vector<std::string> pruneBackups(const std::string& target, std::size_t keep);

// An exclusive advisory lock (flock), released when its owner goes. Our writers of one file hold
// the lock of the file's directory from their read to their replace, so that they never
// interleave; other programs do not take it.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  DirectoryLock(UniqueFd fd, std::string locked, std::string directory)
      : fd_(std::move(fd)), locked_(std::move(locked)), directory_(std::move(directory)) {}
  // The directory locked, or the lock file that stands for it; empty when none was taken.
  const std::string& dir() const { return locked_; }
  // Whether this is still the lock that lockDirectoryOf(target) would take: no nearer directory
  // has been made, and links still lead to the same one.
  bool covers(const std::string& target) const;

 private:
  UniqueFd fd_;
  std::string locked_;
  std::string directory_;
};

struct LockOptions {
  // Where a lock file stands for a directory that cannot be locked itself (flock on a directory
  // fails on NFS); empty: no lock is taken there.
  std::string fallbackDir;
  // Tests: take the fallback road as if the directory could not be locked.
  bool directoryRefuses = false;
};

// Waits for the lock of the directory that holds `target` (its links followed) or, while that
// does not exist yet, of its nearest existing ancestor: for any two paths of one file it is the
// lock of one directory. Where the directory cannot be locked, a lock file in
// `options.fallbackDir` named by the directory's device and inode stands for it; where neither
// can be had, no lock is held (dir() is empty) and the guards of replaceFile remain.
Result<DirectoryLock> lockDirectoryOf(const std::string& target, const LockOptions& options = {});

}  // namespace base

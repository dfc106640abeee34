#include "registration/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"

namespace registration {
namespace {

namespace fs = std::filesystem;

base::Error osError(std::string_view what, const std::string& path, int err) {
  return base::Error(fmt::format("cannot {} {}: {}", what, path, base::errnoText(err)));
}

// Follows a chain of links to the file it ends in, which may not exist yet.
base::Result<std::string> finalTarget(const std::string& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p.string();
    std::error_code ec;
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) return osError("read the link", p.string(), ec.value());
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return osError("follow the links of", path, ELOOP);
}

bool readAll(int fd, std::string& out) {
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

// Write permission by the mode bits as well as for this process: root passes every access check,
// but a file its owner made read-only is not one to replace.
bool writable(const std::string& path, const struct stat& st, int accessMode) {
  return (st.st_mode & 0222) != 0 && ::access(path.c_str(), accessMode) == 0;
}

fs::path parentOf(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

base::Status makeDirectories(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path d = dir; !d.empty(); d = d.parent_path()) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0) break;
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return osError("create the directory", it->string(), errno);
    }
  }
  return base::okStatus();
}

// Writes `content` to a new file that nothing else may have opened, flushed to disk.
base::Status writeNew(int fd, const std::string& path, std::string_view content) {
  if (!base::writeAll(fd, content) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return osError("write", path, err);
  }
  if (::close(fd) != 0) return osError("write", path, errno);
  return base::okStatus();
}

base::Result<std::string> writeBackup(const SettingsFile& file) {
  for (int n = 1; n < 1000; ++n) {
    const std::string name =
        n == 1 ? file.target + ".bak" : fmt::format("{}.bak.{}", file.target, n);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return osError("create the backup", name, errno);
    }
    if (base::Status st = writeNew(fd, name, file.content); !st) {
      ::unlink(name.c_str());
      return st.error();
    }
    return name;
  }
  return osError("create the backup", file.target + ".bak", EEXIST);
}

void syncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

base::Result<SettingsFile> readSettingsFile(const std::string& path) {
  SettingsFile file;
  file.path = path;
  base::Result<std::string> target = finalTarget(path);
  if (!target) return target.error();
  file.target = *target;
  const int fd = ::open(file.target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return file;
    return osError("read", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error(fmt::format("{} is not a regular file", path));
  }
  const bool ok = readAll(fd, file.content);
  const int err = errno;
  ::close(fd);
  if (!ok) return osError("read", path, err);
  file.exists = true;
  file.mode = st.st_mode & 07777;
  file.uid = st.st_uid;
  file.gid = st.st_gid;
  return file;
}

base::Status checkWritable(const SettingsFile& file) {
  struct stat st {};
  if (file.exists && ::stat(file.target.c_str(), &st) == 0 && !writable(file.target, st, W_OK)) {
    return base::Error("it is read-only");
  }
  fs::path dir = parentOf(file.target);
  while (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || dir == dir.parent_path() || !dir.has_parent_path()) {
      return osError("look at the directory", dir.string(), errno);
    }
    dir = dir.parent_path();
  }
  if (!S_ISDIR(st.st_mode)) return base::Error(fmt::format("{} is not a directory", dir.string()));
  if (!writable(dir.string(), st, W_OK | X_OK)) {
    return base::Error(fmt::format("its directory {} is read-only", dir.string()));
  }
  return base::okStatus();
}

base::Result<std::string> replaceSettingsFile(const SettingsFile& file, std::string_view content,
                                              bool privateFile) {
  const fs::path dir = parentOf(file.target);
  if (base::Status st = makeDirectories(dir); !st) return st.error();

  std::string backup;
  if (file.exists) {
    base::Result<std::string> made = writeBackup(file);
    if (!made) return made.error();
    backup = *made;
  }
  const auto fail = [&](base::Error error) -> base::Error {
    if (!backup.empty()) ::unlink(backup.c_str());
    return error;
  };

  std::string temp = (dir / ("." + fs::path(file.target).filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(osError("create a file in", dir.string(), errno));
  const mode_t mode = privateFile || !file.exists ? 0600 : file.mode;
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(osError("set the mode of", temp, err));
  }
  // Written by root for its user, the file stays the user's (best effort: only root may).
  if (file.exists && (file.uid != ::geteuid() || file.gid != ::getegid())) {
    [[maybe_unused]] const int given = ::fchown(fd, file.uid, file.gid);
  }
  if (base::Status st = writeNew(fd, temp, content); !st) {
    ::unlink(temp.c_str());
    return fail(st.error());
  }
  // The client may have written the file since it was read: its change must not be lost.
  if (base::Result<SettingsFile> now = readSettingsFile(file.target);
      !now || now->exists != file.exists || now->content != file.content) {
    ::unlink(temp.c_str());
    return fail(base::Error(
        fmt::format("{} changed while it was being written: run the command again", file.path)));
  }
  if (::rename(temp.c_str(), file.target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(osError("replace", file.target, err));
  }
  syncDirectory(dir);
  return backup;
}

base::Status makePrivate(const SettingsFile& file) {
  if (::chmod(file.target.c_str(), 0600) != 0) return osError("set the mode of", file.path, errno);
  return base::okStatus();
}

}  // namespace registration

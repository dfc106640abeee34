/*
 * Locks, reads, checks and replaces a settings file, and turns the failures of the file module
 * into messages that tell the user what to do. The SettingsFile that readSettingsFile returns is a
 * snapshot: replaceSettingsFile backs it up and passes it on as the expected state, so that a file
 * changed in between is reported instead of overwritten. checkWritable changes nothing and can run
 * before any of that.
 */
#include "registration/settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"

namespace registration {
namespace {

base::Error osError(std::string_view what, const std::string& path, int err) {
  return base::Error(fmt::format("cannot {} {}: {}", what, path, base::errnoText(err)),
                     base::ErrorKind::kNone, err);
}

// The reason of a failure of the file module: its errno text where it has one.
std::string reason(const base::Error& error) {
  // Only codes above zero are taken for errno values; for the others the error's own message is
  // used.
  return error.code() > 0 ? base::errnoText(error.code()) : error.message();
}

// Write permission by the mode bits as well as for this process: root passes every access check,
// but a file its owner made read-only is not one to replace.
bool writable(const std::string& path, const struct stat& st, int accessMode) {
  return (st.st_mode & 0222) != 0 && ::access(path.c_str(), accessMode) == 0;
}

// Why no backup could be made, in words that say what to do about it.
base::Error backupFailure(const SettingsFile& file, const base::Error& error) {
  // The errno chooses the advice, and it is also kept as the code of the new error. The message
  // can say that the file is unchanged because the backup is made before anything is replaced.
  const int err = error.code();
  std::string why;
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      why = "there is no space left for it: free some space and run the command again";
      break;
    case EFBIG:
      why =
          "it is larger than this shell lets a program write (ulimit -f): raise that limit and "
          "run the command again";
      break;
    case EROFS:
      why = "the file system is read-only: add the entry by hand, or make it writable";
      break;
    case EACCES:
    case EPERM:
      why = fmt::format(
          "{} does not let us create files: make it writable and run the command "
          "again",
          base::dirName(file.target));
      break;
    default:
      why = fmt::format("{}: run the command again once that is fixed", reason(error));
  }
  return base::Error(
      fmt::format("{} left unchanged: cannot keep its previous version in a backup beside it, as "
                  "{}",
                  file.path, why),
      base::ErrorKind::kNone, err);
}

}  // namespace

base::Result<base::DirectoryLock> lockSettingsFile(const std::string& path,
                                                   const base::EnvLookup& env, bool standIn) {
  // A relative path counts as unset, so the lock's place never depends on the working directory.
  const auto absolute = [&](const char* name) {
    std::string value = env(name).value_or("");
    return !value.empty() && value[0] == '/' ? value : std::string();
  };
  // The runtime directory comes first, then the cache directory, then .cache under HOME: with only
  // HOME=/home/u set, the path starts with /home/u/.cache and ends in "locks". With none of the
  // three, `dir` stays empty and is passed on so.
  std::string dir = absolute("XDG_RUNTIME_DIR");
  if (dir.empty()) {
    dir = absolute("XDG_CACHE_HOME");
    if (dir.empty() && !absolute("HOME").empty()) dir = absolute("HOME") + "/.cache";
    if (!dir.empty()) dir += "/ostrel-pellux-mcp-server/locks";
  } else {
    dir += "/ostrel-pellux-mcp-server";
  }
  base::LockOptions options;
  options.fallbackDir = dir;
  options.directoryRefuses = standIn;
  return base::lockDirectoryOf(path, options);
}

base::Result<SettingsFile> readSettingsFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as a directory.
  const bool directory = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // The trailing slash is tested as well, since a path like "new/" may not exist yet and stat
  // alone would not show what it names.
  if (directory || (!path.empty() && path.back() == '/')) {
    return base::Error(
        fmt::format("{} {}: name the settings file in it with --file", path,
                    directory ? "is a directory" : "ends in / and so names a directory"));
  }
  base::Result<SettingsFile> file = base::readSnapshot(path);
  if (file) return file;
  // This code is the file module's own and no errno, so it is handled before osError, which would
  // look up an errno text for it.
  if (file.error().code() == base::kNotRegular) {
    return base::Error(
        fmt::format("{}: name the settings file itself with --file", file.error().message()));
  }
  return osError("read", path, file.error().code());
}

base::Status checkWritable(const SettingsFile& file) {
  struct stat st {};
  // If stat fails here, the question is left to the check of the directory below.
  if (file.exists && ::stat(file.target.c_str(), &st) == 0 && !writable(file.target, st, W_OK)) {
    return base::Error("it is read-only");
  }
  std::string dir = base::dirName(file.target);
  // Climbs to the nearest directory that exists, because replaceSettingsFile creates the missing
  // ones: for /home/u/.config/x/s.json with only /home/u there, /home/u is checked.
  while (::stat(dir.c_str(), &st) != 0) {
    // Only a missing directory is a reason to climb. "/" and "." are their own parents, so without
    // this stop the loop would not end.
    if (errno != ENOENT || dir == "/" || dir == ".") {
      return osError("look at the directory", dir, errno);
    }
    dir = base::dirName(dir);
  }
  if (!S_ISDIR(st.st_mode)) return base::Error(fmt::format("{} is not a directory", dir));
  // Creating a file in a directory takes both write and search permission. This holds for an
  // existing settings file too, as its backup is made beside it.
  if (!writable(dir, st, W_OK | X_OK)) {
    return base::Error(fmt::format("its directory {} is read-only", dir));
  }
  return base::okStatus();
}

// Returns the path of the backup, or an empty string when there was no file to back up.
base::Result<std::string> replaceSettingsFile(const SettingsFile& file, std::string_view content,
                                              bool privateFile,
                                              std::vector<std::string>* keptAside) {
  const std::string dir = base::dirName(file.target);
  if (base::Status st = base::makeDirectories(dir, 0700); !st) {
    return osError("create the directory", dir, st.error().code());
  }
  std::string backup;
  if (file.exists) {
    base::Result<std::string> made = base::makeBackup(file);
    if (!made) return backupFailure(file, made.error());
    backup = *made;
  }
  base::ReplaceOptions options;
  // A new file is always private to its owner; an existing one is given this mode only when the
  // caller asks for it.
  if (privateFile || !file.exists) options.mode = 0600;
  options.expected = &file;
  options.keptAside = keptAside;
  base::Status replaced = base::replaceFile(file.target, content, options);
  if (replaced) return backup;
  // The replacement failed, so this backup is removed again instead of piling up with each
  // attempt.
  if (!backup.empty()) ::unlink(backup.c_str());
  if (replaced.error().code() == base::kChanged) {
    // Gets a code of its own, so that a caller can tell this case, where reading again helps, from
    // the other failures, which carry none.
    return base::Error(
        fmt::format("{} changed while it was being written: run the command again", file.path),
        base::ErrorKind::kNone, kChangedSinceRead);
  }
  return base::Error(fmt::format("cannot replace {}: {}", file.target, reason(replaced.error())));
}

base::Status makePrivate(const SettingsFile& file) {
  // Changes the target but names the path in the message, as that is the one the user gave.
  if (::chmod(file.target.c_str(), 0600) != 0) return osError("set the mode of", file.path, errno);
  return base::okStatus();
}

}  // namespace registration

#include "registration/client_register.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "registration/secret_backups.h"
#include "registration/settings_file.h"
#include "registration/settings_merge.h"
#include "version/version.h"

namespace registration {
namespace {

// A file that is empty or does not parse may be in the middle of a save: it is read again after
// a pause until the same bytes come back this many times in a row, for at most this many reads
// (about a second in all).
constexpr int kStableReads = 3;
constexpr int kSettleReads = 20;
constexpr std::chrono::milliseconds kSettlePause{50};
// Reads and merges once more when the file was written between our read and our replace.
constexpr int kWriteAttempts = 5;

std::string shown(const SettingsFile& file) {
  return file.target == file.path ? file.path
                                  : fmt::format("{} (a link to {})", file.path, file.target);
}

std::string changeLine(Change change, const std::string& name, const std::string& where,
                       const std::string& backup) {
  const std::string previous =
      backup.empty() ? " (a new file)" : fmt::format("; the previous version is {}", backup);
  switch (change) {
    case Change::kAdded:
      return fmt::format("added {} to {}{}\n", name, where, previous);
    case Change::kReplaced:
      return fmt::format("replaced {} in {}{}\n", name, where, previous);
    case Change::kRemoved:
      return fmt::format("removed {} from {}{}\n", name, where, previous);
    case Change::kUnchanged:
      return fmt::format("{} is already in {} with this content: nothing written\n", name, where);
    case Change::kAbsent:
      break;
  }
  return fmt::format("{} is not registered in {}: nothing written\n", name, where);
}

struct ReadMerge {
  SettingsFile file;
  base::Result<Merged> merged;
};

// The newest of our backups of the file that does not hold our entry: the file as it was before
// the entry was added, as far as the backups tell.
std::optional<std::string> beforeOurEntry(const SettingsFile& file,
                                          const Registration& registration,
                                          const std::string& path) {
  const std::vector<base::Backup> backups = base::listBackups(file.target);
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    base::Result<std::string> text = base::readWholeFile(it->path);
    if (!text) continue;
    base::Result<nlohmann::json> servers = serversIn(*text, registration.format, path);
    if (servers && !servers->contains(registration.name)) return std::move(text).value();
  }
  return std::nullopt;
}

base::Result<Merged> mergeInto(const SettingsFile& file, const Registration& registration,
                               const WriteOptions& write, const std::string& path) {
  if (!write.remove) return addRegistration(file.content, registration, write.force, path);
  if (!file.exists) return removeRegistration(file.content, registration, path);
  const std::optional<std::string> earlier = beforeOurEntry(file, registration, path);
  return removeRegistration(file.content, registration, path,
                            earlier ? std::optional<std::string_view>(*earlier) : std::nullopt);
}

// Empty, or not parsing: what a file looks like while its program writes it in place.
bool looksHalfWritten(const SettingsFile& file, const base::Result<Merged>& merged) {
  if (!file.exists) return false;
  if (base::trimSpace(file.content).empty()) return true;
  return !merged && merged.error().code() != kEntryConflict;
}

bool sameRead(const SettingsFile& a, const SettingsFile& b) {
  return a.exists == b.exists && a.content == b.content && a.st.st_dev == b.st.st_dev &&
         a.st.st_ino == b.st.st_ino && a.st.st_mtim.tv_sec == b.st.st_mtim.tv_sec &&
         a.st.st_mtim.tv_nsec == b.st.st_mtim.tv_nsec;
}

void pauseBeforeReading(const WriteOptions& write) {
  if (write.pause) {
    write.pause();
  } else {
    std::this_thread::sleep_for(kSettlePause);
  }
}

base::Error beingChanged(const std::string& path, std::string_view how) {
  return base::Error(fmt::format(
      "{} left unchanged: another program is writing it ({}): run the command again once it "
      "has saved the file",
      path, how));
}

// Reads the file and merges our entry; a file that looks half-written is read again until it
// parses or settles, so that a save in progress is never taken for the file's content.
base::Result<ReadMerge> readSettled(const std::string& path, const Registration& registration,
                                    const WriteOptions& write) {
  base::Result<SettingsFile> file = readSettingsFile(path);
  if (!file) return file.error();
  base::Result<Merged> merged = mergeInto(*file, registration, write, path);
  int stable = 0;
  for (int reads = 1; looksHalfWritten(*file, merged) && stable < kStableReads; ++reads) {
    if (reads == kSettleReads) return beingChanged(path, "it was incomplete at every read");
    pauseBeforeReading(write);
    base::Result<SettingsFile> next = readSettingsFile(path);
    if (!next) return next.error();
    stable = sameRead(*file, *next) ? stable + 1 : 0;
    file = std::move(next);
    merged = mergeInto(*file, registration, write, path);
  }
  // An empty file is how an in-place save begins: writing into it could lose that save.
  if (file->exists && base::trimSpace(file->content).empty()) {
    return base::Error(fmt::format(
        "{} left unchanged: it is empty, as a file is while another program saves it: run the "
        "command again once it has saved the file, or remove the empty file if nothing writes it",
        path));
  }
  return ReadMerge{std::move(file).value(), std::move(merged)};
}

// After a write that took out an entry with the secret: where copies of it are still kept.
std::string secretNote(const ReadMerge& read, const Registration& registration) {
  if (read.merged->change != Change::kRemoved && read.merged->change != Change::kReplaced) {
    return "";
  }
  const std::optional<std::string> secret = entrySecret(read.merged->entryBefore);
  if (!secret) return "";
  return secretBackupsNote(backupsHolding(read.file.target, *secret, registration.format));
}

std::string prunedNote(const std::vector<std::string>& removed) {
  if (removed.empty()) return "";
  std::string out = fmt::format("removed older backups, keeping the newest {}:", kKeptBackups);
  for (const std::string& r : removed) out += " " + r;
  return out + "\n";
}

// Writes what was merged, or says why not; a file written since the read fails with code
// kChangedSinceRead.
base::Result<std::string> writeMerged(std::string_view client, const SnippetOptions& options,
                                      const Registration& registration, const std::string& path,
                                      const ReadMerge& read, std::vector<std::string>& keptAside) {
  const SettingsFile& file = read.file;
  const auto refused = [&](const base::Error& why) {
    return base::Error(fmt::format("{} left unchanged: {}", path, why.message()));
  };
  if (!read.merged) {
    if (read.merged.error().code() == kEntryConflict) return refused(read.merged.error());
    return base::Error(
        fmt::format("{} left unchanged: {}; add the entry by hand from what `{} config {}` prints",
                    path, read.merged.error().message(), version::kProgramName, client));
  }
  const Merged& merged = *read.merged;
  const std::string where = shown(file);
  if (merged.change == Change::kUnchanged || merged.change == Change::kAbsent) {
    std::string out = changeLine(merged.change, registration.name, where, "");
    if (merged.change == Change::kUnchanged && options.withSecret &&
        (file.st.st_mode & 07777) != 0600) {
      if (base::Status st = makePrivate(file); !st) return st.error();
      out += "it holds the secret: its mode is now 0600\n";
    }
    return out;
  }

  if (base::Status st = checkWritable(file); !st) return refused(st.error());
  base::Result<std::string> backup =
      replaceSettingsFile(file, merged.text, options.withSecret, &keptAside);
  if (!backup) return backup.error();

  std::string out = changeLine(merged.change, registration.name, where, *backup);
  if (merged.rewritten) {
    out +=
        "the TOML library wrote the file anew in its own layout; comments it could not place are "
        "only in the previous version\n";
  }
  if (registration.fillIn && merged.change != Change::kRemoved) {
    out += fmt::format(
        "replace the <...> markers in {} with your values, or write it again with --with-env "
        "and --with-secret\n",
        file.target);
  }
  out += prunedNote(base::pruneBackups(file.target, kKeptBackups));
  return out + secretNote(read, registration);
}

// A user file under a HOME that does not exist would make a home directory of the client's
// folder: a HOME left over from another machine or account, most likely.
base::Status homeExists(const std::string& path, const base::EnvLookup& env) {
  const std::string home = env("HOME").value_or("");
  if (home.empty() || path.rfind(home + "/", 0) != 0) return base::okStatus();
  struct stat st {};
  if (::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::okStatus();
  return base::Error(fmt::format(
      "HOME names a directory that does not exist ({}): set it to your home directory, or name "
      "the settings file with --file",
      home));
}

// Saves of another program that a replace met and kept as backups.
std::string keptAsideNote(const std::string& path, const std::vector<std::string>& kept) {
  std::string out;
  for (const std::string& k : kept) {
    out += fmt::format(
        "another program saved {} while it was being replaced: that save is kept "
        "in {}\n",
        path, k);
  }
  return out;
}

base::Error withKeptAside(const base::Error& error, const std::string& path,
                          const std::vector<std::string>& kept) {
  if (kept.empty()) return error;
  std::string note = keptAsideNote(path, kept);
  note.pop_back();
  return base::Error(error.message() + "\n" + note, error.kind(), error.code());
}

}  // namespace

base::Result<std::string> writeRegistration(std::string_view client, const SnippetOptions& options,
                                            const WriteOptions& write, const base::EnvLookup& env) {
  base::Result<Registration> registration = clientRegistration(client, options, env, write.file);
  if (!registration) return registration.error();
  base::Result<std::string> path =
      write.file.empty() ? userSettingsPath(client, env) : base::Result<std::string>(write.file);
  if (!path) return path.error();
  if (write.file.empty()) {
    if (base::Status home = homeExists(*path, env); !home) return home.error();
  }
  std::vector<std::string> keptAside;
  base::DirectoryLock lock;
  for (int attempt = 1;; ++attempt) {
    // Held from the read to the replace, and on through the reads and merges again, unless a
    // directory made meanwhile guards the file now. A path that cannot be locked is read without
    // the lock: the read says what is wrong with it.
    if (!lock.covers(*path)) {
      lock = base::DirectoryLock();
      base::Result<base::DirectoryLock> taken = lockSettingsFile(*path, env, write.lockStandIn);
      if (taken) lock = std::move(taken).value();
    }
    base::Result<ReadMerge> read = readSettled(*path, *registration, write);
    if (!read) return withKeptAside(read.error(), *path, keptAside);
    base::Result<std::string> done =
        writeMerged(client, options, *registration, *path, *read, keptAside);
    if (done) return keptAsideNote(*path, keptAside) + *done;
    if (done.error().code() != kChangedSinceRead) {
      return withKeptAside(done.error(), *path, keptAside);
    }
    if (attempt == kWriteAttempts) {
      return withKeptAside(beingChanged(*path, "it changed each time it was about to be replaced"),
                           *path, keptAside);
    }
  }
}

}  // namespace registration

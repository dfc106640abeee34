#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/kill_at.h"

namespace {

namespace fs = std::filesystem;

using testsupport::readFile;
using testsupport::TempDir;

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A process id that belonged to a process that has ended.
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

mode_t umaskNow() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(FilesTest, PathHelpers) {
  EXPECT_EQ(base::dirName("a/b/c"), "a/b");
  EXPECT_EQ(base::dirName("c"), ".");
  EXPECT_EQ(base::dirName("/c"), "/");
  TempDir dir;
  const std::string deep = dir.path() + "/x/y/z";
  ASSERT_TRUE(base::makeDirectories(deep, 0750).ok());
  EXPECT_EQ(statOf(deep).st_mode & 0777, 0750 & ~umaskNow());
  EXPECT_TRUE(base::makeDirectories(deep, 0750).ok());
  writeFile(dir.path() + "/file", "x", 0644);
  base::Status notDir = base::makeDirectories(dir.path() + "/file/sub", 0755);
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().message(), "mkdir " + dir.path() + "/file: not a directory");

  base::Result<std::string> missing = base::readWholeFile(dir.path() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(base::ErrorKind::kNotFound));
  EXPECT_EQ(*base::readWholeFile(dir.path() + "/file"), "x");
}

enum class Start { kNone, kFile, kLink, kDangling, kReadOnlyFile, kReadOnlyDir, kLeftovers };

// One starting state in a scratch directory: "d/settings.json", maybe named through a link.
struct StartingState {
  std::string dir, real, named;
  bool existing = false;
  mode_t oldMode = 0640;
  uid_t owner = ::geteuid();
  gid_t group = ::getegid();
  std::string deadTemp;
};

StartingState prepare(const TempDir& scratch, Start start) {
  StartingState s;
  // As root the file starts with another owner, which a replace must keep.
  if (::geteuid() == 0) {
    s.owner = 4242;
    s.group = 4343;
  }
  s.dir = scratch.path() + "/d";
  EXPECT_TRUE(base::makeDirectories(s.dir, 0755).ok());
  s.real = s.named = s.dir + "/settings.json";
  s.existing = start != Start::kNone && start != Start::kDangling;
  if (start == Start::kReadOnlyFile) s.oldMode = 0444;
  if (s.existing) {
    writeFile(s.real, "old", s.oldMode);
    EXPECT_EQ(::chown(s.real.c_str(), s.owner, s.group), 0);
  }
  if (start == Start::kLink || start == Start::kDangling) {
    s.named = scratch.path() + "/link.json";
    fs::create_symlink("d/settings.json", s.named);
  }
  if (start == Start::kLeftovers) {
    s.deadTemp = ".settings.json-" + std::to_string(deadPid()) + "-3.tmp";
    writeFile(s.dir + "/" + s.deadTemp, "half", 0600);
    writeFile(s.dir + "/.settings.json-" + std::to_string(::getpid()) + "-9.tmp", "busy", 0600);
  }
  if (start == Start::kReadOnlyDir) {
    EXPECT_EQ(::chmod(s.dir.c_str(), 0555), 0);
  }
  return s;
}

// Every starting state, replaced on both roads: plain (the token cache) and guarded by what was
// read (settings files that another program owns), each with the backup a guarded write makes.
TEST(FilesTest, ReplaceFromEveryStartingState) {
  const struct {
    const char* name;
    Start start;
    bool replaced;
  } cases[] = {
      {"no file", Start::kNone, true},
      {"a file", Start::kFile, true},
      {"a link", Start::kLink, true},
      {"a dangling link", Start::kDangling, true},
      {"a read-only file", Start::kReadOnlyFile, false},
      {"a read-only directory", Start::kReadOnlyDir, false},
      {"leftovers of a killed run", Start::kLeftovers, true},
  };
  for (const bool guarded : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (guarded ? ", guarded" : ", plain"));
      TempDir scratch;
      const StartingState s = prepare(scratch, c.start);
      std::set<std::string> after = namesIn(s.dir);
      base::Result<base::FileSnapshot> read = base::readSnapshot(s.named);
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_EQ(read->exists, s.existing);
      EXPECT_EQ(read->target, s.named == s.real ? s.real : scratch.path() + "/d/settings.json");
      if (guarded && s.existing) {
        base::Result<std::string> backup = base::makeBackup(*read);
        EXPECT_EQ(backup.ok(), c.start != Start::kReadOnlyDir);
        if (backup.ok()) {
          EXPECT_EQ(*backup, s.real + ".bak");
          EXPECT_EQ(readFile(*backup), "old");
          const struct stat st = statOf(*backup);
          EXPECT_EQ(st.st_mode & 07777, 0600u);
          EXPECT_EQ(st.st_uid, s.owner);
          after.insert("settings.json.bak");
        } else {
          EXPECT_EQ(backup.error().code(), EACCES);
        }
      }
      base::ReplaceOptions options;
      std::vector<std::string> kept;
      options.keptAside = &kept;
      if (guarded) options.expected = &*read;
      base::Status done = base::replaceFile(s.named, "new", options);
      // What a dead writer left on the guarded road may be another program's save: it is kept.
      const bool keptLeftover = guarded && c.start == Start::kLeftovers;
      EXPECT_EQ(kept, keptLeftover ? std::vector<std::string>{s.real + ".bak.2"}
                                   : std::vector<std::string>{});
      if (keptLeftover) {
        EXPECT_EQ(readFile(s.real + ".bak.2"), "half");
        after.insert("settings.json.bak.2");
      }

      EXPECT_EQ(done.ok(), c.replaced) << (done.ok() ? "" : done.error().message());
      EXPECT_EQ(readFile(s.real), c.replaced ? "new" : "old");
      const struct stat st = statOf(s.real);
      EXPECT_EQ(st.st_mode & 07777, s.existing ? s.oldMode : 0600 & ~umaskNow());
      EXPECT_EQ(st.st_uid, s.existing ? s.owner : ::geteuid());
      EXPECT_EQ(st.st_gid, s.existing ? s.group : ::getegid());
      if (!c.replaced) {
        EXPECT_EQ(done.error().code(), EACCES);
      }
      if (s.named != s.real) {
        EXPECT_EQ(fs::read_symlink(s.named), "d/settings.json");
      }
      after.insert("settings.json");
      after.erase(s.deadTemp);
      EXPECT_EQ(namesIn(s.dir), after);
    }
  }
}

// The new file's bits: exact when asked, else the old file's, else the creation mode less umask.
TEST(FilesTest, ModesAsAsked) {
  TempDir scratch;
  const std::string file = scratch.path() + "/f";
  base::ReplaceOptions options;
  options.createMode = 0700;
  ASSERT_TRUE(base::replaceFile(file, "1", options).ok());
  EXPECT_EQ(statOf(file).st_mode & 07777, 0700 & ~umaskNow());
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  ASSERT_TRUE(base::replaceFile(file, "2", options).ok());
  EXPECT_EQ(statOf(file).st_mode & 07777, 0604u);
  options.mode = 0600;
  ASSERT_TRUE(base::replaceFile(file, "3", options).ok());
  EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(file), "3");
  EXPECT_EQ(namesIn(scratch.path()), std::set<std::string>{"f"});
}

TEST(FilesTest, OnlyRegularFilesAreRead) {
  TempDir scratch;
  const std::string fifo = scratch.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {fifo, fifo + " is a FIFO (a named pipe), not a regular file"},
      {scratch.path(), scratch.path() + " is a directory, not a regular file"},
      {"/dev/null", "/dev/null is a device, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<base::FileSnapshot> read = base::readSnapshot(c.path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code(), base::kNotRegular);
    EXPECT_EQ(read.error().message(), c.message);
  }
}

// Another program saves between our read and our replace, in each way a program saves: its save
// stays and nothing of ours is left, whether the file system can swap or not.
TEST(FilesTest, AGuardedReplaceNeverDisplacesALaterSave) {
  enum class Save { kInPlace, kAtomic, kSameBytes, kRemoved, kCreated };
  const struct {
    const char* name;
    Save save;
    bool replaced;  // the same bytes saved again lose nothing
  } cases[] = {
      {"in place", Save::kInPlace, false},    {"atomic", Save::kAtomic, false},
      {"same bytes", Save::kSameBytes, true}, {"removed", Save::kRemoved, false},
      {"created", Save::kCreated, false},
  };
  for (const bool exchange : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (exchange ? ", swap" : ", check then rename"));
      TempDir scratch;
      const std::string file = scratch.path() + "/settings.json";
      if (c.save != Save::kCreated) writeFile(file, "{\"a\": 1}", 0644);
      base::Result<base::FileSnapshot> read = base::readSnapshot(file);
      ASSERT_TRUE(read.ok());
      std::optional<std::string> theirs = "{\"a\": 1, \"b\": 2}";
      switch (c.save) {
        case Save::kInPlace: {
          std::ofstream out(file, std::ios::binary | std::ios::trunc);
          out << *theirs;
          break;
        }
        case Save::kAtomic:
          writeFile(file + ".new", *theirs, 0644);
          ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
          break;
        case Save::kSameBytes:
          theirs = read->content;
          writeFile(file + ".new", *theirs, 0644);
          ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
          break;
        case Save::kRemoved:
          theirs.reset();
          ASSERT_EQ(::unlink(file.c_str()), 0);
          break;
        case Save::kCreated:
          writeFile(file, *theirs, 0644);
          break;
      }
      base::ReplaceOptions options;
      options.expected = &*read;
      options.exchange = exchange;
      base::Status done = base::replaceFile(file, "ours", options);
      EXPECT_EQ(done.ok(), c.replaced);
      if (!c.replaced) {
        EXPECT_EQ(done.error().code(), base::kChanged);
        EXPECT_EQ(done.error().message(), file + " changed since it was read");
      }
      EXPECT_EQ(readFile(file), c.replaced ? std::optional<std::string>("ours") : theirs);
      const std::set<std::string> left =
          theirs || c.replaced ? std::set<std::string>{"settings.json"} : std::set<std::string>{};
      EXPECT_EQ(namesIn(scratch.path()), left);
    }
  }
}

// A save between our swap and the swap back takes our file's place: only the file that the swap
// displaced is put back, and that later save is kept as a backup, never removed.
TEST(FilesTest, ASwapBackPutsBackOnlyWhatItDisplaced) {
  TempDir scratch;
  const std::string file = scratch.path() + "/settings.json";
  writeFile(file, "read", 0644);
  base::Result<base::FileSnapshot> read = base::readSnapshot(file);
  ASSERT_TRUE(read.ok());
  const auto saveOver = [&](const std::string& text) {
    writeFile(file + ".editor", text, 0644);
    ASSERT_EQ(::rename((file + ".editor").c_str(), file.c_str()), 0);
  };
  std::vector<base::WriteStep> steps;
  std::vector<std::string> kept;
  base::ReplaceOptions options;
  options.expected = &*read;
  options.keptAside = &kept;
  base::setWriteStepHook([&](base::WriteStep step) {
    if (step != base::WriteStep::kReady && step != base::WriteStep::kSwapped) return;
    steps.push_back(step);
    saveOver(step == base::WriteStep::kReady ? "first save" : "second save");
  });
  base::Status done = base::replaceFile(file, "ours", options);
  base::setWriteStepHook({});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().code(), base::kChanged);
  EXPECT_EQ(steps,
            (std::vector<base::WriteStep>{base::WriteStep::kReady, base::WriteStep::kSwapped}));
  EXPECT_EQ(readFile(file), "first save");
  EXPECT_EQ(kept, std::vector<std::string>{file + ".bak"});
  EXPECT_EQ(readFile(file + ".bak"), "second save");
  EXPECT_EQ(statOf(file + ".bak").st_mode & 07777, 0600u);
  EXPECT_EQ(namesIn(scratch.path()), (std::set<std::string>{"settings.json", "settings.json.bak"}));
}

// A temporary file of a writer that died is removed only where nothing is lost by it: on the
// guarded road it may hold what a swap displaced, so unless the target or a backup holds the same
// bytes it is kept as a backup. The plain road's temporary files only ever hold its own writes.
TEST(FilesTest, LeftoversAreRemovedOnlyWhereACopyRemains) {
  const struct {
    const char* name;
    std::string leftover;
    bool guarded;
    bool kept;
  } cases[] = {
      {"the file's bytes", "current", true, false},
      {"a backup's bytes", "older", true, false},
      {"bytes nowhere else", "a save", true, true},
      {"bytes nowhere else, plain road", "a save", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    const std::string file = scratch.path() + "/settings.json";
    writeFile(file, "current", 0644);
    writeFile(file + ".bak", "older", 0600);
    const std::string leftover = ".settings.json-" + std::to_string(deadPid()) + "-0.tmp";
    writeFile(scratch.path() + "/" + leftover, c.leftover, 0644);
    base::Result<base::FileSnapshot> read = base::readSnapshot(file);
    ASSERT_TRUE(read.ok());
    std::vector<std::string> kept;
    base::ReplaceOptions options;
    options.keptAside = &kept;
    if (c.guarded) options.expected = &*read;
    ASSERT_TRUE(base::replaceFile(file, "new", options).ok());
    EXPECT_EQ(readFile(file), "new");
    std::set<std::string> names = {"settings.json", "settings.json.bak"};
    if (c.kept) names.insert("settings.json.bak.2");
    EXPECT_EQ(namesIn(scratch.path()), names);
    EXPECT_EQ(kept,
              c.kept ? std::vector<std::string>{file + ".bak.2"} : std::vector<std::string>{});
    if (c.kept) {
      EXPECT_EQ(readFile(file + ".bak.2"), c.leftover);
    }
  }
}

// Our writers of one file take turns on the lock of its directory, whatever path names the file,
// and while the directory does not exist yet, on its nearest existing ancestor's. Where the
// directory cannot be locked, a lock file named by the directory's identity stands in for it.
TEST(FilesTest, OneLockForEveryPathOfAFile) {
  TempDir scratch;
  const std::string dir = scratch.path() + "/d";
  ASSERT_TRUE(base::makeDirectories(dir, 0755).ok());
  fs::create_directory_symlink("d", scratch.path() + "/alias");
  fs::create_symlink("d/settings.json", scratch.path() + "/link.json");
  const std::string standIns = scratch.path() + "/locks";
  base::LockOptions standIn;
  standIn.fallbackDir = standIns;
  standIn.directoryRefuses = true;
  const struct {
    const char* name;
    std::string first, second;
    base::LockOptions options;
    std::string locked;  // what the first lock names
  } cases[] = {
      {"the same path", dir + "/settings.json", dir + "/settings.json", {}, dir},
      {"through a directory link",
       dir + "/settings.json",
       scratch.path() + "/alias/settings.json",
       {},
       dir},
      {"through a file link", scratch.path() + "/link.json", dir + "/settings.json", {}, dir},
      {"a directory not made yet", dir + "/new/settings.json", dir + "/new/other.json", {}, dir},
      {"a lock file standing in", dir + "/settings.json", scratch.path() + "/alias/settings.json",
       standIn, ""},
  };
  const auto identity = [](const base::DirectoryLock& lock) {
    const struct stat st = statOf(lock.dir());
    return std::make_pair(st.st_dev, st.st_ino);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::pair<dev_t, ino_t> firstId;
    {
      base::Result<base::DirectoryLock> first = base::lockDirectoryOf(c.first, c.options);
      ASSERT_TRUE(first.ok()) << first.error().message();
      if (c.locked.empty()) {
        EXPECT_EQ(first->dir().rfind(standIns + "/dir-", 0), 0u) << first->dir();
      } else {
        EXPECT_EQ(first->dir(), c.locked);
      }
      firstId = identity(*first);
      // Held: another description of the same file cannot take it.
      const base::UniqueFd other(::open(first->dir().c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_GE(other.get(), 0);
      const int taken = ::flock(other.get(), LOCK_EX | LOCK_NB);
      const int err = errno;
      EXPECT_NE(taken, 0);
      EXPECT_EQ(err, EWOULDBLOCK);
    }
    base::Result<base::DirectoryLock> second = base::lockDirectoryOf(c.second, c.options);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(identity(*second), firstId) << second->dir();
  }
  EXPECT_EQ(namesIn(dir), std::set<std::string>{});
}

// A writer killed at each step of a plain replace leaves the old file or the new one, whole, and
// at most a temporary file of its own, which the sweep takes away. A first write goes unnamed to
// the target's own name and leaves not even that.
TEST(FilesTest, AWriterKilledAtAnyStepLeavesAWholeFile) {
  using Step = base::WriteStep;
  const struct {
    const char* name;
    bool existing;  // "old" is there before
    bool unnamed;   // false: the road of file systems without unnamed files
    Step step;
    const char* after;  // the file's content once the writer is dead; null: no file
    bool temp;          // a temporary file is left for the sweep
  } cases[] = {
      {"first write, created", false, true, Step::kCreated, nullptr, false},
      {"first write, written", false, true, Step::kWritten, nullptr, false},
      {"first write, flushed", false, true, Step::kSynced, nullptr, false},
      {"first write, placed", false, true, Step::kPlaced, "new", false},
      {"replace, flushed", true, true, Step::kSynced, "old", false},
      {"replace, named", true, true, Step::kNamed, "old", true},
      {"replace, placed", true, true, Step::kPlaced, "new", false},
      {"first write without unnamed files, named", false, false, Step::kNamed, nullptr, true},
      {"first write without unnamed files, flushed", false, false, Step::kSynced, nullptr, true},
      {"first write without unnamed files, placed", false, false, Step::kPlaced, "new", false},
      {"replace without unnamed files, flushed", true, false, Step::kSynced, "old", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    const std::string file = scratch.path() + "/f.json";
    if (c.existing) writeFile(file, "old", 0600);
    base::ReplaceOptions options;
    options.unnamed = c.unnamed;
    EXPECT_EQ(
        testsupport::runKilledAt(c.step, [&] { (void)base::replaceFile(file, "new", options); }),
        "killed");
    EXPECT_EQ(readFile(file), c.after ? std::optional<std::string>(c.after) : std::nullopt);
    std::set<std::string> names = namesIn(scratch.path());
    names.erase("f.json");
    ASSERT_EQ(names.size(), c.temp ? 1u : 0u);
    if (c.temp) {
      EXPECT_EQ(names.begin()->rfind(".f.json-", 0), 0u) << *names.begin();
      base::removeStaleTempFiles(scratch.path(), ".f.json-");
      EXPECT_EQ(namesIn(scratch.path()).count(*names.begin()), 0u);
    }
  }
}

// Backups are numbered above the newest, whatever gaps pruning left; pruning removes only the
// oldest of our own names.
TEST(FilesTest, BackupsAreNumberedAndPruned) {
  TempDir scratch;
  const std::string file = scratch.path() + "/s.json";
  writeFile(file, "v", 0644);
  const std::string others[] = {"s.json.bak.02", "s.json.bak.x", "s.json.bak.2~", "s.json.bakery",
                                "t.json.bak"};
  for (const std::string& o : others) writeFile(scratch.path() + "/" + o, "not ours", 0644);
  fs::create_directory(scratch.path() + "/s.json.bak.7");  // not a regular file: not ours
  base::Result<base::FileSnapshot> read = base::readSnapshot(file);
  ASSERT_TRUE(read.ok());
  std::vector<std::string> made;
  for (int i = 0; i < 4; ++i) {
    base::Result<std::string> b = base::makeBackup(*read);
    ASSERT_TRUE(b.ok()) << b.error().message();
    made.push_back(*b);
  }
  EXPECT_EQ(made, (std::vector<std::string>{file + ".bak", file + ".bak.2", file + ".bak.3",
                                            file + ".bak.4"}));
  EXPECT_EQ(base::pruneBackups(file, 2),
            (std::vector<std::string>{file + ".bak", file + ".bak.2"}));
  base::Result<std::string> next = base::makeBackup(*read);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, file + ".bak.5");
  std::vector<std::string> listed;
  for (const base::Backup& b : base::listBackups(file)) listed.push_back(b.path);
  EXPECT_EQ(listed, (std::vector<std::string>{file + ".bak.3", file + ".bak.4", file + ".bak.5"}));
  for (const std::string& o : others) EXPECT_TRUE(fs::exists(scratch.path() + "/" + o)) << o;
}

}  // namespace

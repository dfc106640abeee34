// A client's settings file: read whole without blocking, and replaced only while it still holds
// what was read, with the previous content kept beside it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/files.h"

namespace registration {

// The file as read, kept open; a missing one reads as empty with `exists` false.
using SettingsFile = base::FileSnapshot;

// Waits for the lock that our writers of `path` hold from their read to their replace: the lock
// of its directory, or where that cannot be locked (NFS) a lock file under the user's runtime
// directory (XDG_RUNTIME_DIR) or cache directory (XDG_CACHE_HOME, ~/.cache) that stands for it.
// Nothing is created in the client's folders. `standIn` takes the second road (tests).
base::Result<base::DirectoryLock> lockSettingsFile(const std::string& path,
                                                   const base::EnvLookup& env,
                                                   bool standIn = false);

// Reads the file. A path that ends in "/" or names a directory, a FIFO or a device is refused
// before anything is opened for reading.
base::Result<SettingsFile> readSettingsFile(const std::string& path);

// Whether `file` (or, for a new file, its nearest existing directory) may be replaced; a file or
// directory without write permission is refused even for root, so that it stays as it is.
base::Status checkWritable(const SettingsFile& file);

// The code of replaceSettingsFile's failure when the file changed after it was read.
constexpr int kChangedSinceRead = base::kChanged;

// How many backups of a settings file are kept: the newest ones.
constexpr std::size_t kKeptBackups = 5;

// Replaces the target with `content`, only while it still holds what was read (else the failure
// has code kChangedSinceRead and nothing is left behind). The previous content goes first to a
// new backup beside it ("NAME.bak", or "NAME.bak.N" numbered above the last), whose path is
// returned ("" for a new file). Missing directories are created 0700. The new file keeps the old
// one's mode and owner; a new file, or one that holds a secret (`private`), gets 0600. Another
// program's save that the replace found under a temporary name is kept as a backup, whose path
// goes to `keptAside`.
base::Result<std::string> replaceSettingsFile(const SettingsFile& file, std::string_view content,
                                              bool privateFile,
                                              std::vector<std::string>* keptAside = nullptr);

// Sets an existing file's mode to 0600 (a secret is now known to be in it).
base::Status makePrivate(const SettingsFile& file);

}  // namespace registration

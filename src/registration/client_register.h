// `config CLIENT --write`: our entry merged into the client's settings file, or taken out of it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/files.h"
#include "registration/client_config.h"

namespace registration {

struct WriteOptions {
  std::string file;  // the settings file; empty for the client's own one for this user
  bool remove = false;
  bool force = false;  // replace an entry of our name that has other content
  // Waits a moment before a file that looks half-written is read again; empty: a short sleep.
  std::function<void()> pause;
  // Tests: lock as where the directory itself cannot be locked.
  bool lockStandIn = false;
};

// Merges (or removes) the entry and returns what to print: what changed, in which file, the
// backup of its previous content, and the backups that still hold a secret taken out. A refusal
// leaves the file as it was; its text begins with the file's path. Our runs for one file take
// turns: each holds the lock of its directory from its read to its replace. What another program
// saves meanwhile is never lost: an empty or incomplete file is read again until it settles, a
// file written after it was read is read and merged again, a few times, before the command gives
// up, and a save met by the replace itself is kept as a backup and named.
base::Result<std::string> writeRegistration(std::string_view client, const SnippetOptions& options,
                                            const WriteOptions& write, const base::EnvLookup& env);

}  // namespace registration

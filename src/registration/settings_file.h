// A client's settings file read whole and replaced atomically, with the previous content kept
// beside it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace registration {

struct SettingsFile {
  std::string path;    // as named
  std::string target;  // what is read and replaced: the final target when `path` is a link
  bool exists = false;
  std::string content;
  mode_t mode = 0;  // permission bits of an existing file
  uid_t uid = 0;
  gid_t gid = 0;
};

// Reads the file (a missing one reads as empty, `exists` false).
base::Result<SettingsFile> readSettingsFile(const std::string& path);

// Whether `file` (or, for a new file, its nearest existing directory) may be replaced; a file or
// directory without write permission is refused even for root, so that it stays as it is.
base::Status checkWritable(const SettingsFile& file);

// Replaces the target with `content`: a temporary file in the same directory, flushed to disk,
// renamed over it, unless the target no longer holds what was read. The previous content goes first
// to a new backup beside it ("NAME.bak", or "NAME.bak.2" and on when taken), whose path is returned
// ("" for a new file). Missing directories are created 0700. The new file keeps the old one's mode
// and owner; a new file, or one that holds a secret (`private`), gets 0600.
base::Result<std::string> replaceSettingsFile(const SettingsFile& file, std::string_view content,
                                              bool privateFile);

// Sets an existing file's mode to 0600 (a secret is now known to be in it).
base::Status makePrivate(const SettingsFile& file);

}  // namespace registration

// `config CLIENT --write`: our entry merged into the client's settings file, or taken out of it.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "registration/client_config.h"

namespace registration {

struct WriteOptions {
  std::string file;  // the settings file; empty for the client's own one for this user
  bool remove = false;
  bool force = false;  // replace an entry of our name that has other content
};

// Merges (or removes) the entry and returns what to print: what changed, in which file, and the
// backup of its previous content. A refusal leaves the file as it was; its text begins with the
// file's path.
base::Result<std::string> writeRegistration(std::string_view client, const SnippetOptions& options,
                                            const WriteOptions& write, const base::EnvLookup& env);

}  // namespace registration

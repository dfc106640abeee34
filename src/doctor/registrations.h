// `doctor`'s look at where this server is registered: every settings file a client reads, whether
// it holds an entry of ours, and whether that entry's command is this binary. A command found in
// a file is looked at, never run.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"

namespace doctor {

enum class Registered {
  kCurrent,        // runs this binary
  kMissing,        // its command does not exist
  kNotExecutable,  // exists, but cannot be run
  kOtherFile,      // runs another file
  kNone,           // the file holds no entry of ours
  kUnreadable,     // the file does not parse
  kNoFiles,        // no client file was found at all
};

struct RegistrationResult {
  std::string client;  // whose `config CLIENT --write` writes the file
  std::string file;    // as the line shows it
  Registered state = Registered::kNone;
  std::string found;  // the line's text; never a secret
  std::string fix;    // the command line that repairs it, for a warning
};

// Looks at every client file: the user's own (from `env`), and the project files under
// `projectDir` (shown relative to it). `self` names this binary.
std::vector<RegistrationResult> checkRegistrations(const base::EnvLookup& env,
                                                   const std::string& projectDir = ".",
                                                   const std::string& self = "/proc/self/exe");

// One line per result: "[pass] registration: ...".
std::string registrationLines(const std::vector<RegistrationResult>& results);

// The results for `--json`.
nlohmann::ordered_json registrationsJSON(const std::vector<RegistrationResult>& results);

}  // namespace doctor

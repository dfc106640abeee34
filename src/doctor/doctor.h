// `doctor`: checks the whole road from the environment to one search in the project, in order,
// and says what to fix. It reads what `stdio` reads and changes nothing that a tool call would not
// change (it may fetch and cache a token).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "doctor/registrations.h"

namespace doctor {

struct DoctorOptions {
  bool json = false;  // one JSON object instead of lines
  // How long the network check waits for each host's connection and handshake.
  std::chrono::milliseconds probeTimeout{10000};
};

enum class Mark { kPass, kWarn, kFail, kSkip };

struct CheckResult {
  std::string name;  // "variables", "settings", ...
  Mark mark = Mark::kPass;
  std::string found;  // what was found; never a secret or a token
  std::string fix;    // one sentence, for a failure
};

// Runs the seven checks against the environment `env` (HOME included).
std::vector<CheckResult> runChecks(const base::EnvLookup& env, const DoctorOptions& options = {});

// The lines (or the JSON object) for the results, the summary last.
std::string formatResults(const std::vector<CheckResult>& results, const DoctorOptions& options);

// The same with the registrations: their lines after the checks' (they count in neither the
// summary nor the exit status), in JSON under "registrations".
std::string formatResults(const std::vector<CheckResult>& results,
                          const std::vector<RegistrationResult>* registrations,
                          const DoctorOptions& options);

// Runs the checks and looks at the registrations (project files in the current directory),
// writes the report to `out` and returns the exit status: 0 when no check failed, 1 otherwise.
int runDoctor(const base::EnvLookup& env, const DoctorOptions& options, int out);

// "14 chars, sha256 1a2b3c4d": identifies a value without showing it.
std::string fingerprint(const std::string& value);

// The form of a placeholder that a client left unexpanded ("${...}", "{env:...}", "<...>", "$NAME",
// "%NAME%"), or nullopt for a value that is none.
std::optional<std::string> placeholderShape(const std::string& value);

}  // namespace doctor

/*
 * Compares the server entries in the clients' settings files with the running binary and builds
 * the report lines and JSON from the outcome. checkRegistrations gathers the facts about this
 * binary and the project once into a Look, then passes each client file to lookInFile, which reads
 * it, picks out the entries of ours and has entryResult judge each one. The judgement rests on
 * file metadata: lookAt compares device and inode with those of this binary. A result that is not
 * current gets a shell line from fixLine where an entry exists to repair. The two output functions
 * at the end only render finished results.
 */
#include "doctor/registrations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/text.h"
#include "doctor/doctor.h"
#include "registration/client_config.h"
#include "registration/settings_file.h"
#include "registration/settings_merge.h"
#include "version/version.h"

namespace doctor {
namespace {

using json = nlohmann::json;

// Also decides the form of the repair: an entry of ours under a different name is removed before
// this one is written.
constexpr const char* kServerName = "ostrel-pellux";
constexpr const char* kSecret = "ZEL_CLIENT_SECRET";

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The command an entry runs: a string, OpenCode's [CMD, ARGS...], or Zed's older {"path": ...}.
std::string commandOf(const json& entry) {
  if (!entry.is_object() || !entry.contains("command")) return "";
  const json& command = entry.at("command");
  if (command.is_string()) return command.get<std::string>();
  // Only the first element matters here; the arguments after it are not looked at.
  if (command.is_array() && !command.empty() && command.front().is_string()) {
    return command.front().get<std::string>();
  }
  if (command.is_object() && command.contains("path") && command.at("path").is_string()) {
    return command.at("path").get<std::string>();
  }
  return "";
}

// The absolute path of a file or directory, links resolved; the path itself when that fails.
std::string resolved(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

// Ours: our name, or any name that runs a binary of our name.
bool isOurs(const std::string& name, const json& entry) {
  // An entry named "foo" still counts when its command is, say, a path ending in "/" and the
  // program name; an entry with our name counts even when it has no command at all.
  return name == kServerName || baseName(commandOf(entry)) == version::kProgramName;
}

// Where a command without a slash is found on PATH, as a client with this PATH would find it.
std::optional<std::string> onPath(const std::string& command, const base::EnvLookup& env) {
  const std::string path = env("PATH").value_or("");
  std::size_t start = 0;
  // The bound is inclusive so that an empty last element is seen. For "/a:" the first round takes
  // "/a" and moves start to 3, which equals the size; the second finds end equal to start and
  // tries ".". An unset PATH likewise gives one round, in the current directory.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = end == start ? "." : path.substr(start, end - start);
    const std::string candidate = fmt::format("{}/{}", dir, command);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// A verdict and the words that follow the command in the report, so the text starts with its own
// comma or space.
struct Looked {
  Registered state;
  std::string what;  // ", which does not exist", ...
};

// What the command is, from its file's metadata alone.
Looked lookAt(const std::string& command, const base::EnvLookup& env, const struct stat& self) {
  std::string path = command;
  std::string where;
  // A command with a slash is used as it stands, a relative one being taken from the current
  // directory, and `where` stays empty.
  if (command.find('/') == std::string::npos) {
    const std::optional<std::string> found = onPath(command, env);
    if (!found) return {Registered::kMissing, ", which is not found on PATH"};
    path = *found;
    where = fmt::format(" (on PATH: {})", path);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {Registered::kMissing, ", which does not exist"};
  // The regular-file test is needed besides access, because on a directory the execute bit means
  // permission to search it.
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return {Registered::kNotExecutable, where + ", which is not executable"};
  }
  // Device and inode together identify a file, and stat follows links, so a symbolic or hard link
  // to this binary passes while a byte-for-byte copy of it does not.
  if (st.st_dev == self.st_dev && st.st_ino == self.st_ino) {
    return {Registered::kCurrent, where + ", this binary"};
  }
  return {Registered::kOtherFile, where + ", which is another file than this binary"};
}

// The secret an entry holds, shown only by its fingerprint; "" when it holds a placeholder or none.
std::string secretNote(const json& entry) {
  if (!entry.is_object()) return "";
  // "environment" wins when an entry has both keys; "env" is then not consulted.
  const char* key = entry.contains("environment") ? "environment" : "env";
  if (!entry.contains(key) || !entry.at(key).is_object()) return "";
  const json& env = entry.at(key);
  if (!env.contains(kSecret) || !env.at(kSecret).is_string()) return "";
  const std::string value = env.at(kSecret).get<std::string>();
  if (value.empty() || placeholderShape(value)) return "";
  return fmt::format("; it holds {} ({})", kSecret, fingerprint(value));
}

// What every file is looked at with.
struct Look {
  // A reference, so a Look must not outlive the lookup it was built with.
  const base::EnvLookup& env;
  struct stat self;
  // Already quoted, so fixLine inserts it as it is; quoting it again would break the command.
  std::string bin;         // this binary's absolute path, quoted for the shell
  std::string projectDir;  // as given
  std::string projectKey;  // its absolute path, as Claude Code keys its projects
};

// The line that repairs an entry: ours written anew by this binary (a copy of an older one may
// come first on PATH), and an entry of ours under another name taken out, so that one is left.
std::string fixLine(const registration::ClientFile& file, const std::string& name, const Look& look,
                    bool projectPart) {
  // For a file its client rewrites itself, the repair goes through that client's own command: the
  // entry is removed from its scope, "local" for the project part and "user" otherwise, and the
  // text printed by `config` is then evaluated by the shell. The quoted binary path is sound
  // inside the outer double quotes because $( ) starts a quoting context of its own.
  if (file.clientOwned) {
    return fmt::format("claude mcp remove {} -s {} && eval \"$({} config {})\"",
                       base::shellQuote(name), projectPart ? "local" : "user", look.bin,
                       file.client);
  }
  // A project file's path is relative to the project directory, so the line is meant to be run
  // from there.
  const std::string where = file.project ? " --file " + base::shellQuote(file.path) : "";
  std::string line;
  // The && makes the new entry depend on the removal having succeeded.
  if (name != kServerName) {
    line = fmt::format("{} config {} --write --remove --name {}{} && ", look.bin, file.client,
                       base::shellQuote(name), where);
  }
  return line + fmt::format("{} config {} --write --force{}", look.bin, file.client, where);
}

// Judges one entry. Both branches replace the initial state, an entry without a command counting
// as missing. The secret's fingerprint is added whatever the state, while a fix is given only when
// the entry does not run this binary.
RegistrationResult entryResult(const registration::ClientFile& file, const std::string& shown,
                               const std::string& name, const json& entry, const Look& look,
                               bool projectPart) {
  RegistrationResult r{file.client, shown, Registered::kCurrent, "", ""};
  const std::string command = commandOf(entry);
  if (command.empty()) {
    r.state = Registered::kMissing;
    r.found = fmt::format("{} has no command", base::quote(name));
  } else {
    const Looked looked = lookAt(command, look.env, look.self);
    r.state = looked.state;
    r.found = fmt::format("{} runs {}{}", base::quote(name), command, looked.what);
  }
  r.found += secretNote(entry);
  if (r.state != Registered::kCurrent) r.fix = fixLine(file, name, look, projectPart);
  return r;
}

// The servers of a file that its client rewrites itself: the user's, and those it keeps for
// this project under "projects".
struct OwnedServers {
  json user = json::object();
  json project = json::object();
};

// Only a document that is not a JSON object is an error. A member that is absent or of the wrong
// type leaves its part an empty object, so callers can iterate over both parts without checking.
// The project is looked up by exact key, hence the need for its resolved path.
base::Result<OwnedServers> ownedServers(const std::string& content, const std::string& project) {
  const json doc = base::readJsonDocument(content, base::kNoRepairs).value;
  if (!doc.is_object()) return base::Error("it does not parse as a JSON object");
  OwnedServers out;
  if (const auto user = doc.find("mcpServers"); user != doc.end() && user->is_object()) {
    out.user = *user;
  }
  const auto projects = doc.find("projects");
  if (projects == doc.end() || !projects->is_object()) return out;
  const auto here = projects->find(project);
  if (here == projects->end() || !here->is_object()) return out;
  if (const auto servers = here->find("mcpServers");
      servers != here->end() && servers->is_object()) {
    out.project = *servers;
  }
  return out;
}

// The entries of ours among `servers`.
void addOurs(std::vector<RegistrationResult>& out, const registration::ClientFile& file,
             const std::string& shown, const json& servers, const Look& look, bool projectPart) {
  for (const auto& [name, entry] : servers.items()) {
    if (isOurs(name, entry))
      out.push_back(entryResult(file, shown, name, entry, look, projectPart));
  }
}

// The results for one file: nothing when it does not exist.
std::vector<RegistrationResult> lookInFile(const registration::ClientFile& file, const Look& look) {
  const std::string path = file.project ? look.projectDir + "/" + file.path : file.path;
  base::Result<registration::SettingsFile> read = registration::readSettingsFile(path);
  // A file that does not exist adds no result, which is how checkRegistrations can tell that no
  // file was found.
  if (read && !read->exists) return {};
  const auto single = [&](Registered state, std::string found, std::string fix) {
    return std::vector<RegistrationResult>{
        {file.client, file.path, state, std::move(found), std::move(fix)}};
  };
  if (!read) return single(Registered::kUnreadable, read.error().message(), "");
  std::vector<RegistrationResult> out;
  if (file.clientOwned) {
    base::Result<OwnedServers> servers = ownedServers(read->content, look.projectKey);
    if (!servers) return single(Registered::kUnreadable, servers.error().message(), "");
    // Both parts go into the same list, so "no entry of ours" is reported only when neither holds
    // one.
    addOurs(out, file, file.path, servers->user, look, false);
    addOurs(out, file, fmt::format("{} (project {})", file.path, look.projectKey), servers->project,
            look, true);
  } else {
    base::Result<json> servers = registration::serversIn(read->content, file.format, path);
    if (!servers) {
      // One line: a parser's message may go on with the lines it quotes.
      const std::string message = servers.error().message();
      // Without a line break find gives npos, and substr then keeps the whole message.
      return single(Registered::kUnreadable,
                    fmt::format("{}: the client cannot read it either",
                                base::sanitizeUtf8(message.substr(0, message.find('\n')))),
                    "");
    }
    addOurs(out, file, file.path, *servers, look, false);
  }
  if (out.empty()) return single(Registered::kNone, "no entry of ours", "");
  return out;
}

// There is no default label, so a compiler can point out an enumerator that was not handled; at
// run time such a state would be tagged as a warning.
const char* tagOf(Registered state) {
  switch (state) {
    case Registered::kCurrent:
      return "[pass]";
    case Registered::kNone:
    case Registered::kNoFiles:
      return "[none]";
    case Registered::kMissing:
    case Registered::kNotExecutable:
    case Registered::kOtherFile:
    case Registered::kUnreadable:
      break;
  }
  return "[warn]";
}

// These words are the "state" values in the JSON output, so changing one changes what its readers
// see.
const char* stateWord(Registered state) {
  switch (state) {
    case Registered::kCurrent:
      return "current";
    case Registered::kMissing:
      return "missing";
    case Registered::kNotExecutable:
      return "not executable";
    case Registered::kOtherFile:
      return "another file";
    case Registered::kNone:
      return "none";
    case Registered::kUnreadable:
      return "unreadable";
    case Registered::kNoFiles:
      break;
  }
  return "no files";
}

}  // namespace

std::vector<RegistrationResult> checkRegistrations(const base::EnvLookup& env,
                                                   const std::string& projectDir,
                                                   const std::string& self) {
  // The link is resolved because the path ends up in a line that a shell runs, where
  // /proc/self/exe would name a different process's program. The project directory is kept in two
  // forms: as given for opening files, and absolute for the lookup under "projects", for example
  // "." and "/home/me/app".
  Look look{env, {}, base::shellQuote(resolved(self)), projectDir, resolved(projectDir)};
  // A failed stat leaves zeroed fields, so later comparisons work on defined values.
  if (::stat(self.c_str(), &look.self) != 0) look.self = {};
  std::vector<RegistrationResult> out;
  const std::vector<registration::ClientFile> files = registration::clientFiles(env);
  for (const registration::ClientFile& file : files) {
    std::vector<RegistrationResult> found = lookInFile(file, look);
    out.insert(out.end(), found.begin(), found.end());
  }
  // An existing file yields at least one result, even if only "no entry of ours" or an error, so
  // an empty list means that none of the files exists.
  if (out.empty()) {
    out.push_back({"", "", Registered::kNoFiles,
                   fmt::format("no client settings file found (looked at {})", files.size()), ""});
  }
  return out;
}

std::string registrationLines(const std::vector<RegistrationResult>& results) {
  std::string out;
  for (const RegistrationResult& r : results) {
    // This result has no client or file to show, so it gets a shorter line of its own.
    if (r.state == Registered::kNoFiles) {
      out += fmt::format("{} registrations: {}\n", tagOf(r.state), r.found);
      continue;
    }
    out += fmt::format("{} registration: {} {}: {}", tagOf(r.state), r.client, r.file, r.found);
    if (!r.fix.empty()) out += " Fix: " + r.fix;
    out += "\n";
  }
  return out;
}

nlohmann::ordered_json registrationsJSON(const std::vector<RegistrationResult>& results) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const RegistrationResult& r : results) {
    // When no file was found the array is therefore empty rather than holding a placeholder entry.
    if (r.state == Registered::kNoFiles) continue;
    nlohmann::ordered_json j = {
        {"client", r.client}, {"file", r.file}, {"state", stateWord(r.state)}, {"found", r.found}};
    // The key is left out when there is no repair, so readers must treat "fix" as optional.
    if (!r.fix.empty()) j["fix"] = r.fix;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace doctor

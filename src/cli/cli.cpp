/*
 * Turns the command line into one action and an exit code. runCommandLine builds the command tree,
 * lets findCommand pick the command and parseFlags sort the remaining words into ParsedFlags and
 * positional words, then answers help and version requests before it dispatches on the command's
 * action. The command must be found first, because flags are looked up in it. Serving goes through
 * runStdioAction, which needs three environment variables and a logger before it calls the given
 * runner. The other actions write their text to the output stream and end.
 */
#include "cli/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "cli/command_table.h"
#include "cli/completion.h"
#include "doctor/doctor.h"
#include "registration/client_config.h"
#include "registration/client_register.h"
#include "serve/process_start.h"
#include "version/version.h"

namespace cli {
namespace {

// Set by the build; this build sets no commit and a fixed date.
constexpr char kCommit[] = "";
constexpr char kBuildDate[] = "1970-01-01T00:00:01Z";

// Builds the left column first, since its widest entry sets where the usage texts start. Each line
// ends in a newline, which usageText takes off after the last one.
std::string flagUsages(const std::vector<Flag>& flags) {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const Flag& f : flags) {
    // Both openings are eight characters long, so the long names line up with or without a
    // shorthand.
    std::string head = f.shorthand ? std::string("  -") + f.shorthand + ", --" : "      --";
    head += f.name;
    if (!f.isSwitch()) head += " string";
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    out += heads[i] + std::string(width - heads[i].size(), ' ') + "   " + flags[i].usage + "\n";
  }
  return out;
}

std::string usageText(const Command& c) {
  std::string out = "Usage:";
  if (c.runnable()) {
    std::string use = c.parent ? c.parent->path() + " " + c.use : c.use;
    // Added only when the command's own usage line does not already place it.
    if (use.find("[flags]") == std::string::npos) use += " [flags]";
    out += "\n  " + use;
  }
  if (!c.subs.empty()) {
    out += "\n  " + c.path() + " [command]";
    // The name column is at least 11 wide and grows with the longest subcommand name.
    std::size_t pad = 11;
    for (const Command& s : c.subs) pad = std::max(pad, s.name.size());
    out += "\n\nAvailable Commands:";
    for (const Command& s : c.subs) {
      out += "\n  " + s.name + std::string(pad - s.name.size(), ' ') + " " + s.shortText;
    }
  }
  out += "\n\nFlags:\n" + flagUsages(c.ownFlags());
  // Removes the final newline so that the next section can open with its own blank line; `out`
  // already holds the headings, so it is not empty here.
  out.pop_back();
  if (const std::vector<Flag> inherited = c.inheritedFlags(); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + flagUsages(inherited);
    out.pop_back();
  }
  if (!c.subs.empty()) {
    out += "\n\nUse \"" + c.path() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string helpText(const Command& c) {
  std::string out = c.longText.empty() ? c.shortText : c.longText;
  return out + "\n\n" + usageText(c);
}

// What the command line set, by flag.
class ParsedFlags {
 public:
  // False both for a switch that was not given and for one set to false.
  bool on(FlagId id) const { return switches_[index(id)]; }
  // Every value given, in order.
  const std::vector<std::string>& values(FlagId id) const { return values_[index(id)]; }
  // Of use for string flags only: setFlag stores a switch in the other array, so for a switch this
  // stays false.
  bool given(FlagId id) const { return !values(id).empty(); }
  // The last value wins when a flag is repeated. The empty text can mean "not given" or "given
  // empty"; callers who care must ask given() as well.
  std::string last(FlagId id) const { return given(id) ? values(id).back() : ""; }

  // Overwrites, so of "--write --write=false" the second counts.
  void set(FlagId id, bool value) { switches_[index(id)] = value; }
  void add(FlagId id, std::string value) { values_[index(id)].push_back(std::move(value)); }

 private:
  // Both arrays are indexed by the enumerator's value, so the values of FlagId must stay below
  // kFlagCount.
  static std::size_t index(FlagId id) { return static_cast<std::size_t>(id); }

  std::array<bool, kFlagCount> switches_{};
  std::array<std::vector<std::string>, kFlagCount> values_;
};

// Takes the spellings of Go's strconv.ParseBool and no others; "yes" or an empty text gives
// nothing, which setFlag reports as a bad value.
std::optional<bool> parseBool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

std::string flagTitle(const Flag& f) {
  return f.shorthand ? std::string("-") + f.shorthand + ", --" + f.name : "--" + f.name;
}

// Sets one flag; a failure text for values that do not parse.
std::optional<std::string> setFlag(const Flag& f, ParsedFlags& flags, const std::string& value) {
  if (!f.isSwitch()) {
    // String flags collect their values instead of replacing them, so a repeatable flag keeps them
    // all, in order.
    flags.add(f.id, value);
    return std::nullopt;
  }
  const std::optional<bool> b = parseBool(value);
  if (!b) {
    return "invalid argument " + base::quote(value) + " for " + base::quote(flagTitle(f)) +
           " flag: strconv.ParseBool: parsing " + base::quote(value) + ": invalid syntax";
  }
  flags.set(f.id, *b);
  return std::nullopt;
}

// Finds the command the words name: at each level the first word that is not a flag (or a flag's
// value) is looked up among the subcommands. `rest` receives every word but the command names.
const Command& findCommand(const Command& root, const std::vector<std::string>& args,
                           std::vector<std::string>& rest) {
  // Points into the tree under `root`, as does the returned reference, so the tree must outlive
  // its use.
  const Command* cmd = &root;
  // Goes off at "--" or at the first word that names no subcommand; every word after that goes to
  // `rest` unexamined, even one that matches a command name.
  bool searching = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") searching = false;
    // A single "-" is not a flag and is looked up like any other word. The "--" itself is kept in
    // `rest`, where parseFlags needs it to see the end of the flags.
    if (!searching || (a.size() > 1 && a[0] == '-')) {
      rest.push_back(a);
      // A string flag's value is no command name.
      if (searching && a.rfind("--", 0) == 0 && a.find('=') == std::string::npos &&
          i + 1 < args.size()) {
        // The flag is looked up in the command reached so far. One that is unknown at this level
        // does not claim the next word, which is then tried as a command name.
        const std::optional<Flag> f = cmd->findFlag(std::string_view(a).substr(2), 0);
        if (f && !f->isSwitch()) rest.push_back(args[++i]);
      }
      continue;
    }
    if (const Command* sub = cmd->sub(a)) {
      cmd = sub;
      continue;
    }
    searching = false;
    rest.push_back(a);
  }
  return *cmd;
}

// Parses `words` against the command's flags; positional words go to `positional`.
std::optional<std::string> parseFlags(const Command& cmd, const std::vector<std::string>& words,
                                      ParsedFlags& flags, std::vector<std::string>& positional) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Everything after "--" is positional, even words that start with a dash.
    if (w == "--") {
      positional.insert(positional.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        words.end());
      return std::nullopt;
    }
    if (w.size() < 2 || w[0] != '-') {
      positional.push_back(w);
      continue;
    }
    if (w[1] == '-') {
      // Only the first "=" separates: "--file=a=b" gives the name "file" and the value "a=b".
      const std::size_t eq = w.find('=');
      const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const std::optional<Flag> f = cmd.findFlag(name, 0);
      if (!f) return "unknown flag: --" + name;
      std::string value;
      if (eq != std::string::npos) {
        // May be empty: "--file=" counts as given, and runConfig refuses the empty path.
        value = w.substr(eq + 1);
      } else if (f->isSwitch()) {
        // A bare switch does not take the next word, so in "--write false" the "false" is
        // positional; turning it off takes "--write=false".
        value = "true";
      } else if (i + 1 < words.size()) {
        // The next word is the value whatever it looks like, even with a leading dash. findCommand
        // skips the same word, and the two must agree.
        value = words[++i];
      } else {
        return "flag needs an argument: --" + name;
      }
      if (auto err = setFlag(*f, flags, value)) return err;
      continue;
    }
    // Shorthand flags, possibly combined ("-hv"); ours are all booleans.
    for (std::size_t k = 1; k < w.size(); ++k) {
      const std::optional<Flag> f = cmd.findFlag("", w[k]);
      if (!f) return std::string("unknown shorthand flag: '") + w[k] + "' in " + w;
      std::string value = "true";
      // "-h=false" gives the letter before the "=" the rest of the word as its value; moving `k`
      // to the end stops the loop from reading that value as more letters.
      if (k + 1 < w.size() && w[k + 1] == '=') {
        value = w.substr(k + 2);
        k = w.size();
      }
      if (auto err = setFlag(*f, flags, value)) return err;
    }
  }
  return std::nullopt;
}

// The absolute path of the running binary, as a client must be given it.
std::string selfPath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return "";
  // readlink writes no terminating zero and returns the length, so the buffer is cut to that. On
  // failure the function gives an empty text.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Three uses share this command: no client name lists the clients, a name alone prints that
// client's snippet, and a name with --write changes a settings file. Flag combinations are checked
// before any of them starts, so a usage error writes no file. The result is the exit code, 1 also
// when the output cannot be written.
template <typename Fail>
int runConfig(const std::vector<std::string>& positional, const ParsedFlags& flags,
              const base::EnvLookup& env, const CliStreams& io, const Fail& fail) {
  const std::string usageHint =
      "Run '" + std::string(version::kProgramName) + " config --help' for usage.\n";
  const bool write = flags.on(FlagId::kWrite);
  registration::WriteOptions options;
  options.file = flags.last(FlagId::kFile);
  options.remove = flags.on(FlagId::kRemove);
  options.force = flags.on(FlagId::kForce);
  if (!write) {
    // These flags have a meaning only for a write. When several are given, the first in the order
    // --file, --force, --remove is named in the message.
    const char* needsWrite = flags.given(FlagId::kFile) ? "--file"
                             : options.force            ? "--force"
                             : options.remove           ? "--remove"
                                                        : nullptr;
    if (needsWrite != nullptr) return fail(std::string(needsWrite) + " needs --write", usageHint);
  }
  // An empty name is more likely an unset variable than a wish for the client's own file.
  if (flags.given(FlagId::kFile) && options.file.empty()) {
    return fail("--file needs the path of a settings file, not an empty word", usageHint);
  }
  if (positional.empty()) {
    if (write) return fail("--write needs a client name", usageHint);
    return base::writeAll(io.out, registration::clientList(env)) ? 0 : 1;
  }
  if (positional.size() > 1) {
    return fail("accepts at most 1 arg(s), received " + std::to_string(positional.size()),
                usageHint);
  }
  registration::SnippetOptions snippet;
  snippet.command = selfPath();
  snippet.withEnv = flags.on(FlagId::kWithEnv);
  snippet.withSecret = flags.on(FlagId::kWithSecret);
  // All the values, not just the last, since this flag may be repeated.
  snippet.extraEnv = flags.values(FlagId::kEnv);
  snippet.approveReadOnly = flags.on(FlagId::kApproveReadOnly);
  // Left untouched without --name, so the default of SnippetOptions applies.
  if (flags.given(FlagId::kName)) snippet.serverName = flags.last(FlagId::kName);
  if (write) {
    base::Result<std::string> done =
        registration::writeRegistration(positional[0], snippet, options, env);
    if (!done) return fail(done.error().message(), "");
    return base::writeAll(io.out, *done) ? 0 : 1;
  }
  base::Result<std::string> text = registration::clientSnippet(positional[0], snippet, env);
  if (!text) return fail(text.error().message(), usageHint);
  return base::writeAll(io.out, *text) ? 0 : 1;
}

}  // namespace

std::string ConfigReader::getString(std::string_view key) const {
  // Nothing is read while envOn_ is false, so runCommandLine calls initConfig before the first
  // lookup.
  if (!envOn_) return "";
  std::string name(key);
  // The key "zel_client_id" reads the variable ZEL_CLIENT_ID. The lambda takes an unsigned char
  // because toupper is undefined for negative values.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  // An unset variable and an empty one look the same to callers, and runStdioAction reports both
  // as not set.
  return env_(name).value_or("");
}

void initConfig(ConfigReader& config) { config.automaticEnv(); }

// Without a path the log goes to the given descriptor from info level up; with one it goes to that
// file from debug level up.
base::Result<std::unique_ptr<base::Logger>> initLogger(const std::string& path, int stderrFd) {
  if (path.empty()) return std::make_unique<base::Logger>(stderrFd, base::Level::kInfo);
  // O_APPEND adds to an existing log instead of overwriting it, and O_CLOEXEC keeps programs
  // started from here from inheriting the descriptor. The process's umask narrows the 0666.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    return base::Error::wrap("failed to open log file: %w",
                             base::Error("open " + path + ": " + base::errnoText(errno)));
  }
  return std::make_unique<base::Logger>(fd, base::Level::kDebug);
}

std::string versionOutput() {
  const std::string text = "Version: " + version::GetHumanVersion() + "\nCommit: " + kCommit +
                           "\nBuild Date: " + kBuildDate;
  return "Ostrel Pellux MCP Server\n" + text + "\n";
}

// `help [command]`: the help of the command the words name, or the list of commands after an
// unknown one.
std::string helpTopicText(const Command& root, const std::vector<std::string>& words) {
  // Goes down one level per word; no words at all give the root's help. A word unknown at any
  // level ends the walk, and the message then quotes all the words, not just that one.
  const Command* topic = &root;
  for (const std::string& word : words) {
    topic = topic->sub(word);
    if (!topic) {
      std::string list;
      for (const std::string& w : words) list += (list.empty() ? "" : " ") + w;
      return "Unknown help topic [`" + list + "`]\n" + usageText(root);
    }
  }
  return helpText(*topic);
}

// The mandatory variables, the logger, then the server until the input ends or a stop.
template <typename Fail>
int runStdioAction(const Command& cmd, const ConfigReader& config, const ParsedFlags& flags,
                   const StdioRunner& runStdio, const CliStreams& io, const Fail& fail) {
  // The variables are checked before the logger is made, so a missing one leaves no log file
  // behind. Only the first missing one is reported.
  const std::string clientID = config.getString("zel_client_id");
  if (clientID.empty()) return fail("ZEL_CLIENT_ID is not set", usageText(cmd) + "\n");
  const std::string clientSecret = config.getString("zel_client_secret");
  if (clientSecret.empty()) return fail("ZEL_CLIENT_SECRET is not set", usageText(cmd) + "\n");
  const std::string projectID = config.getString("zel_project_id");
  if (projectID.empty()) return fail("ZEL_PROJECT_ID is not set", usageText(cmd) + "\n");

  // Owned here and lent to the runner by reference, so it has to live until runStdio returns.
  base::Result<std::unique_ptr<base::Logger>> logger =
      initLogger(flags.last(FlagId::kLogFile), io.err);
  if (!logger.ok()) {
    // Goes through io.diag instead of `fail`, so it carries neither the "Error: " prefix nor the
    // usage.
    io.diag.print("Failed to initialize logger:" + logger.error().message());
    return 1;
  }
  if (base::Status st = runStdio(**logger, projectID, clientID, clientSecret); !st.ok()) {
    io.diag.print("failed to run stdio server:" + st.error().message());
    return 1;
  }
  return 0;
}

int runCommandLine(const std::vector<std::string>& args, const base::EnvLookup& env,
                   const StdioRunner& runStdio, const CliStreams& io) {
  // `cmd` below refers into this tree, so `root` must stay alive to the end of the function.
  const std::unique_ptr<Command> root = buildTree();
  ConfigReader config(env);

  // The parser's failure: "Error: <message>" and a hint or the usage on standard error, then the
  // message alone on standard output.
  const auto fail = [&](const std::string& message, const std::string& after) {
    (void)base::writeAll(io.err, "Error: " + message + "\n" + after);
    (void)base::writeAll(io.out, message + "\n");
    // The exit code is 1 already, so a failed write above could not change it and is ignored.
    return 1;
  };

  std::vector<std::string> rest;
  const Command& cmd = findCommand(*root, args, rest);
  ParsedFlags flags;
  std::vector<std::string> positional;
  // Runs before the help switch is looked at, so an unknown flag is an error even next to --help.
  if (const auto err = parseFlags(cmd, rest, flags, positional)) {
    return fail(*err, usageText(cmd) + "\n");
  }
  // findCommand stays at the root when the first word names no command, and that word arrives here
  // as a positional one. Commands that take no arguments refuse extra words in the same way.
  const bool rootWithWord = cmd.parent == nullptr && !positional.empty();
  const bool shellWithWord = cmd.args == Command::Args::kNone && !positional.empty();
  if (rootWithWord || shellWithWord) {
    return fail("unknown command " + base::quote(positional[0]) + " for " + base::quote(cmd.path()),
                "Run '" + cmd.path() + " --help' for usage.\n");
  }
  // Answered before the environment is read, so help and version work with no variables set.
  if (flags.on(FlagId::kHelp)) return base::writeAll(io.out, helpText(cmd)) ? 0 : 1;
  if (flags.on(FlagId::kVersion) && cmd.parent == nullptr) {
    return base::writeAll(io.out, versionOutput()) ? 0 : 1;
  }

  initConfig(config);
  // Only serving stops cleanly on a stop signal; any other command must end at once.
  if (cmd.action != Command::Action::kStdio) serve::unblockStopSignals();
  // Each case but kStdio returns its exit code from here; kStdio leaves the switch and serves
  // below.
  switch (cmd.action) {
    case Command::Action::kNone:
      (void)base::writeAll(io.out, helpText(cmd));
      return 0;
    case Command::Action::kHelp:
      (void)base::writeAll(io.out, helpTopicText(*root, positional));
      return 0;
    case Command::Action::kCompletion:
      (void)base::writeAll(io.out, completionScript(*root, cmd.name));
      return 0;
    case Command::Action::kConfig:
      return runConfig(positional, flags, env, io, fail);
    case Command::Action::kDoctor:
      return doctor::runDoctor(env, doctor::DoctorOptions{flags.on(FlagId::kJson)}, io.out);
    case Command::Action::kStdio:
      break;
  }

  return runStdioAction(cmd, config, flags, runStdio, io, fail);
}

}  // namespace cli

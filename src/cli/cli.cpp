#include "cli/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "doctor/doctor.h"
#include "registration/client_config.h"
#include "registration/client_register.h"
#include "serve/process_start.h"
#include "version/version.h"

namespace cli {
namespace {

constexpr char kRootName[] = "ostrel-pellux-mcp-server";
// Set by the build; this build sets no commit and a fixed date.
constexpr char kCommit[] = "";
constexpr char kBuildDate[] = "1970-01-01T00:00:01Z";

struct Flag {
  std::string name;
  char shorthand = 0;
  bool isBool = true;
  std::string usage;  // also the completion's description: no colons or brackets
  // What the value of a string flag completes to.
  enum class Value { kWord, kFile, kSetting } value = Value::kWord;
  bool repeatable = false;
};

struct Command {
  std::string name;
  std::string use;  // the usage line after the command path, "[flags]" added when missing
  std::string shortText;
  std::string longText;
  enum class Action { kNone, kStdio, kHelp, kCompletion, kConfig, kDoctor } action = Action::kNone;
  enum class Args { kAny, kNone } args = Args::kAny;
  std::vector<Flag> localFlags;
  std::vector<Flag> persistentFlags;
  std::vector<Command> subs;
  std::vector<std::string> argWords;  // what the first positional argument completes to
  const Command* parent = nullptr;

  bool runnable() const { return action != Action::kNone; }
  std::string path() const { return parent ? parent->path() + " " + name : name; }
  const Command* sub(std::string_view word) const {
    for (const Command& c : subs) {
      if (c.name == word) return &c;
    }
    return nullptr;
  }
  std::vector<Flag> inheritedFlags() const {
    std::vector<Flag> out;
    for (const Command* p = parent; p; p = p->parent) {
      out.insert(out.end(), p->persistentFlags.begin(), p->persistentFlags.end());
    }
    return out;
  }
  std::vector<Flag> ownFlags() const {
    std::vector<Flag> out = localFlags;
    out.insert(out.end(), persistentFlags.begin(), persistentFlags.end());
    std::sort(out.begin(), out.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
    return out;
  }
  std::optional<Flag> findFlag(std::string_view flagName, char shorthand) const {
    std::vector<Flag> all = ownFlags();
    const std::vector<Flag> inherited = inheritedFlags();
    all.insert(all.end(), inherited.begin(), inherited.end());
    for (const Flag& f : all) {
      if ((!flagName.empty() && f.name == flagName) ||
          (shorthand != 0 && f.shorthand == shorthand)) {
        return f;
      }
    }
    return std::nullopt;
  }
};

Flag helpFlag(const std::string& name) { return {"help", 'h', true, "help for " + name}; }

void link(Command& c) {
  for (Command& s : c.subs) {
    s.parent = &c;
    link(s);
  }
}

Command completionShell(const std::string& shell) {
  Command c;
  c.name = shell;
  c.use = shell;
  c.shortText = "Generate the autocompletion script for " + shell;
  c.longText = "Generate the autocompletion script for the " + shell +
               " shell.\n\nTo load completions in your current shell session, source the output "
               "of:\n\n\t" +
               std::string(kRootName) + " completion " + shell;
  c.action = Command::Action::kCompletion;
  c.args = Command::Args::kNone;
  c.localFlags = {helpFlag(shell)};
  return c;
}

// The tree is built per run; `link` fixes the parent pointers once it stops moving.
std::unique_ptr<Command> buildTree() {
  auto root = std::make_unique<Command>();
  root->name = kRootName;
  root->use = kRootName;
  root->shortText = "Ostrel Pellux MCP Server";
  root->longText = "A Ostrel Pellux MCP server that handles various tools and resources.";
  root->localFlags = {helpFlag(kRootName), {"version", 'v', true, "version for " + root->name}};
  root->persistentFlags = {{"log-file", 0, false, "Path to log file", Flag::Value::kFile}};

  Command completion;
  completion.name = "completion";
  completion.use = "completion";
  completion.shortText = "Generate the autocompletion script for the specified shell";
  completion.longText = "Generate the autocompletion script for " + std::string(kRootName) +
                        " for the specified shell.\nSee each sub-command's help for details on "
                        "how to use the generated script.";
  completion.localFlags = {helpFlag("completion")};
  completion.subs = {completionShell("bash"), completionShell("fish"), completionShell("zsh")};

  Command help;
  help.name = "help";
  help.use = "help [command]";
  help.shortText = "Help about any command";
  help.longText = "Help provides help for any command in the application.\nSimply type " +
                  std::string(kRootName) + " help [path to command] for full details.";
  help.action = Command::Action::kHelp;
  help.localFlags = {helpFlag("help")};

  Command stdio;
  stdio.name = "stdio";
  stdio.use = "stdio";
  stdio.shortText = "Start stdio server";
  stdio.longText =
      "Start a server that communicates via standard input/output streams using JSON-RPC "
      "messages.";
  stdio.action = Command::Action::kStdio;
  stdio.localFlags = {helpFlag("stdio")};

  Command config;
  config.name = "config";
  config.use = "config [CLIENT]";
  config.shortText = "Print what an MCP client needs to start this server";
  config.longText =
      "Print, on standard output, what the named MCP client needs to start this server: this "
      "binary's absolute path, \"stdio\" as its argument, and the three mandatory variables as "
      "placeholders in the client's own syntax (codex forwards them from its environment). Where "
      "the client has a registration command of its own (claude-code, gemini, vscode, and codex "
      "with --with-secret, as its command cannot forward variables), that command comes first. "
      "Without a client, list the clients.\n\n"
      "With --write, merge the entry into the client's settings file for this user instead: "
      "every other entry stays as it is, the previous file is kept beside it as a backup, and an "
      "entry of the same name with other content is replaced only with --force. --file names "
      "another file, such as a project's .vscode/mcp.json, .cursor/mcp.json, "
      ".gemini/settings.json, .codex/config.toml or .mcp.json (claude-code). --remove --write "
      "takes the entry out again.";
  config.action = Command::Action::kConfig;
  config.argWords = registration::clientNames();
  config.localFlags = {
      {"env", 0, false,
       "add an optional setting NAME=VALUE to the server's environment (repeatable)",
       Flag::Value::kSetting, true},
      {"file", 0, false,
       "with --write, the settings file to change instead of the client's own one for this user",
       Flag::Value::kFile},
      {"force", 0, true, "with --write, replace an entry of the same name that has other content"},
      helpFlag("config"),
      {"remove", 0, true, "with --write, take the entry out instead of adding it"},
      {"with-env", 0, true, "take ZEL_CLIENT_ID and ZEL_PROJECT_ID from the environment"},
      {"with-secret", 0, true,
       "take ZEL_CLIENT_SECRET from the environment too, to print or write it (implies "
       "--with-env; a file that gets it is made 0600)"},
      {"write", 0, true, "merge the entry into the client's settings file instead of printing it"}};

  Command doctor;
  doctor.name = "doctor";
  doctor.use = "doctor";
  doctor.shortText = "Check the settings, the network, the token and the project";
  doctor.longText =
      "Check, in order, the mandatory variables, the platform settings, the token cache, the "
      "connections to the identity provider and the API, TLS, a token for these credentials, and "
      "one minimal search in the project; say what to fix for each failure. Reads the same "
      "environment and files as stdio. Exit status 0 when no check failed, 1 otherwise.";
  doctor.action = Command::Action::kDoctor;
  doctor.args = Command::Args::kNone;
  doctor.localFlags = {helpFlag("doctor"),
                       {"json", 0, true, "print the results as one JSON object"}};

  root->subs = {std::move(completion), std::move(config), std::move(doctor), std::move(help),
                std::move(stdio)};
  std::vector<std::string> names;
  for (const Command& c : root->subs) names.push_back(c.name);
  for (Command& c : root->subs) {
    if (c.action == Command::Action::kHelp) c.argWords = names;
  }
  link(*root);
  return root;
}

std::string flagUsages(const std::vector<Flag>& flags) {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const Flag& f : flags) {
    std::string head = f.shorthand ? std::string("  -") + f.shorthand + ", --" : "      --";
    head += f.name;
    if (!f.isBool) head += " string";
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
    if (use.find("[flags]") == std::string::npos) use += " [flags]";
    out += "\n  " + use;
  }
  if (!c.subs.empty()) {
    out += "\n  " + c.path() + " [command]";
    std::size_t pad = 11;
    for (const Command& s : c.subs) pad = std::max(pad, s.name.size());
    out += "\n\nAvailable Commands:";
    for (const Command& s : c.subs) {
      out += "\n  " + s.name + std::string(pad - s.name.size(), ' ') + " " + s.shortText;
    }
  }
  out += "\n\nFlags:\n" + flagUsages(c.ownFlags());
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

// The completion scripts are written from the command tree and the client list, so that a new
// command, flag or client completes without another list to keep.

// Settings that `config --env` completes to.
constexpr const char* kOptionalSettings[] = {
    "ZEL_AUTH_URL", "ZEL_AUTH_TLS", "ZEL_API_ADDRESS", "ZEL_API_HOST",  "ZEL_API_TLS",
    "HTTPS_PROXY",  "HTTP_PROXY",   "NO_PROXY",        "SSL_CERT_FILE", "SSL_CERT_DIR"};

std::string joined(const std::vector<std::string>& words, std::string_view sep = " ") {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

std::vector<Flag> allFlags(const Command& c) {
  std::vector<Flag> flags = c.ownFlags();
  const std::vector<Flag> inherited = c.inheritedFlags();
  flags.insert(flags.end(), inherited.begin(), inherited.end());
  return flags;
}

std::vector<std::string> flagWords(const Command& c) {
  std::vector<std::string> out;
  for (const Flag& f : allFlags(c)) {
    out.push_back("--" + f.name);
    if (f.shorthand != 0) out.push_back(std::string("-") + f.shorthand);
  }
  return out;
}

std::vector<std::string> subNames(const Command& c) {
  std::vector<std::string> out;
  for (const Command& s : c.subs) out.push_back(s.name);
  return out;
}

// Every command below the root, parents before their children.
void walk(const Command& c, std::vector<const Command*>& out) {
  for (const Command& s : c.subs) {
    out.push_back(&s);
    walk(s, out);
  }
}

std::vector<const Command*> commandsOf(const Command& root) {
  std::vector<const Command*> out;
  walk(root, out);
  return out;
}

// The string flags of the whole tree by what their values complete to.
std::vector<std::string> valueFlags(const Command& root, Flag::Value value) {
  std::vector<std::string> out;
  std::vector<const Command*> all = commandsOf(root);
  all.push_back(&root);
  for (const Command* c : all) {
    for (const Flag& f : allFlags(*c)) {
      const std::string word = "--" + f.name;
      if (!f.isBool && f.value == value && std::find(out.begin(), out.end(), word) == out.end()) {
        out.push_back(word);
      }
    }
  }
  return out;
}

std::string settingWords() {
  std::string out;
  for (const char* name : kOptionalSettings)
    out += (out.empty() ? "" : " ") + std::string(name) + "=";
  return out;
}

// "ostrel_pellux_mcp_server": a shell function name made of the program's.
std::string bashFunctionName(std::string_view program) {
  std::string out(program);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// A bash case pattern for a command path below the root: "completion\\ bash".
std::string bashPattern(std::string_view path) {
  std::string out;
  for (char ch : path) {
    if (ch == ' ') out += '\\';
    out += ch;
  }
  return out;
}

std::string bashCompletion(const Command& root) {
  const std::string fileFlags = joined(valueFlags(root, Flag::Value::kFile), "|");
  const std::string settingFlags = joined(valueFlags(root, Flag::Value::kSetting), "|");
  std::vector<std::string> valued = valueFlags(root, Flag::Value::kFile);
  for (Flag::Value v : {Flag::Value::kSetting, Flag::Value::kWord}) {
    const std::vector<std::string> more = valueFlags(root, v);
    valued.insert(valued.end(), more.begin(), more.end());
  }
  std::string cases;
  const auto addCase = [&](const std::string& pattern, const std::vector<std::string>& words) {
    cases += "        " + pattern + ") words=\"" + joined(words) + "\" ;;\n";
  };
  std::vector<std::string> rootWords = subNames(root);
  const std::vector<std::string> rootFlags = flagWords(root);
  rootWords.insert(rootWords.end(), rootFlags.begin(), rootFlags.end());
  addCase("\"\"", rootWords);
  const std::size_t rootLength = root.name.size() + 1;
  for (const Command* c : commandsOf(root)) {
    const std::string pattern = bashPattern(c->path().substr(rootLength));
    std::vector<std::string> words = c->subs.empty() ? c->argWords : subNames(*c);
    const std::vector<std::string> flags = flagWords(*c);
    words.insert(words.end(), flags.begin(), flags.end());
    addCase(pattern, words);
    if (!c->argWords.empty()) addCase(pattern + "\\ *", flags);
  }
  std::vector<std::string> fallback = {"--help", "-h"};
  for (const Flag& f : root.persistentFlags) fallback.push_back("--" + f.name);
  addCase("*", fallback);

  return fmt::format(R"sh(# bash completion for {root}
_{fn}() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}" prev="${{COMP_WORDS[COMP_CWORD-1]}}"
    case "$prev" in
        {fileFlags})
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        {settingFlags})
            COMPREPLY=($(compgen -W "{settings}" -- "$cur"))
            compopt -o nospace 2>/dev/null
            return
            ;;
    esac
    local path="" i w
    for ((i = 1; i < COMP_CWORD; i++)); do
        w="${{COMP_WORDS[i]}}"
        case "$w" in
            {valued}) ((i++)); continue ;;
        esac
        [[ "$w" == -* ]] || path="${{path:+$path }}$w"
    done
    local words
    case "$path" in
{cases}    esac
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
}}
complete -o default -F _{fn} {root}
)sh",
                     fmt::arg("root", root.name), fmt::arg("fn", bashFunctionName(root.name)),
                     fmt::arg("fileFlags", fileFlags), fmt::arg("settingFlags", settingFlags),
                     fmt::arg("settings", settingWords()), fmt::arg("valued", joined(valued, "|")),
                     fmt::arg("cases", cases));
}

// `text` inside single quotes of a POSIX shell (zsh) or of fish.
std::string singleQuoted(std::string_view text, bool fish) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') {
      out += fish ? "\\'" : "'\\''";
    } else if (ch == '\\' && fish) {
      out += "\\\\";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// What the usage line calls the argument: "config [CLIENT]" gives "client".
std::string argName(const Command& c) {
  const std::size_t open = c.use.find('[');
  const std::size_t close = c.use.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return "argument";
  return base::toLower(c.use.substr(open + 1, close - open - 1));
}

// One `_arguments` entry per flag: '(-h --help)'{-h,--help}'[help for x]'.
std::string zshFlagEntries(const Command& c, std::string_view indent) {
  std::string out;
  for (const Flag& f : allFlags(c)) {
    std::string description;
    for (char ch : f.usage) {
      if (ch == '[' || ch == ']') description += '\\';
      description += ch;
    }
    std::string entry;
    if (f.shorthand != 0) {
      entry = fmt::format("'(-{0} --{1})'{{-{0},--{1}}}{2}", f.shorthand, f.name,
                          singleQuoted("[" + description + "]", false));
    } else {
      std::string tail;
      if (!f.isBool) {
        tail = f.value == Flag::Value::kFile      ? ":file:_files"
               : f.value == Flag::Value::kSetting ? ":setting:"
                                                  : ":" + f.name + ":";
      }
      entry = singleQuoted(
          fmt::format("{}--{}[{}]{}", f.repeatable ? "*" : "", f.name, description, tail), false);
    }
    out += fmt::format(" \\\n{}{}", indent, entry);
  }
  return out;
}

std::string zshCompletion(const Command& root) {
  std::string commands;
  for (const Command& s : root.subs) {
    commands += "        " + singleQuoted(s.name + ":" + s.shortText, false) + "\n";
  }
  std::string cases;
  for (const Command& s : root.subs) {
    std::string body;
    if (!s.subs.empty()) {
      std::string words;
      for (const Command& sub : s.subs) words += " " + singleQuoted(sub.name, false);
      body = fmt::format("local -a subs; subs=({}); _describe '{}' subs", words.substr(1), s.name);
    } else {
      body = "_arguments" + zshFlagEntries(s, "                        ");
      if (!s.argWords.empty()) {
        body +=
            fmt::format(" \\\n                        '1:{}:({})'", argName(s), joined(s.argWords));
      }
    }
    cases += fmt::format("                {})\n                    {}\n                    ;;\n",
                         s.name, body);
  }
  return fmt::format(R"zsh(#compdef {root}
compdef _{root} {root}

_{root}() {{
    local -a commands
    commands=(
{commands}    )
    _arguments -C{rootFlags} \
        '1: :->cmd' \
        '*:: :->args'
    case $state in
        cmd) _describe 'command' commands ;;
        args)
            case $words[1] in
{cases}            esac
            ;;
    esac
}}
)zsh",
                     fmt::arg("root", root.name), fmt::arg("commands", commands),
                     fmt::arg("rootFlags", zshFlagEntries(root, "        ")),
                     fmt::arg("cases", cases));
}

std::string fishCompletion(const Command& root) {
  const std::string head = "complete -c " + root.name;
  std::string out = fmt::format("# fish completion for {}\nset -l cmds {}\n{} -f\n", root.name,
                                joined(subNames(root)), head);
  const auto flagLine = [&](const std::string& condition, const Flag& f) {
    std::string line = head;
    if (!condition.empty()) line += " -n " + condition;
    if (f.shorthand != 0) line += std::string(" -s ") + f.shorthand;
    line += " -l " + f.name;
    if (!f.isBool) line += f.value == Flag::Value::kFile ? " -r -F" : " -x";
    return line + " -d " + singleQuoted(f.usage, true) + "\n";
  };
  // Global flags, and the root's own before a command is named.
  for (const Flag& f : root.persistentFlags) out += flagLine("", f);
  out += flagLine("", helpFlag(root.name));
  const std::string atRoot = "\"not __fish_seen_subcommand_from $cmds\"";
  for (const Flag& f : root.localFlags) {
    if (f.name != "help") out += flagLine(atRoot, f);
  }
  for (const Command& s : root.subs) {
    out += fmt::format("{} -n {} -a {} -d {}\n", head, atRoot, s.name,
                       singleQuoted(s.shortText, true));
  }
  for (const Command& s : root.subs) {
    const std::string in = fmt::format("\"__fish_seen_subcommand_from {}\"", s.name);
    if (!s.subs.empty()) {
      out += fmt::format("{} -n {} -a {}\n", head, in, singleQuoted(joined(subNames(s)), true));
    }
    if (!s.argWords.empty()) {
      const std::string var = s.name + "_args";
      out += fmt::format("set -l {} {}\n", var, joined(s.argWords));
      // Offered until one is given; `help` names itself among them, so it always offers them.
      const bool once = std::find(s.argWords.begin(), s.argWords.end(), s.name) == s.argWords.end();
      out += fmt::format("{} -n \"__fish_seen_subcommand_from {}{}\" -a \"${}\"\n", head, s.name,
                         once ? "; and not __fish_seen_subcommand_from $" + var : "", var);
    }
    for (const Flag& f : s.localFlags) {
      if (f.name != "help") out += flagLine(in, f);
    }
  }
  return out;
}

std::string completionScript(const Command& root, std::string_view shell) {
  if (shell == "bash") return bashCompletion(root);
  if (shell == "zsh") return zshCompletion(root);
  return fishCompletion(root);
}

struct ParsedFlags {
  bool help = false;
  bool version = false;
  std::string logFile;
  std::map<std::string, bool, std::less<>> bools;  // the commands' own switches
  std::map<std::string, std::vector<std::string>, std::less<>> strings;  // every value given

  bool on(std::string_view name) const {
    auto it = bools.find(name);
    return it != bools.end() && it->second;
  }
};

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
  if (!f.isBool) {
    if (f.name == "log-file") {
      flags.logFile = value;
    } else {
      flags.strings[f.name].push_back(value);
    }
    return std::nullopt;
  }
  const std::optional<bool> b = parseBool(value);
  if (!b) {
    return "invalid argument " + base::quote(value) + " for " + base::quote(flagTitle(f)) +
           " flag: strconv.ParseBool: parsing " + base::quote(value) + ": invalid syntax";
  }
  if (f.name == "help") {
    flags.help = *b;
  } else if (f.name == "version") {
    flags.version = *b;
  } else {
    flags.bools[f.name] = *b;
  }
  return std::nullopt;
}

// Finds the command the words name: at each level the first word that is not a flag (or a flag's
// value) is looked up among the subcommands. `rest` receives every word but the command names.
const Command& findCommand(const Command& root, const std::vector<std::string>& args,
                           std::vector<std::string>& rest) {
  const Command* cmd = &root;
  bool searching = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") searching = false;
    if (!searching || (a.size() > 1 && a[0] == '-')) {
      rest.push_back(a);
      // A string flag's value is no command name.
      if (searching && a.rfind("--", 0) == 0 && a.find('=') == std::string::npos &&
          i + 1 < args.size()) {
        const std::optional<Flag> f = cmd->findFlag(std::string_view(a).substr(2), 0);
        if (f && !f->isBool) rest.push_back(args[++i]);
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
      const std::size_t eq = w.find('=');
      const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const std::optional<Flag> f = cmd.findFlag(name, 0);
      if (!f) return "unknown flag: --" + name;
      std::string value;
      if (eq != std::string::npos) {
        value = w.substr(eq + 1);
      } else if (f->isBool) {
        value = "true";
      } else if (i + 1 < words.size()) {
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
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

template <typename Fail>
int runConfig(const std::vector<std::string>& positional, const ParsedFlags& flags,
              const base::EnvLookup& env, const CliStreams& io, const Fail& fail) {
  const std::string usageHint = "Run '" + std::string(kRootName) + " config --help' for usage.\n";
  const bool write = flags.on("write");
  registration::WriteOptions options;
  if (auto it = flags.strings.find("file"); it != flags.strings.end())
    options.file = it->second.back();
  options.remove = flags.on("remove");
  options.force = flags.on("force");
  if (!write) {
    const char* needsWrite = flags.strings.count("file") != 0 ? "--file"
                             : options.force                  ? "--force"
                             : options.remove                 ? "--remove"
                                                              : nullptr;
    if (needsWrite != nullptr) return fail(std::string(needsWrite) + " needs --write", usageHint);
  }
  if (positional.empty()) {
    if (write) return fail("--write needs a client name", usageHint);
    return base::writeAll(io.out, registration::clientList()) ? 0 : 1;
  }
  if (positional.size() > 1) {
    return fail("accepts at most 1 arg(s), received " + std::to_string(positional.size()),
                usageHint);
  }
  registration::SnippetOptions snippet;
  snippet.command = selfPath();
  snippet.withEnv = flags.on("with-env");
  snippet.withSecret = flags.on("with-secret");
  if (auto it = flags.strings.find("env"); it != flags.strings.end()) snippet.extraEnv = it->second;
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
  if (!envOn_) return "";
  std::string name(key);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return env_(name).value_or("");
}

void initConfig(ConfigReader& config) { config.automaticEnv(); }

base::Result<std::unique_ptr<base::Logger>> initLogger(const std::string& path, int stderrFd) {
  if (path.empty()) return std::make_unique<base::Logger>(stderrFd, base::Level::kInfo);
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
  const std::string clientID = config.getString("zel_client_id");
  if (clientID.empty()) return fail("ZEL_CLIENT_ID is not set", usageText(cmd) + "\n");
  const std::string clientSecret = config.getString("zel_client_secret");
  if (clientSecret.empty()) return fail("ZEL_CLIENT_SECRET is not set", usageText(cmd) + "\n");
  const std::string projectID = config.getString("zel_project_id");
  if (projectID.empty()) return fail("ZEL_PROJECT_ID is not set", usageText(cmd) + "\n");

  base::Result<std::unique_ptr<base::Logger>> logger = initLogger(flags.logFile, io.err);
  if (!logger.ok()) {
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
  const std::unique_ptr<Command> root = buildTree();
  ConfigReader config(env);

  // The parser's failure: "Error: <message>" and a hint or the usage on standard error, then the
  // message alone on standard output.
  const auto fail = [&](const std::string& message, const std::string& after) {
    (void)base::writeAll(io.err, "Error: " + message + "\n" + after);
    (void)base::writeAll(io.out, message + "\n");
    return 1;
  };

  std::vector<std::string> rest;
  const Command& cmd = findCommand(*root, args, rest);
  ParsedFlags flags;
  std::vector<std::string> positional;
  if (const auto err = parseFlags(cmd, rest, flags, positional)) {
    return fail(*err, usageText(cmd) + "\n");
  }
  const bool rootWithWord = cmd.parent == nullptr && !positional.empty();
  const bool shellWithWord = cmd.args == Command::Args::kNone && !positional.empty();
  if (rootWithWord || shellWithWord) {
    return fail("unknown command " + base::quote(positional[0]) + " for " + base::quote(cmd.path()),
                "Run '" + cmd.path() + " --help' for usage.\n");
  }
  if (flags.help) return base::writeAll(io.out, helpText(cmd)) ? 0 : 1;
  if (flags.version && cmd.parent == nullptr) {
    return base::writeAll(io.out, versionOutput()) ? 0 : 1;
  }

  initConfig(config);
  // Only serving stops cleanly on a stop signal; any other command must end at once.
  if (cmd.action != Command::Action::kStdio) serve::unblockStopSignals();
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
      return doctor::runDoctor(env, doctor::DoctorOptions{flags.on("json")}, io.out);
    case Command::Action::kStdio:
      break;
  }

  return runStdioAction(cmd, config, flags, runStdio, io, fail);
}

}  // namespace cli

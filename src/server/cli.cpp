/*
 * Turns the program's arguments into one action and an exit status. runCommandLine builds a
 * command tree, findCommand walks the words down it and sets aside those that are not command
 * names, and parseFlags reads these against the flags of the command reached. Bad flags and stray
 * words end in an error with a hint or usage text; help and version are answered before the
 * settings are read. Otherwise the command's action decides: help, a completion script, a client
 * snippet, the doctor checks or the stdio server. The tree must be linked first, since paths and
 * inherited flags follow parent pointers.
 */
#include "server/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "base/text.h"
#include "server/client_config.h"
#include "server/doctor.h"
#include "server/process_start.h"
#include "version/version.h"

namespace server {
namespace {

// The completion scripts below spell this name out in their own text, also inside shell function
// names, so a change here has to be repeated there.
constexpr char kRootName[] = "ostrel-pellux-mcp-server";
// Set by the build; this build sets no commit and a fixed date.
constexpr char kCommit[] = "";
constexpr char kBuildDate[] = "1970-01-01T00:00:01Z";

// One option a command accepts. A shorthand of 0 means there is no one-letter form. With isBool
// false the flag takes a text value, and the usage shows " string" after its name.
struct Flag {
  std::string name;
  char shorthand = 0;
  bool isBool = true;
  std::string usage;
};

// A node of the command tree. Children are held by value in `subs` while `parent` is a plain
// pointer to the enclosing node, so copying or moving a linked node leaves its children pointing
// at the old place.
struct Command {
  std::string name;
  std::string use;  // the usage line after the command path, "[flags]" added when missing
  std::string shortText;
  std::string longText;
  // kNone marks a command that just groups others: running it prints its help, and its usage text
  // leaves out the line that ends in "[flags]".
  enum class Action { kNone, kStdio, kHelp, kCompletion, kConfig, kDoctor } action = Action::kNone;
  // kNone makes runCommandLine reject leftover words as an unknown command. kAny adds no such
  // check, which lets the config and help actions read those words as their arguments.
  enum class Args { kAny, kNone } args = Args::kAny;
  std::vector<Flag> localFlags;
  std::vector<Flag> persistentFlags;
  std::vector<Command> subs;
  const Command* parent = nullptr;

  bool runnable() const { return action != Action::kNone; }
  // Recurses up to the root, so the bash node under completion gives "ostrel-pellux-mcp-server
  // completion bash". Before link has run, a node knows just its own name.
  std::string path() const { return parent ? parent->path() + " " + name : name; }
  const Command* sub(std::string_view word) const {
    for (const Command& c : subs) {
      if (c.name == word) return &c;
    }
    return nullptr;
  }
  // Starts at the parent, not at this node, and goes upwards, so flags of nearer ancestors come
  // first. The root has no parent and gets an empty list.
  std::vector<Flag> inheritedFlags() const {
    std::vector<Flag> out;
    for (const Command* p = parent; p; p = p->parent) {
      out.insert(out.end(), p->persistentFlags.begin(), p->persistentFlags.end());
    }
    return out;
  }
  // Sorting a copy by name fixes the order of the help listing whatever the order of declaration:
  // the root shows help, log-file, version.
  std::vector<Flag> ownFlags() const {
    std::vector<Flag> out = localFlags;
    out.insert(out.end(), persistentFlags.begin(), persistentFlags.end());
    std::sort(out.begin(), out.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
    return out;
  }
  // Callers pass either a name or a shorthand and leave the other empty or 0. The two guards
  // matter because flags without a shorthand store 0, which an unguarded comparison would match.
  // Own flags are searched before inherited ones, so a nearer flag wins. The result is a copy, as
  // the searched list dies with the call.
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

// Each command gets its own copy as a local flag instead of inheriting one from the root, so that
// the description can name the command.
Flag helpFlag(const std::string& name) { return {"help", 'h', true, "help for " + name}; }

// Stores addresses of elements inside the `subs` vectors. Adding to or reassigning one of these
// vectors afterwards can move its elements and leave the stored pointers dangling.
void link(Command& c) {
  for (Command& s : c.subs) {
    s.parent = &c;
    link(s);
  }
}

// The node's name doubles as the argument to completionScript when the command runs, so a shell
// added to the tree also needs a branch there; otherwise it would get the fish script.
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
  // The root lives on the heap so that returning the pointer does not change its address, which
  // its direct children hold as their parent.
  auto root = std::make_unique<Command>();
  root->name = kRootName;
  root->use = kRootName;
  root->shortText = "Ostrel Pellux MCP Server";
  root->longText = "A Ostrel Pellux MCP server that handles various tools and resources.";
  // "version" is local to the root, so `stdio --version` is answered with "unknown flag:
  // --version".
  root->localFlags = {helpFlag(kRootName), {"version", 'v', true, "version for " + root->name}};
  // Being persistent, this flag reaches each subcommand through inheritedFlags and may stand
  // before or after the command's name.
  root->persistentFlags = {{"log-file", 0, false, "Path to log file"}};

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
      "placeholders in the client's own syntax. Without a client, list the clients.\n\n"
      "claude-code prints a command line, codex a TOML table, every other client one JSON "
      "document.";
  config.action = Command::Action::kConfig;
  config.localFlags = {
      {"env", 0, false,
       "add an optional setting NAME=VALUE to the server's environment (repeatable)"},
      helpFlag("config"),
      {"with-env", 0, true, "take ZEL_CLIENT_ID and ZEL_PROJECT_ID from the environment"},
      {"with-secret", 0, true,
       "take ZEL_CLIENT_SECRET from the environment too and print it (implies --with-env)"}};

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

  // The order here is the order under "Available Commands". The braces copy the nodes into the
  // vector, so linking has to wait until this assignment is done.
  root->subs = {std::move(completion), std::move(config), std::move(doctor), std::move(help),
                std::move(stdio)};
  link(*root);
  return root;
}

// Works in two passes: the first builds the left column and finds its widest entry, the second
// pads to that width. For config the widest is "      --with-secret" with 19 characters, so "
// --env string" with 18 gets one space of padding before the fixed gap of three. The six leading
// blanks of a flag without shorthand take the room of "  -h, ".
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

// Assembles the sections from the tree, so a new flag or subcommand shows up without a change
// here. The runnable line and the "[command]" line are independent: a group command has just the
// second, a leaf just the first.
std::string usageText(const Command& c) {
  std::string out = "Usage:";
  if (c.runnable()) {
    std::string use = c.parent ? c.parent->path() + " " + c.use : c.use;
    // The config command thus reads "config [CLIENT] [flags]" after the program name, while a
    // `use` that already places "[flags]" itself is kept as it is.
    if (use.find("[flags]") == std::string::npos) use += " [flags]";
    out += "\n  " + use;
  }
  if (!c.subs.empty()) {
    out += "\n  " + c.path() + " [command]";
    // The name column is at least 11 wide. "completion" has 10 letters, so the minimum decides for
    // the root. Taking the maximum over the names also keeps `pad - s.name.size()` below from
    // wrapping around.
    std::size_t pad = 11;
    for (const Command& s : c.subs) pad = std::max(pad, s.name.size());
    out += "\n\nAvailable Commands:";
    for (const Command& s : c.subs) {
      out += "\n  " + s.name + std::string(pad - s.name.size(), ' ') + " " + s.shortText;
    }
  }
  out += "\n\nFlags:\n" + flagUsages(c.ownFlags());
  // flagUsages ends in a newline. It is dropped because the next section brings its own two, which
  // would otherwise leave two blank lines instead of one.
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

// Commands, flags and client names are written out in the scripts rather than taken from buildTree
// or clientNames. Adding one there means editing the three scripts as well.
std::string completionScript(std::string_view shell) {
  if (shell == "bash") {
    return R"(# bash completion for ostrel-pellux-mcp-server
_ostrel_pellux_mcp_server() {
    local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD-1]}"
    if [[ "$prev" == "--log-file" ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi
    if [[ "$prev" == "--env" ]]; then
        COMPREPLY=($(compgen -W "ZEL_AUTH_URL= ZEL_AUTH_TLS= ZEL_API_ADDRESS= ZEL_API_HOST= ZEL_API_TLS= HTTPS_PROXY= HTTP_PROXY= NO_PROXY= SSL_CERT_FILE= SSL_CERT_DIR=" -- "$cur"))
        compopt -o nospace 2>/dev/null
        return
    fi
    local path="" i w
    for ((i = 1; i < COMP_CWORD; i++)); do
        w="${COMP_WORDS[i]}"
        if [[ "$w" == "--log-file" || "$w" == "--env" ]]; then ((i++)); continue; fi
        [[ "$w" == -* ]] || path="${path:+$path }$w"
    done
    local words
    case "$path" in
        "") words="completion config doctor help stdio --log-file --help -h --version -v" ;;
        completion) words="bash fish zsh --log-file --help -h" ;;
        config) words="claude-code claude-desktop cursor vscode windsurf gemini codex zed generic --env --with-env --with-secret --log-file --help -h" ;;
        config\ *) words="--env --with-env --with-secret --log-file --help -h" ;;
        doctor) words="--json --log-file --help -h" ;;
        help) words="completion config doctor help stdio" ;;
        *) words="--log-file --help -h" ;;
    esac
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -o default -F _ostrel_pellux_mcp_server ostrel-pellux-mcp-server
)";
  }
  if (shell == "zsh") {
    // The raw string needs the "zsh" delimiter because the script contains a closing parenthesis
    // followed by a double quote, in the `1:client:` line, which would end a plain raw string
    // early.
    return R"zsh(#compdef ostrel-pellux-mcp-server
compdef _ostrel-pellux-mcp-server ostrel-pellux-mcp-server

_ostrel-pellux-mcp-server() {
    local -a commands shells clients
    commands=(
        'completion:Generate the autocompletion script for the specified shell'
        'config:Print what an MCP client needs to start this server'
        'doctor:Check the settings, the network, the token and the project'
        'help:Help about any command'
        'stdio:Start stdio server'
    )
    shells=('bash' 'fish' 'zsh')
    clients=('claude-code' 'claude-desktop' 'cursor' 'vscode' 'windsurf' 'gemini' 'codex' 'zed' 'generic')
    _arguments -C \
        '--log-file[Path to log file]:file:_files' \
        '(-h --help)'{-h,--help}'[help]' \
        '(-v --version)'{-v,--version}'[version]' \
        '1: :->cmd' \
        '*:: :->args'
    case $state in
        cmd) _describe 'command' commands ;;
        args)
            case $words[1] in
                completion) _describe 'shell' shells ;;
                config)
                    _arguments \
                        '*--env[add an optional setting NAME=VALUE]:setting:' \
                        '--with-env[take the client and project IDs from the environment]' \
                        '--with-secret[take the secret from the environment too]' \
                        '--log-file[Path to log file]:file:_files' \
                        '(-h --help)'{-h,--help}'[help]' \
                        "1:client:(${clients})"
                    ;;
                doctor)
                    _arguments \
                        '--json[print the results as one JSON object]' \
                        '--log-file[Path to log file]:file:_files' \
                        '(-h --help)'{-h,--help}'[help]'
                    ;;
                help) _describe 'command' commands ;;
            esac
            ;;
    esac
}
)zsh";
  }
  // Reached for any name other than bash and zsh. The `-f` line turns file names off for the whole
  // command, and `-F` brings them back for the value of --log-file.
  return R"(# fish completion for ostrel-pellux-mcp-server
set -l cmds completion config doctor help stdio
set -l clients claude-code claude-desktop cursor vscode windsurf gemini codex zed generic
complete -c ostrel-pellux-mcp-server -f
complete -c ostrel-pellux-mcp-server -l log-file -r -F -d 'Path to log file'
complete -c ostrel-pellux-mcp-server -s h -l help -d 'help'
complete -c ostrel-pellux-mcp-server -n "not __fish_seen_subcommand_from $cmds" -s v -l version -d 'version'
complete -c ostrel-pellux-mcp-server -n "not __fish_seen_subcommand_from $cmds" -a completion -d 'Generate the autocompletion script for the specified shell'
complete -c ostrel-pellux-mcp-server -n "not __fish_seen_subcommand_from $cmds" -a config -d 'Print what an MCP client needs to start this server'
complete -c ostrel-pellux-mcp-server -n "not __fish_seen_subcommand_from $cmds" -a doctor -d 'Check the settings, the network, the token and the project'
complete -c ostrel-pellux-mcp-server -n "not __fish_seen_subcommand_from $cmds" -a help -d 'Help about any command'
complete -c ostrel-pellux-mcp-server -n "not __fish_seen_subcommand_from $cmds" -a stdio -d 'Start stdio server'
complete -c ostrel-pellux-mcp-server -n "__fish_seen_subcommand_from completion" -a 'bash fish zsh'
complete -c ostrel-pellux-mcp-server -n "__fish_seen_subcommand_from config; and not __fish_seen_subcommand_from $clients" -a "$clients"
complete -c ostrel-pellux-mcp-server -n "__fish_seen_subcommand_from config" -l env -x -d 'add an optional setting NAME=VALUE'
complete -c ostrel-pellux-mcp-server -n "__fish_seen_subcommand_from config" -l with-env -d 'take the client and project IDs from the environment'
complete -c ostrel-pellux-mcp-server -n "__fish_seen_subcommand_from config" -l with-secret -d 'take the secret from the environment too'
complete -c ostrel-pellux-mcp-server -n "__fish_seen_subcommand_from doctor" -l json -d 'print the results as one JSON object'
complete -c ostrel-pellux-mcp-server -n "__fish_seen_subcommand_from help" -a "$cmds"
)";
}

// What parseFlags found. The maps use std::less<> so that a string_view can be looked up without
// building a string first.
struct ParsedFlags {
  bool help = false;
  bool version = false;
  std::string logFile;
  std::map<std::string, bool, std::less<>> bools;  // the commands' own switches
  std::map<std::string, std::vector<std::string>, std::less<>> strings;  // every value given

  // A switch that was not given and one given as `--json=false` both read as false.
  bool on(std::string_view name) const {
    auto it = bools.find(name);
    return it != bools.end() && it->second;
  }
};

// Matches exact spellings, so "yes", "tRUE" and the empty string give nullopt. That third result
// lets setFlag tell a bad value from false.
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
  // Text flags accept any value, so this branch cannot fail. A repeated --log-file overwrites the
  // earlier path, while other text flags collect their values in the order given, which is what
  // makes --env repeatable.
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
  // help and version have fields of their own because runCommandLine checks them for whatever
  // command was found. Other switches are stored under their names and read back through `on`.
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
    // After "--" no word is taken for a command. The marker itself is still passed on in `rest`,
    // because parseFlags needs it to stop reading flags.
    if (a == "--") searching = false;
    if (!searching || (a.size() > 1 && a[0] == '-')) {
      rest.push_back(a);
      // A string flag's value is no command name.
      if (searching && a.rfind("--", 0) == 0 && a.find('=') == std::string::npos &&
          i + 1 < args.size()) {
        // The flag is looked up in the command reached so far. In `--log-file stdio stdio` the
        // first "stdio" therefore goes to `rest` as the path and the second one names the command.
        // The value must follow its flag in `rest`, since parseFlags pairs them again by position.
        const std::optional<Flag> f = cmd->findFlag(std::string_view(a).substr(2), 0);
        if (f && !f->isBool) rest.push_back(args[++i]);
      }
      continue;
    }
    if (const Command* sub = cmd->sub(a)) {
      cmd = sub;
      continue;
    }
    // The first word that names no subcommand ends the search, so later words stay arguments even
    // if they look like commands: `help config` stops at help and leaves "config" as its topic.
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
    // An empty word and a lone "-" count as positional words. The length test also makes reading
    // w[1] below valid.
    if (w.size() < 2 || w[0] != '-') {
      positional.push_back(w);
      continue;
    }
    if (w[1] == '-') {
      // Splits at the first '=', so `--env=A=1` has eq at 5, the name "env" from three characters,
      // and the value "A=1" with its own sign kept.
      const std::size_t eq = w.find('=');
      const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const std::optional<Flag> f = cmd.findFlag(name, 0);
      if (!f) return "unknown flag: --" + name;
      std::string value;
      if (eq != std::string::npos) {
        value = w.substr(eq + 1);
      } else if (f->isBool) {
        // A switch does not take the next word as its value. `--json false` turns json on and
        // leaves "false" as a positional word; turning it off needs `--json=false`.
        value = "true";
      } else if (i + 1 < words.size()) {
        // The next word is consumed whatever it looks like, so `--log-file --help` sets the path
        // to "--help" and asks for no help.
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
      // In `-h=false` the sign follows the letter at k = 1, so the value is the text from index 3,
      // "false". Setting k to the word's size then ends the loop before the value's letters are
      // read as flags.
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
  // readlink writes no terminating zero and returns the number of bytes, so the buffer has to be
  // cut to that length below. A failed call yields an empty string.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return "";
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Prints the client list without a name, or one client's snippet with it. `fail` is the lambda of
// runCommandLine, so errors here look like those of the parser and return 1. Status 0 depends on
// the write to standard output succeeding.
template <typename Fail>
int runConfig(const std::vector<std::string>& positional, const ParsedFlags& flags,
              const base::EnvLookup& env, const CliStreams& io, const Fail& fail) {
  const std::string usageHint = "Run '" + std::string(kRootName) + " config --help' for usage.\n";
  if (positional.empty()) return base::writeAll(io.out, clientList()) ? 0 : 1;
  if (positional.size() > 1) {
    return fail("accepts at most 1 arg(s), received " + std::to_string(positional.size()),
                usageHint);
  }
  SnippetOptions options;
  options.command = selfPath();
  options.withEnv = flags.on("with-env");
  options.withSecret = flags.on("with-secret");
  // The --env words are handed over unchecked and in order; clientSnippet validates them and
  // reports a bad one through its result.
  if (auto it = flags.strings.find("env"); it != flags.strings.end()) options.extraEnv = it->second;
  base::Result<std::string> snippet = clientSnippet(positional[0], options, env);
  if (!snippet) return fail(snippet.error().message(), usageHint);
  return base::writeAll(io.out, *snippet) ? 0 : 1;
}

}  // namespace

// Keys are passed in lower case and looked up in upper case: "zel_client_id" reads ZEL_CLIENT_ID.
// An unset variable and an empty one both give an empty string, so callers cannot tell them apart.
std::string ConfigReader::getString(std::string_view key) const {
  if (!envOn_) return "";
  std::string name(key);
  // The lambda takes an unsigned char because toupper is undefined for negative values, which a
  // plain char may hold.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return env_(name).value_or("");
}

void initConfig(ConfigReader& config) { config.automaticEnv(); }

base::Result<std::unique_ptr<base::Logger>> initLogger(const std::string& path, int stderrFd) {
  // Without a path the log goes to the given error descriptor, not to standard output, which the
  // stdio server uses for its JSON-RPC messages. A log file gets the more detailed debug level
  // instead.
  if (path.empty()) return std::make_unique<base::Logger>(stderrFd, base::Level::kInfo);
  // O_APPEND keeps what earlier runs wrote, and O_CLOEXEC keeps the descriptor from programs this
  // process may start. The process's umask narrows the 0666 mode.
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
  // Starting at the root means that `help` without words shows the root's own help.
  const Command* topic = &root;
  for (const std::string& word : words) {
    topic = topic->sub(word);
    // One miss anywhere rejects the whole topic, and the message repeats the words as typed: `help
    // config foo` reports "config foo", not just "foo".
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
  // The variables are checked one after another, so with several missing just the first is
  // reported. Because this precedes initLogger, a start without them creates no log file.
  const std::string clientID = config.getString("zel_client_id");
  if (clientID.empty()) return fail("ZEL_CLIENT_ID is not set", usageText(cmd) + "\n");
  const std::string clientSecret = config.getString("zel_client_secret");
  if (clientSecret.empty()) return fail("ZEL_CLIENT_SECRET is not set", usageText(cmd) + "\n");
  const std::string projectID = config.getString("zel_project_id");
  if (projectID.empty()) return fail("ZEL_PROJECT_ID is not set", usageText(cmd) + "\n");

  base::Result<std::unique_ptr<base::Logger>> logger = initLogger(flags.logFile, io.err);
  if (!logger.ok()) {
    // From here on the failure is not one of usage, so it goes to io.diag and no usage text is
    // printed.
    io.diag.print("Failed to initialize logger:" + logger.error().message());
    return 1;
  }
  // The logger is owned by this function and lent to the runner by reference, so the runner must
  // not keep it beyond the call.
  if (base::Status st = runStdio(**logger, projectID, clientID, clientSecret); !st.ok()) {
    io.diag.print("failed to run stdio server:" + st.error().message());
    return 1;
  }
  return 0;
}

int runCommandLine(const std::vector<std::string>& args, const base::EnvLookup& env,
                   const StdioRunner& runStdio, const CliStreams& io) {
  // `cmd` below refers into this tree, so the tree has to stay alive until the action has
  // returned.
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
  // The command must be known before flags can be parsed, because the same flag may exist for one
  // command and not for another.
  const Command& cmd = findCommand(*root, args, rest);
  ParsedFlags flags;
  std::vector<std::string> positional;
  if (const auto err = parseFlags(cmd, rest, flags, positional)) {
    return fail(*err, usageText(cmd) + "\n");
  }
  // A word still left at the root matched no subcommand. For the shells and doctor any word is too
  // many. In both cases the first leftover word is the one named in the error.
  const bool rootWithWord = cmd.parent == nullptr && !positional.empty();
  const bool shellWithWord = cmd.args == Command::Args::kNone && !positional.empty();
  if (rootWithWord || shellWithWord) {
    return fail("unknown command " + base::quote(positional[0]) + " for " + base::quote(cmd.path()),
                "Run '" + cmd.path() + " --help' for usage.\n");
  }
  // Help is tested before version, so `-hv` prints help. Both come before the settings are read
  // and thus work without the mandatory variables.
  if (flags.help) return base::writeAll(io.out, helpText(cmd)) ? 0 : 1;
  if (flags.version && cmd.parent == nullptr) {
    return base::writeAll(io.out, versionOutput()) ? 0 : 1;
  }

  initConfig(config);
  switch (cmd.action) {
    // The root without words and `completion` without a shell end here; showing their help counts
    // as success.
    case Command::Action::kNone:
      (void)base::writeAll(io.out, helpText(cmd));
      return 0;
    // The positional words are the path of the topic. The status is 0 for an unknown topic too.
    case Command::Action::kHelp:
      (void)base::writeAll(io.out, helpTopicText(*root, positional));
      return 0;
    case Command::Action::kCompletion:
      (void)base::writeAll(io.out, completionScript(cmd.name));
      return 0;
    case Command::Action::kConfig:
      // Gets `env` itself rather than `config`, because clientSnippet looks variables up by their
      // exact names.
      return runConfig(positional, flags, env, io, fail);
    case Command::Action::kDoctor:
      unblockStopSignals();  // it may wait on the network: Ctrl-C must end it
      return runDoctor(env, DoctorOptions{flags.on("json")}, io.out);
    case Command::Action::kStdio:
      break;
  }

  return runStdioAction(cmd, config, flags, runStdio, io, fail);
}

}  // namespace server

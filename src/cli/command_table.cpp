/*
 * Holds the commands and flags as two constant tables and builds the command tree from them. The
 * table checks run while compiling, so a row that cannot attach stops the build. buildTree starts
 * from the row with the empty path, makeCommand recurses into the rows whose parent path matches,
 * and expand fills the placeholders in their texts. The parent pointers are set last, by link,
 * because sorting and moving commands would leave them pointing at old places. The lookups that
 * walk upwards, inheritedFlags and those built on it, need a linked tree to see the flags of the
 * commands above.
 */
#include "cli/command_table.h"

#include <algorithm>
#include <iterator>

#include "registration/client_config.h"
#include "version/version.h"

namespace cli {
namespace {

// What the first positional argument of a command completes to.
enum class ArgWords { kNone, kClients, kCommands };

// One command. In the texts "{root}" stands for the program's name and "{name}" for the
// command's own; "{own-commands}" and "{project-files}" for what the client table holds.
struct CommandRow {
  std::string_view path = "";       // the words below the root; "" is the root
  std::string_view arguments = "";  // what the usage line shows after the name
  // A row that leaves this at kNone gives a command that only groups others: runnable() is false
  // for it, as for the root and `completion`.
  Command::Action action = Command::Action::kNone;
  Command::Args args = Command::Args::kAny;
  ArgWords argWords = ArgWords::kNone;
  std::string_view shortText = "";
  std::string_view longText = "";
};

// Shared by the three shell rows. expand puts the command's last word in for {name}, so the row
// "completion zsh" ends up with "Generate the autocompletion script for zsh".
constexpr std::string_view kShellShort = "Generate the autocompletion script for {name}";
constexpr std::string_view kShellLong =
    "Generate the autocompletion script for the {name} shell.\n\nTo load completions in your "
    "current shell session, source the output of:\n\n\t{root} completion {name}";

// Listed in any order: each level is sorted by name, as help lists it.
constexpr CommandRow kCommands[] = {
    {.path = "",
     .shortText = "Ostrel Pellux MCP Server",
     .longText = "A Ostrel Pellux MCP server that handles various tools and resources."},
    {.path = "completion",
     .shortText = "Generate the autocompletion script for the specified shell",
     .longText = "Generate the autocompletion script for {root} for the specified shell.\nSee each "
                 "sub-command's help for details on how to use the generated script."},
    {.path = "completion bash",
     .action = Command::Action::kCompletion,
     .args = Command::Args::kNone,
     .shortText = kShellShort,
     .longText = kShellLong},
    {.path = "completion fish",
     .action = Command::Action::kCompletion,
     .args = Command::Args::kNone,
     .shortText = kShellShort,
     .longText = kShellLong},
    {.path = "completion zsh",
     .action = Command::Action::kCompletion,
     .args = Command::Args::kNone,
     .shortText = kShellShort,
     .longText = kShellLong},
    {.path = "config",
     .arguments = "[CLIENT]",
     .action = Command::Action::kConfig,
     .argWords = ArgWords::kClients,
     .shortText = "Print what an MCP client needs to start this server",
     .longText =
         "Print, on standard output, what the named MCP client needs to start this server: this "
         "binary's absolute path, \"stdio\" as its argument, and the three mandatory variables as "
         "placeholders in the client's own syntax (codex forwards them from its environment). "
         "Where the client has a registration command of its own ({own-commands}; codex only "
         "with --with-secret, as its command cannot forward variables), that command comes "
         "first. Without a client, list the clients.\n\n"
         "With --write, merge the entry into the client's settings file for this user instead: "
         "every other entry stays as it is, the previous file is kept beside it as a backup, and "
         "an entry of the same name with other content is replaced only with --force. --file "
         "names another file, such as a project's {project-files}. --remove --write takes the "
         "entry "
         "out again."},
    {.path = "doctor",
     .action = Command::Action::kDoctor,
     .args = Command::Args::kNone,
     .shortText = "Check the settings, the network, the token and the project",
     .longText =
         "Check, in order, the mandatory variables, the platform settings, the token cache, the "
         "connections to the identity provider and the API, TLS, a token for these credentials, "
         "and one minimal search in the project; say what to fix for each failure. Reads the "
         "same environment and files as stdio. Exit status 0 when no check failed, 1 otherwise.\n\n"
         "Then show where this server is registered: for each client's settings file (the "
         "user's, and a project's in the current directory), the command our entry runs and "
         "whether it is this binary, with the config line that repairs it. A command found in "
         "a file is never run, and a secret in it is shown only by its length and digest."},
    {.path = "help",
     .arguments = "[command]",
     .action = Command::Action::kHelp,
     .argWords = ArgWords::kCommands,
     .shortText = "Help about any command",
     .longText = "Help provides help for any command in the application.\nSimply type {root} help "
                 "[path to command] for full details."},
    {.path = "stdio",
     .action = Command::Action::kStdio,
     .shortText = "Start stdio server",
     .longText = "Start a server that communicates via standard input/output streams using "
                 "JSON-RPC messages."},
};

// One flag of one command. In the usage "{name}" stands for the command's name.
struct FlagRow {
  std::string_view command = "";  // the path of the command that has it, as in kCommands
  bool persistent = false;        // also every command's below
  FlagId id = FlagId::kHelp;
  std::string_view name = "";
  // 0 means no shorthand; clash() and findFlag() both leave 0 out of their comparisons.
  char shorthand = 0;
  Takes takes = Takes::kNothing;
  bool repeatable = false;
  std::string_view usage = "";
};

// Every command has it, as the parser adds it.
constexpr FlagRow kHelpFlag = {
    .id = FlagId::kHelp, .name = "help", .shorthand = 'h', .usage = "help for {name}"};

// Listed in any order: a command's flags are sorted by name.
constexpr FlagRow kFlags[] = {
    {.command = "",
     .id = FlagId::kVersion,
     .name = "version",
     .shorthand = 'v',
     .usage = "version for {name}"},
    {.command = "",
     .persistent = true,
     .id = FlagId::kLogFile,
     .name = "log-file",
     .takes = Takes::kFile,
     .usage = "Path to log file"},
    {.command = "config",
     .id = FlagId::kEnv,
     .name = "env",
     .takes = Takes::kSetting,
     .repeatable = true,
     .usage = "add an optional setting NAME=VALUE to the server's environment (repeatable)"},
    {.command = "config",
     .id = FlagId::kFile,
     .name = "file",
     .takes = Takes::kFile,
     .usage = "with --write, the settings file to change instead of the client's own one for "
              "this user"},
    {.command = "config",
     .id = FlagId::kForce,
     .name = "force",
     .usage = "with --write, replace an entry of the same name that has other content"},
    {.command = "config",
     .id = FlagId::kName,
     .name = "name",
     .takes = Takes::kWord,
     .usage = "the name of the entry in the client's settings (default ostrel-pellux)"},
    {.command = "config",
     .id = FlagId::kApproveReadOnly,
     .name = "approve-read-only",
     .usage = "codex only: run the server's tools, which are all read-only, without asking "
              "(default_tools_approval_mode writes)"},
    {.command = "config",
     .id = FlagId::kRemove,
     .name = "remove",
     .usage = "with --write, take the entry out instead of adding it"},
    {.command = "config",
     .id = FlagId::kWithEnv,
     .name = "with-env",
     .usage = "take ZEL_CLIENT_ID and ZEL_PROJECT_ID from the environment"},
    {.command = "config",
     .id = FlagId::kWithSecret,
     .name = "with-secret",
     .usage = "take ZEL_CLIENT_SECRET from the environment too, to print or write it (implies "
              "--with-env; a file that gets it is made 0600)"},
    {.command = "config",
     .id = FlagId::kWrite,
     .name = "write",
     .usage = "merge the entry into the client's settings file instead of printing it"},
    {.command = "doctor",
     .id = FlagId::kJson,
     .name = "json",
     .usage = "print the results as one JSON object"},
};

// The path of the command above; nothing for the root.
constexpr std::optional<std::string_view> parentPath(std::string_view path) {
  // The root gives nullopt while a first-level command gives "", and the callers depend on the
  // difference: "completion bash" gives "completion", "config" gives "", and "" gives nullopt. If
  // the root gave "" too, it would match as its own child and makeCommand would recurse without
  // end.
  if (path.empty()) return std::nullopt;
  const std::size_t blank = path.rfind(' ');
  return blank == std::string_view::npos ? "" : path.substr(0, blank);
}

// The tables are checked as they are compiled: a row whose command is misspelt would otherwise
// drop out of the tree unseen, and of two flags of one spelling only the first could be set.
constexpr int rowsWithPath(std::string_view path) {
  // Counts instead of answering yes or no, so that a repeated path (2) fails the checks just as a
  // missing one (0) does; they ask for exactly 1.
  int n = 0;
  for (const CommandRow& row : kCommands) n += row.path == path ? 1 : 0;
  return n;
}

// For "completion bash" this asks for one row with that path and one for "completion". A second
// "completion" row would make makeCommand build the shell commands twice, once under each, and
// sub() would find only the first of the two.
constexpr bool commandsAttach() {
  for (const CommandRow& row : kCommands) {
    if (rowsWithPath(row.path) != 1) return false;
    // The root has no parent path, so only its own uniqueness is checked.
    if (const std::optional<std::string_view> above = parentPath(row.path)) {
      if (rowsWithPath(*above) != 1) return false;
    }
  }
  return true;
}
static_assert(commandsAttach(), "a command path is repeated or its parent has no row");

// Whether `command` has the flag: its own, or a persistent one of a command above.
constexpr bool reaches(const FlagRow& flag, std::string_view command) {
  if (flag.command == command) return true;
  // The blank after the prefix keeps whole words apart: a persistent flag of "config" would reach
  // "config x" but not "configure". The second substr cannot throw, because it runs only after the
  // prefix matched, when `command` is at least as long as `flag.command`.
  return flag.persistent &&
         (flag.command.empty() || (command.substr(0, flag.command.size()) == flag.command &&
                                   command.substr(flag.command.size(), 1) == " "));
}

// The test against 0 matters: most flags have no shorthand, and without it any two of those would
// count as clashing.
constexpr bool clash(const FlagRow& a, const FlagRow& b) {
  return a.name == b.name || (a.shorthand != 0 && a.shorthand == b.shorthand);
}

constexpr bool flagsAttach() {
  for (const FlagRow& a : kFlags) {
    // makeCommand gives each command kHelpFlag on its own, so a row here may use neither its id
    // nor its spelling, whichever command it belongs to. kCount is only the number of ids.
    if (rowsWithPath(a.command) != 1 || a.id == FlagId::kHelp || a.id == FlagId::kCount ||
        clash(a, kHelpFlag)) {
      return false;
    }
    for (const FlagRow& b : kFlags) {
      // Compared by address, as a row would otherwise clash with itself.
      if (&a == &b) continue;
      if (a.id == b.id) return false;
      // Two flags may share a spelling as long as no command has both. A command can have both
      // only if one flag reaches the command of the other, so testing both directions is enough.
      // `config` and `doctor` could each have a flag of the same name, under different ids.
      if (clash(a, b) && (reaches(a, b.command) || reaches(b, a.command))) return false;
    }
  }
  return true;
}
static_assert(flagsAttach(), "a flag's command has no row, or its id or spelling is taken");
// With the ids unique, this says that every id has its row.
static_assert(std::size(kFlags) + 1 == kFlagCount, "a flag id without a row");

// Reads the text once from left to right and copies whatever is not a placeholder one character at
// a time, so unknown braces stay as written and inserted text is not expanded again. With the name
// "config", "help for {name}" gives "help for config".
std::string expand(std::string_view text, std::string_view name) {
  std::string out;
  while (!text.empty()) {
    // substr cuts short at the end of the text, so a short rest simply fails to match. The number
    // in each comparison must equal the placeholder's length and the count removed below it; for a
    // new placeholder all three change together.
    if (text.substr(0, 6) == "{root}") {
      out += version::kProgramName;
      text.remove_prefix(6);
    } else if (text.substr(0, 6) == "{name}") {
      out += name;
      text.remove_prefix(6);
    } else if (text.substr(0, 14) == "{own-commands}") {
      out += registration::ownCommandClients();
      text.remove_prefix(14);
    } else if (text.substr(0, 15) == "{project-files}") {
      out += registration::projectFiles();
      text.remove_prefix(15);
    } else {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

// The values are matched to Flag's members by position, so this list must follow the order in
// which Flag declares them.
Flag makeFlag(const FlagRow& row, std::string_view commandName) {
  return {row.id,    std::string(row.name), row.shorthand,
          row.takes, row.repeatable,        expand(row.usage, commandName)};
}

// std::sort does not keep equal elements in order. That does not show here, since flagsAttach()
// rules out two flags of one name on the same command.
void sortByName(std::vector<Flag>& flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag& a, const Flag& b) { return a.name < b.name; });
}

std::vector<std::string> argWordsFor(ArgWords words) {
  switch (words) {
    case ArgWords::kNone:
      break;
    case ArgWords::kClients:
      return registration::clientNames();
    case ArgWords::kCommands: {
      std::vector<std::string> names;
      for (const CommandRow& row : kCommands) {
        // Picks the first-level commands only: "completion bash" has the parent "completion", and
        // the root's nullopt does not equal "".
        if (parentPath(row.path) == "") names.emplace_back(row.path);
      }
      std::sort(names.begin(), names.end());
      return names;
    }
  }
  return {};
}

// Builds one command with everything below it. The recursion ends because each child's path is one
// word longer than its parent's. Parent pointers stay null here, since the command is still going
// to be moved.
Command makeCommand(const CommandRow& row) {
  Command c;
  const std::optional<std::string_view> above = parentPath(row.path);
  // Keeps the last word of the path. For "completion bash" the parent has 10 characters, so the
  // cut is at 11, past the blank; a first-level command has an empty parent and no blank to skip,
  // so the cut is at 0.
  c.name = above ? std::string(row.path.substr(above->empty() ? 0 : above->size() + 1))
                 : version::kProgramName;
  c.use = row.arguments.empty() ? c.name : c.name + " " + std::string(row.arguments);
  c.shortText = expand(row.shortText, c.name);
  c.longText = expand(row.longText, c.name);
  c.action = row.action;
  c.args = row.args;
  c.argWords = argWordsFor(row.argWords);
  // Help is a local flag of each command, not a persistent one of the root. So its usage names the
  // command itself, and allFlags() does not list it a second time as inherited.
  c.localFlags.push_back(makeFlag(kHelpFlag, c.name));
  for (const FlagRow& f : kFlags) {
    if (f.command == row.path) {
      (f.persistent ? c.persistentFlags : c.localFlags).push_back(makeFlag(f, c.name));
    }
  }
  sortByName(c.localFlags);
  sortByName(c.persistentFlags);
  for (const CommandRow& sub : kCommands) {
    // Compares an optional with a plain path: the root row's nullopt equals no path, so the root
    // is never attached below a command.
    if (parentPath(sub.path) == row.path) c.subs.push_back(makeCommand(sub));
  }
  // Sorting moves whole commands within the vector, which is one reason why link has to wait until
  // the tree is complete.
  std::sort(c.subs.begin(), c.subs.end(),
            [](const Command& a, const Command& b) { return a.name < b.name; });
  return c;
}

// Run once the tree stops moving.
void link(Command& c) {
  // Stores the address of `c`, so neither the commands nor the vectors holding them may be moved,
  // copied or resized afterwards. A copied tree would have children that still point at the
  // original's commands.
  for (Command& s : c.subs) {
    s.parent = &c;
    link(s);
  }
}

}  // namespace

// Looks at direct children only and wants the exact name. The pointer leads into this command's
// `subs`, so it is good for as long as the tree is.
const Command* Command::sub(std::string_view word) const {
  for (const Command& c : subs) {
    if (c.name == word) return &c;
  }
  return nullptr;
}

std::vector<Flag> Command::inheritedFlags() const {
  std::vector<Flag> out;
  // Starts at the parent, so the command's own persistent flags are left out; ownFlags() supplies
  // those.
  for (const Command* p = parent; p; p = p->parent) {
    out.insert(out.end(), p->persistentFlags.begin(), p->persistentFlags.end());
  }
  return out;
}

std::vector<Flag> Command::ownFlags() const {
  std::vector<Flag> out = localFlags;
  out.insert(out.end(), persistentFlags.begin(), persistentFlags.end());
  // Both lists are sorted already, but joined end to end they are not. For the root this puts
  // log-file, which is persistent, between help and version.
  sortByName(out);
  return out;
}

std::vector<Flag> Command::allFlags() const {
  std::vector<Flag> out = ownFlags();
  const std::vector<Flag> inherited = inheritedFlags();
  out.insert(out.end(), inherited.begin(), inherited.end());
  return out;
}

// Own flags are searched before inherited ones. An empty name and a shorthand of 0 each match
// nothing, so a lookup by one of them is not caught by flags that lack the other. The flag is
// returned as a copy because the list searched is a temporary.
std::optional<Flag> Command::findFlag(std::string_view flagName, char shorthand) const {
  for (const Flag& f : allFlags()) {
    if ((!flagName.empty() && f.name == flagName) || (shorthand != 0 && f.shorthand == shorthand)) {
      return f;
    }
  }
  return std::nullopt;
}

std::unique_ptr<Command> buildTree() {
  // The root is allocated before it is filled, so that it has its final address when link stores
  // it in the children. The caller gets the pointer and not a Command, which keeps that address
  // valid.
  auto root = std::make_unique<Command>();
  for (const CommandRow& row : kCommands) {
    // Assigns exactly once, as commandsAttach() makes sure that there is one row with the empty
    // path.
    if (!parentPath(row.path)) *root = makeCommand(row);
  }
  link(*root);
  return root;
}

}  // namespace cli

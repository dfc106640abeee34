/*
 * Writes shell completion scripts as text from the command tree; nothing is printed here.
 * completionScript picks one of three builders. The bash one flattens the tree into a `case` from
 * the command path typed so far to the words on offer, the zsh one writes an arm for each
 * first-level command, and the fish one writes separate `complete` lines with conditions. The tree
 * must have its parent pointers set, because the builders use allFlags() and path(), which walk
 * upwards.
 */
#include "cli/completion.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace cli {
namespace {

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

// Includes the inherited flags, so --log-file is offered after each command. A flag with a
// shorthand gives two words, such as --help and -h.
std::vector<std::string> flagWords(const Command& c) {
  std::vector<std::string> out;
  for (const Flag& f : c.allFlags()) {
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
  // The pointers lead into the `subs` vectors, so they hold only while the tree stays unchanged.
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
std::vector<std::string> valueFlags(const Command& root, Takes takes) {
  // An inherited flag such as --log-file turns up at command after command, hence the search
  // before adding. The bash script uses the file and setting lists as `case` patterns, so the tree
  // needs at least one flag of each of these kinds.
  std::vector<std::string> out;
  std::vector<const Command*> all = commandsOf(root);
  // commandsOf() leaves the root out, and a value flag local to the root would be missed without
  // this.
  all.push_back(&root);
  for (const Command* c : all) {
    for (const Flag& f : c->allFlags()) {
      const std::string word = "--" + f.name;
      if (!f.isSwitch() && f.takes == takes &&
          std::find(out.begin(), out.end(), word) == out.end()) {
        out.push_back(word);
      }
    }
  }
  return out;
}

std::string settingWords() {
  std::string out;
  // Each name ends in "=", ready for its value; the bash script turns off the blank after the word
  // for the same reason.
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
  // An unquoted blank would end the pattern in a bash `case`, so each gets a backslash.
  for (char ch : path) {
    if (ch == ' ') out += '\\';
    out += ch;
  }
  return out;
}

// The words to offer after each command path, as the arms of a bash `case`.
std::string bashCases(const Command& root) {
  // bash takes the first arm that matches, so the order counts: the empty path, then the exact
  // paths, each followed by its own wildcard if it has one, and the catch-all last.
  std::string cases;
  const auto addCase = [&](const std::string& pattern, const std::vector<std::string>& words) {
    cases += "        " + pattern + ") words=\"" + joined(words) + "\" ;;\n";
  };
  std::vector<std::string> rootWords = subNames(root);
  const std::vector<std::string> rootFlags = flagWords(root);
  rootWords.insert(rootWords.end(), rootFlags.begin(), rootFlags.end());
  // The pattern is a quoted empty string: no command has been typed yet.
  addCase("\"\"", rootWords);
  // path() starts with the root's name and a blank; this length cuts both off, leaving "completion
  // bash".
  const std::size_t rootLength = root.name.size() + 1;
  for (const Command* c : commandsOf(root)) {
    const std::string pattern = bashPattern(c->path().substr(rootLength));
    // Subcommand names come before argument words: a command that has both would offer only the
    // former.
    std::vector<std::string> words = c->subs.empty() ? c->argWords : subNames(*c);
    const std::vector<std::string> flags = flagWords(*c);
    words.insert(words.end(), flags.begin(), flags.end());
    addCase(pattern, words);
    // Once the first argument is there, the path has grown from "config" to "config codex", which
    // the exact arm no longer matches. This arm catches it and offers the flags alone.
    if (!c->argWords.empty()) addCase(pattern + "\\ *", flags);
  }
  // For a path that matches no command, only what holds everywhere is offered: help and the root's
  // persistent flags.
  std::vector<std::string> fallback = {"--help", "-h"};
  for (const Flag& f : root.persistentFlags) fallback.push_back("--" + f.name);
  addCase("*", fallback);
  return cases;
}

std::string bashCompletion(const Command& root) {
  // Gathers all flags that take a value, of whatever kind. The script's loop skips each together
  // with the word after it, so that in "config --name x" the path stays "config" and does not
  // become "config x".
  std::vector<std::string> valued = valueFlags(root, Takes::kFile);
  for (Takes v : {Takes::kSetting, Takes::kWord}) {
    const std::vector<std::string> more = valueFlags(root, v);
    valued.insert(valued.end(), more.begin(), more.end());
  }
  // Doubled braces come out as single ones in the script; single ones are the named arguments
  // below. `{cases}` already ends in a newline, which is why `esac` follows on the same line. The
  // first `case` returns early when the word before the cursor is a flag that wants a file or a
  // setting.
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
                     fmt::arg("fileFlags", joined(valueFlags(root, Takes::kFile), "|")),
                     fmt::arg("settingFlags", joined(valueFlags(root, Takes::kSetting), "|")),
                     fmt::arg("settings", settingWords()), fmt::arg("valued", joined(valued, "|")),
                     fmt::arg("cases", bashCases(root)));
}

// The scripts quote every word, safe or not, so that their lines read alike.
std::string zshQuoted(std::string_view text) {
  return base::shellQuote(text, base::Shell::kPosix, base::Quoting::kAlways);
}

std::string fishQuoted(std::string_view text) {
  return base::shellQuote(text, base::Shell::kFish, base::Quoting::kAlways);
}

// What the usage line calls the argument: "config [CLIENT]" gives "client".
std::string argName(const Command& c) {
  const std::size_t open = c.use.find('[');
  // Searched from the opening bracket on, so the length taken below cannot be negative. Without a
  // bracket pair, as in "stdio", the answer is "argument".
  const std::size_t close = c.use.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return "argument";
  return base::toLower(c.use.substr(open + 1, close - open - 1));
}

// One `_arguments` entry per flag: '(-h --help)'{-h,--help}'[help for x]'.
std::string zshFlagEntries(const Command& c, std::string_view indent) {
  std::string out;
  for (const Flag& f : c.allFlags()) {
    std::string description;
    for (char ch : f.usage) {
      // `_arguments` encloses the description in square brackets, so those within it need a
      // backslash.
      if (ch == '[' || ch == ']') description += '\\';
      description += ch;
    }
    std::string entry;
    if (f.shorthand != 0) {
      // The braces must stay outside the quotes for zsh to expand them into one entry per
      // spelling; the list in parentheses stops the second being offered after the first. This
      // form has no place for a value or a repeat mark, so it suits switches, as help and version
      // are.
      entry = fmt::format("'(-{0} --{1})'{{-{0},--{1}}}{2}", f.shorthand, f.name,
                          zshQuoted("[" + description + "]"));
    } else {
      std::string tail;
      if (!f.isSwitch()) {
        // The tail tells `_arguments` that a value follows: `_files` completes paths, while the
        // other two give just a label, such as ":setting:" for --env or ":name:" for --name.
        tail = f.takes == Takes::kFile      ? ":file:_files"
               : f.takes == Takes::kSetting ? ":setting:"
                                            : ":" + f.name + ":";
      }
      entry = zshQuoted(
          fmt::format("{}--{}[{}]{}", f.repeatable ? "*" : "", f.name, description, tail));
    }
    // Each entry brings its own line continuation in front, so the result can be put straight
    // after `_arguments`, even when it is empty.
    out += fmt::format(" \\\n{}{}", indent, entry);
  }
  return out;
}

std::string zshCompletion(const Command& root) {
  std::string commands;
  for (const Command& s : root.subs) {
    commands += "        " + zshQuoted(s.name + ":" + s.shortText) + "\n";
  }
  std::string cases;
  for (const Command& s : root.subs) {
    std::string body;
    // A command with subcommands offers their names and nothing else; the others offer their flags
    // and argument words.
    if (!s.subs.empty()) {
      std::string words;
      for (const Command& sub : s.subs) words += " " + zshQuoted(sub.name);
      // `words` starts with a blank, which substr(1) drops. It cannot be empty here, as there is
      // at least one subcommand.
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
  // The first position completes to a command. The double colon in the args entry cuts `words`
  // down to what follows the program's name, so `$words[1]` in the inner `case` is that command.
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
  // The last of these lines, with -f, turns file names off for the whole program; flags that take
  // a file turn them on again with -F.
  std::string out = fmt::format("# fish completion for {}\nset -l cmds {}\n{} -f\n", root.name,
                                joined(subNames(root)), head);
  // `condition` comes with its quotes on, and an empty one makes the flag available everywhere.
  // For --log-file the options are `-l log-file -r -F`; other flags with a value get -x, which
  // asks for a value but offers no files.
  const auto flagLine = [&](const std::string& condition, const Flag& f) {
    std::string line = head;
    if (!condition.empty()) line += " -n " + condition;
    if (f.shorthand != 0) line += std::string(" -s ") + f.shorthand;
    line += " -l " + f.name;
    if (!f.isSwitch()) line += f.takes == Takes::kFile ? " -r -F" : " -x";
    return line + " -d " + fishQuoted(f.usage) + "\n";
  };
  // Global flags, and the root's own before a command is named.
  for (const Flag& f : root.persistentFlags) out += flagLine("", f);
  // fish expands $cmds inside double quotes as the script is read, so the condition keeps the
  // names after the script's local variable is gone.
  const std::string atRoot = "\"not __fish_seen_subcommand_from $cmds\"";
  for (const Flag& f : root.localFlags) {
    // Help is written once without a condition and covers all commands, which is why the loop over
    // the subcommands' flags leaves it out.
    if (f.id == FlagId::kHelp) out += flagLine("", f);
  }
  for (const Flag& f : root.localFlags) {
    if (f.id != FlagId::kHelp) out += flagLine(atRoot, f);
  }
  for (const Command& s : root.subs) {
    out += fmt::format("{} -n {} -a {} -d {}\n", head, atRoot, s.name, fishQuoted(s.shortText));
  }
  for (const Command& s : root.subs) {
    const std::string in = fmt::format("\"__fish_seen_subcommand_from {}\"", s.name);
    if (!s.subs.empty()) {
      out += fmt::format("{} -n {} -a {}\n", head, in, fishQuoted(joined(subNames(s))));
    }
    if (!s.argWords.empty()) {
      const std::string var = s.name + "_args";
      out += fmt::format("set -l {} {}\n", var, joined(s.argWords));
      // Offered until one is given; `help` names itself among them, so it always offers them.
      const bool once = std::find(s.argWords.begin(), s.argWords.end(), s.name) == s.argWords.end();
      // For `config` the condition ends in "; and not __fish_seen_subcommand_from $config_args",
      // so the list goes away once a client is given. The variable must be set on the line before,
      // as it is expanded when this line is read.
      out += fmt::format("{} -n \"__fish_seen_subcommand_from {}{}\" -a \"${}\"\n", head, s.name,
                         once ? "; and not __fish_seen_subcommand_from $" + var : "", var);
    }
    for (const Flag& f : s.localFlags) {
      if (f.id != FlagId::kHelp) out += flagLine(in, f);
    }
  }
  return out;
}

}  // namespace

// Any name other than "bash" or "zsh" gets the fish script, so the caller has to make sure that
// the shell is one of the three.
std::string completionScript(const Command& root, std::string_view shell) {
  if (shell == "bash") return bashCompletion(root);
  if (shell == "zsh") return zshCompletion(root);
  return fishCompletion(root);
}

}  // namespace cli

// The command tree, built from the tables in command_table.cpp: commands, flags and help texts.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Every flag of the tree. Parsed values are read back by these, never by a flag's spelling.
enum class FlagId {
  kHelp,
  kVersion,
  kLogFile,
  kEnv,
  kFile,
  kForce,
  kName,
  kRemove,
  kWithEnv,
  kWithSecret,
  kWrite,
  kApproveReadOnly,
  kJson,
  kCount  // not a flag: the number of them
};
inline constexpr std::size_t kFlagCount = static_cast<std::size_t>(FlagId::kCount);

// What a flag takes after it, which is also what its value completes to. kNothing: a switch.
enum class Takes { kNothing, kWord, kFile, kSetting };

struct Flag {
  FlagId id = FlagId::kHelp;
  std::string name;
  char shorthand = 0;
  Takes takes = Takes::kNothing;
  bool repeatable = false;
  std::string usage;  // also the completion's description: no colons or brackets

  bool isSwitch() const { return takes == Takes::kNothing; }
};

struct Command {
  std::string name;
  std::string use;  // the usage line after the parent's path, "[flags]" added when missing
  std::string shortText;
  std::string longText;
  enum class Action { kNone, kStdio, kHelp, kCompletion, kConfig, kDoctor } action = Action::kNone;
  enum class Args { kAny, kNone } args = Args::kAny;
  std::vector<Flag> localFlags;       // by name
  std::vector<Flag> persistentFlags;  // by name; also every command's below
  std::vector<Command> subs;          // by name
  std::vector<std::string> argWords;  // what the first positional argument completes to
  const Command* parent = nullptr;

  bool runnable() const { return action != Action::kNone; }
  std::string path() const { return parent ? parent->path() + " " + name : name; }
  const Command* sub(std::string_view word) const;
  // The persistent flags of the commands above, nearest first.
  std::vector<Flag> inheritedFlags() const;
  // The local and persistent flags, by name.
  std::vector<Flag> ownFlags() const;
  // ownFlags(), then inheritedFlags().
  std::vector<Flag> allFlags() const;
  // By long name, or by shorthand when `flagName` is empty.
  std::optional<Flag> findFlag(std::string_view flagName, char shorthand) const;
};

// The whole tree from the tables, its parent pointers set.
std::unique_ptr<Command> buildTree();

}  // namespace cli

// The completion scripts for bash, zsh and fish, written from the command tree.
#pragma once

#include <string>
#include <string_view>

#include "cli/command_table.h"

namespace cli {

// The script for the shell a completion command is named after: bash, zsh or fish.
std::string completionScript(const Command& root, std::string_view shell);

}  // namespace cli

// Copies of the client secret that our backups keep after the entry that held it is gone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registration/client_config.h"

namespace registration {

// The client secret that the registration's entry in `text` (a settings file's content) holds
// as a value, not as a reference to a variable or a marker to fill in; none when the entry is
// missing, holds no secret, or the text does not parse.
std::optional<std::string> entrySecret(std::string_view text, const Registration& registration);

// The backups of `target` made by this program that hold `secret`, oldest first.
std::vector<std::string> backupsHolding(const std::string& target, const std::string& secret);

// The lines that name those backups and say how to delete them; empty when there are none.
std::string secretBackupsNote(const std::vector<std::string>& backups);

}  // namespace registration

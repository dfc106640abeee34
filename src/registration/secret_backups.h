// Copies of the client secret that our backups keep after the entry that held it is gone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "registration/client_config.h"

namespace registration {

// The client secret that an entry (its data, as the merge read it) holds as a value, not as a
// reference to a variable or a marker to fill in; none when it holds no secret.
std::optional<std::string> entrySecret(const nlohmann::json& entry);

// The backups of `target` made by this program that hold `secret`, oldest first. Each is read in
// its format, so that the secret is found in every string form the format allows (escapes,
// TOML's literal and multi-line strings); one that does not parse is searched as raw text.
std::vector<std::string> backupsHolding(const std::string& target, const std::string& secret,
                                        SettingsFormat format);

// The lines that name those backups and say how to delete them; empty when there are none.
std::string secretBackupsNote(const std::vector<std::string>& backups);

}  // namespace registration

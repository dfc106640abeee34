// Adding our entry to a client's settings document, or taking it out, with everything else kept:
// JSON (comments and trailing commas allowed) edited in place as text, every byte outside our
// entry kept; Codex's TOML through toml11.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "registration/client_config.h"

namespace registration {

// The key that holds the servers: "mcpServers", "servers", "context_servers" or "mcp_servers".
std::string_view settingsKey(SettingsFormat format);

// The [mcp_servers.NAME] table of a Codex registration, as the TOML library writes it.
std::string codexTable(const Registration& registration);

// The code of the failure for an entry of our name with other content.
constexpr int kEntryConflict = 1;

enum class Change { kAdded, kReplaced, kUnchanged, kRemoved, kAbsent };

// (The check cannot see that the JSON value moves without throwing.)
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Merged {
  Change change = Change::kUnchanged;
  std::string text;            // the new content; empty when nothing is to be written
  bool rewritten = false;      // TOML: the library wrote the whole file anew, in its own layout
  nlohmann::json entryBefore;  // the data of the entry of our name that was there, or null
};

// The data of a settings document of this format, read once: an empty object for a blank one; a
// failure for one that does not parse or, in JSON, whose top level is not an object.
base::Result<nlohmann::json> documentData(std::string_view text, SettingsFormat format,
                                          const std::string& source);

// The servers a settings document of this format holds, {NAME: entry}: empty for a blank document
// or one without servers; a failure for one that does not parse or whose servers are not an
// object. Comments and trailing commas are allowed, as in the clients' JSON files.
base::Result<nlohmann::json> serversIn(std::string_view text, SettingsFormat format,
                                       const std::string& source);

// Adds the registration to `text`, the content of a settings file ("" for a missing one): every
// other key and entry stays, in its order. An entry of the same name with other content is
// replaced only with `force`; otherwise the failure names what differs. A document that does
// not parse is refused, and so is JSON that has our servers key, our entry or VS Code's inputs
// more than once (which one counts is each client's guess). `source` names the file in the TOML
// library's messages.
base::Result<Merged> addRegistration(std::string_view text, const Registration& registration,
                                     bool force, const std::string& source);

// Takes the entry of the registration's name out of `text` (kAbsent when there is none). VS Code
// inputs of ours go with it unless another entry still refers to them. The servers, and VS Code's
// inputs that held ours, go too when left empty, unless `earlier` (the file before our entry was
// added, where that is known) had them: what our write made goes, what the user had stays.
base::Result<Merged> removeRegistration(std::string_view text, const Registration& registration,
                                        const std::string& source,
                                        std::optional<std::string_view> earlier = std::nullopt);

}  // namespace registration

/*
 * Finds a client secret in an entry's data and the backups that still hold it, and words the
 * advice to delete them. The steps chain: what entrySecret returns is the secret to pass to
 * backupsHolding, whose paths go to secretBackupsNote. Nothing here changes or deletes a backup.
 */
#include "registration/secret_backups.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "registration/settings_merge.h"

namespace registration {
namespace {

using json = nlohmann::json;

constexpr std::string_view kSecretName = "ZEL_CLIENT_SECRET";

// A value written in, not "${...}" or "{env:...}" that the client expands nor a "<...>" marker.
bool isLiteral(std::string_view value) {
  // A reference anywhere in the value rules it out, so "x${A}" is not a literal; the marker must
  // span the whole value, so "<a" still is one.
  if (value.empty() || value.find("${") != std::string_view::npos) return false;
  if (value.find("{env:") != std::string_view::npos) return false;
  return !(value.front() == '<' && value.back() == '>');
}

// Whether a key or a string anywhere in `data` holds `part`.
bool mentions(const json& data, const std::string& part) {
  if (data.is_string()) return data.get_ref<const std::string&>().find(part) != std::string::npos;
  if (data.is_array()) {
    return std::any_of(data.begin(), data.end(),
                       [&](const json& item) { return mentions(item, part); });
  }
  if (!data.is_object()) return false;
  return std::any_of(data.items().begin(), data.items().end(), [&](const auto& member) {
    return member.key().find(part) != std::string::npos || mentions(member.value(), part);
  });
}

// A text that does not parse holds the secret as written or as JSON escapes it.
bool rawTextHolds(const std::string& text, const std::string& secret) {
  std::string escaped;
  base::appendJsonString(escaped, secret);
  // Drops the quotes around the JSON string: a secret a"b is also searched for as a\"b.
  escaped = escaped.substr(1, escaped.size() - 2);
  return text.find(secret) != std::string::npos || text.find(escaped) != std::string::npos;
}

}  // namespace

std::optional<std::string> entrySecret(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  // Goes down through nested objects but not into arrays, and returns the first literal found. A
  // reference under the same key does not end the search.
  for (const auto& [key, value] : entry.items()) {
    if (key == kSecretName && value.is_string() && isLiteral(value.get_ref<const std::string&>())) {
      return value.get<std::string>();
    }
    if (std::optional<std::string> inner = entrySecret(value)) return inner;
  }
  return std::nullopt;
}

// `secret` must not be empty, as an empty one would match any string; entrySecret never returns
// such a one.
std::vector<std::string> backupsHolding(const std::string& target, const std::string& secret,
                                        SettingsFormat format) {
  std::vector<std::string> holding;
  for (const base::Backup& backup : base::listBackups(target)) {
    base::Result<std::string> text = base::readWholeFile(backup.path);
    // A backup that cannot be read is passed over without a word, so it is missing from the
    // result.
    if (!text) continue;
    const base::Result<json> data = documentData(*text, format, backup.path);
    if (data ? mentions(*data, secret) : rawTextHolds(*text, secret)) {
      holding.push_back(backup.path);
    }
  }
  return holding;
}

std::string secretBackupsNote(const std::vector<std::string>& backups) {
  if (backups.empty()) return "";
  std::string list;
  std::string words;
  for (const std::string& b : backups) {
    list += fmt::format("  {}\n", b);
    // Quoted for the shell, unlike the list above it, since these words are meant to be pasted;
    // the "--" in the command keeps a path that starts with '-' from being read as an option.
    words += " " + base::shellQuote(b);
  }
  return fmt::format(
      "the client secret of the entry that was there is still in these backups of ours (mode "
      "0600):\n{}delete them once you no longer need them: rm --{}\n",
      list, words);
}

}  // namespace registration

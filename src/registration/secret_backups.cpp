#include "registration/secret_backups.h"

#include <exception>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml.hpp>

#include "base/files.h"
#include "base/json_read.h"
#include "base/json_text.h"
#include "base/text.h"
#include "registration/jsonc_scan.h"
#include "registration/settings_merge.h"

namespace registration {
namespace {

constexpr std::string_view kSecretName = "ZEL_CLIENT_SECRET";

// A value written in, not "${...}" or "{env:...}" that the client expands nor a "<...>" marker.
bool isLiteral(std::string_view value) {
  if (value.empty() || value.find("${") != std::string_view::npos) return false;
  if (value.find("{env:") != std::string_view::npos) return false;
  return !(value.front() == '<' && value.back() == '>');
}

std::optional<std::string> secretInJSON(const nlohmann::json& node) {
  if (!node.is_object()) return std::nullopt;
  for (const auto& [key, value] : node.items()) {
    if (key == kSecretName && value.is_string() && isLiteral(value.get_ref<const std::string&>())) {
      return value.get<std::string>();
    }
    if (std::optional<std::string> inner = secretInJSON(value)) return inner;
  }
  return std::nullopt;
}

std::optional<std::string> secretInTOML(const toml::value& node) {
  if (!node.is_table()) return std::nullopt;
  for (const auto& [key, value] : node.as_table()) {
    if (key == kSecretName && value.is_string() && isLiteral(value.as_string().str)) {
      return value.as_string().str;
    }
    if (std::optional<std::string> inner = secretInTOML(value)) return inner;
  }
  return std::nullopt;
}

std::optional<std::string> entrySecretTOML(std::string_view text, const std::string& name) {
  std::istringstream in{std::string(text)};
  try {
    const toml::value doc = toml::parse(in, "settings");
    return secretInTOML(
        toml::find(doc, std::string(settingsKey(SettingsFormat::kCodexToml)), name));
  } catch (const std::exception&) {
    return std::nullopt;  // no such entry, or not TOML: nothing of ours to look for
  }
}

}  // namespace

std::optional<std::string> entrySecret(std::string_view text, const Registration& registration) {
  if (registration.format == SettingsFormat::kCodexToml) {
    return entrySecretTOML(text, registration.name);
  }
  // Read as the merge reads it: a byte order mark, comments and trailing commas allowed.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  const base::Result<JsoncDocument> read = readJsonc(text);
  if (!read) return std::nullopt;
  const nlohmann::json doc = base::readJsonDocument(read->plain, base::kNoRepairs).value;
  if (!doc.is_object()) return std::nullopt;
  const auto servers = doc.find(std::string(settingsKey(registration.format)));
  if (servers == doc.end() || !servers->is_object()) return std::nullopt;
  const auto entry = servers->find(registration.name);
  if (entry == servers->end()) return std::nullopt;
  return secretInJSON(*entry);
}

std::vector<std::string> backupsHolding(const std::string& target, const std::string& secret) {
  std::string escaped;
  base::appendJsonString(escaped, secret);
  escaped = escaped.substr(1, escaped.size() - 2);
  std::vector<std::string> holding;
  for (const base::Backup& backup : base::listBackups(target)) {
    base::Result<std::string> text = base::readWholeFile(backup.path);
    if (text &&
        (text->find(secret) != std::string::npos || text->find(escaped) != std::string::npos)) {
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
    words += " " + base::shellQuote(b);
  }
  return fmt::format(
      "the client secret of the entry that was there is still in these backups of ours (mode "
      "0600):\n{}delete them once you no longer need them: rm --{}\n",
      list, words);
}

}  // namespace registration

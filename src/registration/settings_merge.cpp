#include "registration/settings_merge.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <tsl/ordered_map.h>
#include <toml.hpp>

#include "base/text.h"

namespace registration {
namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// Comments are kept where the library can attach them to a value; tables keep their order.
using TomlValue = toml::basic_value<toml::preserve_comments, tsl::ordered_map, std::vector>;

// The members of the two entries whose values differ, for the refusal: "command, env".
std::string differences(const json& have, const json& want) {
  if (!have.is_object()) return "its value";
  std::vector<std::string> keys;
  for (const auto& [key, value] : have.items()) {
    if (!want.contains(key) || want.at(key) != value) keys.push_back(key);
  }
  for (const auto& [key, value] : want.items()) {
    if (!have.contains(key)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const std::string& key : keys) out += (out.empty() ? "" : ", ") + key;
  return out;
}

base::Error conflict(const Registration& r, const std::string& what) {
  return base::Error(fmt::format("it already has a server {} with other content (differs in: {}): "
                                 "run again with --force to "
                                 "replace it",
                                 base::quote(r.name), what),
                     base::ErrorKind::kNone, kEntryConflict);
}

// ---- JSON

base::Result<ordered_json> parseJSON(std::string_view text) {
  if (base::trimSpace(text).empty()) return ordered_json::object();
  ordered_json doc;
  try {
    doc = ordered_json::parse(text);
  } catch (const ordered_json::exception& e) {
    if (!ordered_json::parse(text, nullptr, false, true).is_discarded()) {
      return base::Error("it has comments, which would be lost when it is written anew");
    }
    return base::Error(
        fmt::format("it is not plain JSON (trailing commas cannot be kept either): {}", e.what()));
  }
  if (!doc.is_object()) return base::Error("its top level is not a JSON object");
  return doc;
}

// The file's own indentation, taken from its first indented line: two blanks for a new file.
struct Indent {
  char ch = ' ';
  int width = 2;
};

Indent indentOf(std::string_view text) {
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos;
       nl = text.find('\n', nl + 1)) {
    const std::size_t start = nl + 1;
    if (start >= text.size() || (text[start] != ' ' && text[start] != '\t')) continue;
    const char ch = text[start];
    std::size_t end = start;
    while (end < text.size() && text[end] == ch) ++end;
    if (end < text.size() && text[end] != '\n' && text[end] != '\r') {
      return {ch, static_cast<int>(std::min<std::size_t>(end - start, 8))};
    }
  }
  return {};
}

std::string dumpJSON(const ordered_json& doc, std::string_view original) {
  const Indent indent = indentOf(original);
  return doc.dump(indent.width, indent.ch, false, ordered_json::error_handler_t::replace) + "\n";
}

base::Result<ordered_json*> serversOf(ordered_json& doc, const Registration& r) {
  const std::string key(settingsKey(r.format));
  if (!doc.contains(key)) doc[key] = ordered_json::object();
  ordered_json& servers = doc[key];
  if (!servers.is_object()) {
    return base::Error(fmt::format("its {} is not an object", base::quote(key)));
  }
  return &servers;
}

ordered_json* findInput(ordered_json& inputs, const ordered_json& id) {
  for (ordered_json& input : inputs) {
    if (input.is_object() && input.contains("id") && input.at("id") == id) return &input;
  }
  return nullptr;
}

// VS Code's prompts: ours are added where missing; one of ours with other content is a conflict.
base::Status mergeInputs(ordered_json& doc, const Registration& r, bool force,
                         std::vector<std::string>& conflicts, bool& changed) {
  if (r.inputs.empty()) return base::okStatus();
  if (!doc.contains("inputs")) doc["inputs"] = ordered_json::array();
  ordered_json& inputs = doc["inputs"];
  if (!inputs.is_array()) return base::Error("its \"inputs\" is not an array");
  for (const ordered_json& want : r.inputs) {
    ordered_json* have = findInput(inputs, want.at("id"));
    if (have == nullptr) {
      inputs.push_back(want);
      changed = true;
    } else if (json(*have) != json(want)) {
      conflicts.push_back("input " + want.at("id").get<std::string>());
      if (force) *have = want;
      changed = true;
    }
  }
  return base::okStatus();
}

base::Result<Merged> addJSON(std::string_view text, const Registration& r, bool force) {
  base::Result<ordered_json> doc = parseJSON(text);
  if (!doc) return doc.error();
  // VS Code's prompts first, where a new file has them.
  std::vector<std::string> conflicts;
  bool inputsChanged = false;
  if (base::Status st = mergeInputs(*doc, r, force, conflicts, inputsChanged); !st) {
    return st.error();
  }
  base::Result<ordered_json*> servers = serversOf(*doc, r);
  if (!servers) return servers.error();

  Merged out;
  auto have = (*servers)->find(r.name);
  if (have == (*servers)->end()) {
    (**servers)[r.name] = r.server;
    out.change = Change::kAdded;
  } else if (json(*have) != json(r.server)) {
    conflicts.insert(conflicts.begin(), differences(json(*have), json(r.server)));
    *have = r.server;  // keeps its place among the others
    out.change = Change::kReplaced;
  }
  if (!conflicts.empty() && !force) {
    std::string what;
    for (const std::string& c : conflicts) what += (what.empty() ? "" : ", ") + c;
    return conflict(r, what);
  }
  if (out.change == Change::kUnchanged && inputsChanged) out.change = Change::kAdded;
  if (out.change != Change::kUnchanged) out.text = dumpJSON(*doc, text);
  return out;
}

base::Result<Merged> removeJSON(std::string_view text, const Registration& r) {
  base::Result<ordered_json> doc = parseJSON(text);
  if (!doc) return doc.error();
  const std::string key(settingsKey(r.format));
  if (!doc->contains(key) || !doc->at(key).is_object() || !doc->at(key).contains(r.name)) {
    return Merged{Change::kAbsent, "", false};
  }
  doc->at(key).erase(r.name);
  if (doc->contains("inputs") && doc->at("inputs").is_array()) {
    ordered_json& inputs = doc->at("inputs");
    const std::string rest = doc->dump();
    for (const ordered_json& ours : r.inputs) {
      const std::string id = ours.at("id").get<std::string>();
      if (rest.find("${input:" + id + "}") != std::string::npos) continue;
      ordered_json kept = ordered_json::array();
      for (ordered_json& input : inputs) {
        if (!(input.is_object() && input.contains("id") && input.at("id") == id)) {
          kept.push_back(std::move(input));
        }
      }
      inputs = std::move(kept);
    }
  }
  return Merged{Change::kRemoved, dumpJSON(*doc, text), false};
}

// ---- TOML

TomlValue toToml(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::string:
      return TomlValue(base::sanitizeUtf8(v.get<std::string>()));
    case ordered_json::value_t::boolean:
      return TomlValue(v.get<bool>());
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
      return TomlValue(v.get<std::int64_t>());
    case ordered_json::value_t::number_float:
      return TomlValue(v.get<double>());
    case ordered_json::value_t::array: {
      TomlValue::array_type out;
      for (const ordered_json& item : v) out.push_back(toToml(item));
      return TomlValue(out);
    }
    default:
      break;
  }
  TomlValue::table_type out;
  if (v.is_object()) {
    for (const auto& [key, item] : v.items()) out.emplace(key, toToml(item));
  }
  return TomlValue(out);
}

// The data of a TOML value, for comparing: comments, layout and key order do not count.
json toJSON(const TomlValue& v) {
  switch (v.type()) {
    case toml::value_t::boolean:
      return v.as_boolean();
    case toml::value_t::integer:
      return v.as_integer();
    case toml::value_t::floating:
      return v.as_floating();
    case toml::value_t::string:
      return v.as_string().str;
    case toml::value_t::array: {
      json out = json::array();
      for (const TomlValue& item : v.as_array()) out.push_back(toJSON(item));
      return out;
    }
    case toml::value_t::table: {
      json out = json::object();
      for (const auto& [key, item] : v.as_table()) out[key] = toJSON(item);
      return out;
    }
    default:
      break;
  }
  // Dates and times: their written form.
  std::ostringstream text;
  text << v;
  return text.str();
}

base::Result<TomlValue> parseTOML(std::string_view text, const std::string& source) {
  std::istringstream in{std::string(text)};
  try {
    return toml::parse<toml::preserve_comments, tsl::ordered_map, std::vector>(in, source);
  } catch (const std::exception& e) {
    return base::Error(
        fmt::format("it does not parse as TOML: {}", std::string(base::trimSpace(e.what()))));
  }
}

// The table of the servers, created when missing.
base::Result<TomlValue::table_type*> tomlServers(TomlValue& doc, bool create) {
  TomlValue::table_type& root = doc.as_table();
  auto it = root.find("mcp_servers");
  if (it == root.end()) {
    if (!create) return nullptr;
    it = root.emplace("mcp_servers", TomlValue(TomlValue::table_type{})).first;
  }
  if (!it->second.is_table()) return base::Error("its mcp_servers is not a table");
  return &it.value().as_table();
}

// The whole document in the library's layout, checked by reading it back.
base::Result<Merged> rewriteTOML(const TomlValue& doc, Change change, const std::string& source) {
  std::string text = toml::format(doc);
  base::Result<TomlValue> back = parseTOML(text, source);
  if (!back || toJSON(*back) != toJSON(doc)) {
    return base::Error("the TOML library could not write it back with the same content");
  }
  return Merged{change, std::move(text), true};
}

base::Result<Merged> addTOML(std::string_view text, const Registration& r, bool force,
                             const std::string& source) {
  base::Result<TomlValue> doc = parseTOML(text, source);
  if (!doc) return doc.error();
  if (!doc->is_table()) *doc = TomlValue(TomlValue::table_type{});
  base::Result<TomlValue::table_type*> servers = tomlServers(*doc, false);
  if (!servers) return servers.error();

  if (*servers != nullptr) {
    if (auto have = (*servers)->find(r.name); have != (*servers)->end()) {
      const json haveData = toJSON(have->second);
      if (haveData == json(r.server)) return Merged{Change::kUnchanged, "", false};
      if (!force) return conflict(r, differences(haveData, json(r.server)));
      TomlValue replacement = toToml(r.server);
      replacement.comments() = have->second.comments();
      have.value() = std::move(replacement);
      return rewriteTOML(*doc, Change::kReplaced, source);
    }
  }

  // A new table at the end leaves every byte before it as it was; when that does not read back
  // as the same document plus ours (an inline mcp_servers table, say), the library writes it all.
  std::string appended(text);
  if (!appended.empty()) appended += appended.back() == '\n' ? "\n" : "\n\n";
  appended += codexTable(r);
  json expected = toJSON(*doc);
  expected["mcp_servers"][r.name] = json(r.server);
  if (base::Result<TomlValue> back = parseTOML(appended, source);
      back && toJSON(*back) == expected) {
    return Merged{Change::kAdded, std::move(appended), false};
  }
  base::Result<TomlValue::table_type*> created = tomlServers(*doc, true);
  if (!created) return created.error();
  (*created)->emplace(r.name, toToml(r.server));
  return rewriteTOML(*doc, Change::kAdded, source);
}

base::Result<Merged> removeTOML(std::string_view text, const Registration& r,
                                const std::string& source) {
  base::Result<TomlValue> doc = parseTOML(text, source);
  if (!doc) return doc.error();
  if (!doc->is_table()) return Merged{Change::kAbsent, "", false};
  base::Result<TomlValue::table_type*> servers = tomlServers(*doc, false);
  if (!servers) return servers.error();
  if (*servers == nullptr || (*servers)->erase(r.name) == 0) {
    return Merged{Change::kAbsent, "", false};
  }
  return rewriteTOML(*doc, Change::kRemoved, source);
}

}  // namespace

std::string_view settingsKey(SettingsFormat format) {
  switch (format) {
    case SettingsFormat::kVSCode:
      return "servers";
    case SettingsFormat::kContextServers:
      return "context_servers";
    case SettingsFormat::kCodexToml:
      return "mcp_servers";
    case SettingsFormat::kMcpServers:
      break;
  }
  return "mcpServers";
}

std::string codexTable(const Registration& registration) {
  const TomlValue entry = toToml(registration.server);
  return toml::visit(toml::serializer<TomlValue>(80, std::numeric_limits<double>::max_digits10,
                                                 false, false, {"mcp_servers", registration.name}),
                     entry);
}

base::Result<Merged> addRegistration(std::string_view text, const Registration& registration,
                                     bool force, const std::string& source) {
  if (registration.format == SettingsFormat::kCodexToml) {
    return addTOML(text, registration, force, source);
  }
  return addJSON(text, registration, force);
}

base::Result<Merged> removeRegistration(std::string_view text, const Registration& registration,
                                        const std::string& source) {
  if (registration.format == SettingsFormat::kCodexToml) {
    return removeTOML(text, registration, source);
  }
  return removeJSON(text, registration);
}

}  // namespace registration

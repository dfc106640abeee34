/*
 * Renders a registration's JSON entry as a Goose YAML document by appending text line by line,
 * with each string from the entry quoted so that its characters cannot change the structure.
 */
#include "registration/goose_yaml.h"

#include <string_view>

#include <fmt/format.h>

#include "base/json_text.h"

namespace registration {
namespace {

// A double-quoted YAML scalar. JSON's escapes are YAML's too; DEL, which JSON leaves as it is,
// is not printable in YAML.
std::string yamlQuoted(std::string_view text) {
  std::string json;
  base::appendJsonString(json, text, base::JsonEscapes::kLibrary);
  std::string out;
  // Going byte by byte is sound in UTF-8, where 0x7F never occurs inside a multibyte character.
  for (const char c : json) out += c == '\x7f' ? std::string("\\x7F") : std::string(1, c);
  return out;
}

}  // namespace

std::string gooseDocument(const Registration& registration) {
  // The entry must hold "command", "args" and "env", with string values throughout: at() and get()
  // throw otherwise.
  const nlohmann::ordered_json& entry = registration.server;
  std::string out = fmt::format("extensions:\n  {}:\n    name: {}\n    type: stdio\n",
                                yamlQuoted(registration.name), yamlQuoted(registration.name));
  out +=
      fmt::format("    cmd: {}\n    args:\n", yamlQuoted(entry.at("command").get<std::string>()));
  for (const auto& arg : entry.at("args"))
    out += fmt::format("    - {}\n", yamlQuoted(arg.get<std::string>()));
  out += "    envs:";
  const nlohmann::ordered_json& env = entry.at("env");
  // A bare "envs:" would read as null in YAML; "{}" keeps it an empty mapping.
  if (env.empty()) out += " {}";
  out += "\n";
  for (const auto& [name, value] : env.items()) {
    // Quoted, a value such as 1 or true stays a string.
    out += fmt::format("      {}: {}\n", yamlQuoted(name), yamlQuoted(value.get<std::string>()));
  }
  return out + "    enabled: true\n    timeout: 300\n";
}

}  // namespace registration

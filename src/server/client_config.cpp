/*
 * Builds the text a user pastes into an MCP client, or runs in a shell, so that the client can
 * start this server. clientSnippet finds the client in a constant table, and the server's
 * environment is gathered from placeholders, real variables and extra NAME=VALUE words. The
 * client's shape then picks the output: JSON documents, a quoted command line around the same
 * JSON, or TOML. Errors are returned before any output is put together, so a caller gets a whole
 * snippet or a message.
 */
#include "server/client_config.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace server {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr const char* kClientID = "ZEL_CLIENT_ID";
constexpr const char* kClientSecret = "ZEL_CLIENT_SECRET";
constexpr const char* kProjectID = "ZEL_PROJECT_ID";

// How a client's file refers to a value it does not hold itself.
enum class Placeholder {
  kBraces,    // ${NAME}, expanded from the client's environment
  kEnvColon,  // ${env:NAME}
  kInput,     // ${input:ID}, asked once and kept in the editor's secret storage
  kFillIn,    // no expansion: a marker the user replaces by hand
};

// The layout of the output. It is separate from Placeholder because clients that share the
// kMcpServers layout still differ in how they refer to variables.
enum class Shape { kClaudeCode, kMcpServers, kVSCode, kZed, kCodex };

struct Client {
  const char* name;
  const char* description;
  Shape shape;
  Placeholder placeholder;
};

// The order here is the order in clientNames, in the printed list and in the unknown-client error.
// The array size must grow with the table; a size larger than the number of entries would leave
// null names at the end.
constexpr std::array<Client, 9> kClients = {{
    {"claude-code", "Claude Code: a `claude mcp add-json` command line", Shape::kClaudeCode,
     Placeholder::kBraces},
    {"claude-desktop", "Claude Desktop: claude_desktop_config.json", Shape::kMcpServers,
     Placeholder::kFillIn},
    {"cursor", "Cursor: ~/.cursor/mcp.json or .cursor/mcp.json", Shape::kMcpServers,
     Placeholder::kEnvColon},
    {"vscode", "VS Code: .vscode/mcp.json, the secret asked once", Shape::kVSCode,
     Placeholder::kInput},
    {"windsurf", "Windsurf: ~/.codeium/windsurf/mcp_config.json", Shape::kMcpServers,
     Placeholder::kEnvColon},
    {"gemini", "Gemini CLI: ~/.gemini/settings.json", Shape::kMcpServers, Placeholder::kBraces},
    {"codex", "Codex CLI: ~/.codex/config.toml", Shape::kCodex, Placeholder::kFillIn},
    {"zed", "Zed: settings.json", Shape::kZed, Placeholder::kFillIn},
    {"generic", "any client that reads an mcpServers JSON file", Shape::kMcpServers,
     Placeholder::kFillIn},
}};

// `description` serves twice: as the prompt text of a VS Code input and, in angle brackets, as the
// marker a user replaces by hand.
struct Mandatory {
  const char* name;
  const char* inputID;
  const char* description;
};

constexpr std::array<Mandatory, 3> kMandatory = {{
    {kClientID, "zel-client-id", "ZEL service principal client ID"},
    {kClientSecret, "zel-client-secret", "ZEL service principal client secret"},
    {kProjectID, "zel-project-id", "Ostrel Pellux project ID"},
}};

// For the client ID the four styles give ${ZEL_CLIENT_ID}, ${env:ZEL_CLIENT_ID},
// ${input:zel-client-id} and <ZEL service principal client ID>.
std::string placeholderFor(Placeholder style, const Mandatory& m) {
  switch (style) {
    case Placeholder::kBraces:
      // In a fmt pattern a doubled brace prints one brace, so the outer pairs are literal and the
      // inner {} takes the name.
      return fmt::format("${{{}}}", m.name);
    case Placeholder::kEnvColon:
      return fmt::format("${{env:{}}}", m.name);
    case Placeholder::kInput:
      return fmt::format("${{input:{}}}", m.inputID);
    case Placeholder::kFillIn:
      break;
  }
  return fmt::format("<{}>", m.description);
}

// Accepts ASCII letters, digits and underscores with no digit in front: "A_1" passes, "1A" and the
// empty name do not.
bool validName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

struct Variable {
  std::string name;
  std::string value;
  const Mandatory* prompted = nullptr;  // VS Code: the value is an input of this variable
};

// The server's environment in the snippet: the three mandatory variables first, then --env.
base::Result<std::vector<Variable>> variables(const Client& client, const SnippetOptions& o,
                                              const base::EnvLookup& env) {
  std::vector<Variable> vars;
  // Asking for the secret implies taking the two IDs from the environment. The reverse does not
  // hold: --with-env alone leaves a placeholder for the secret.
  const bool withEnv = o.withEnv || o.withSecret;
  for (const Mandatory& m : kMandatory) {
    const bool secret = std::string_view(m.name) == kClientSecret;
    if (secret ? o.withSecret : withEnv) {
      const std::string value = env(m.name).value_or("");
      // An unset or empty variable is an error here, so a snippet asked to hold real values does
      // not quietly end up with a blank one.
      if (value.empty()) return base::Error(fmt::format("{} is not set", m.name));
      vars.push_back({m.name, value});
    } else {
      vars.push_back({m.name, placeholderFor(client.placeholder, m),
                      client.placeholder == Placeholder::kInput ? &m : nullptr});
    }
  }
  for (const std::string& word : o.extraEnv) {
    // Splits at the first '=', so "A=B=C" sets A to "B=C", and "A=" sets an empty value. Without a
    // sign, `name` is the whole word and the check below rejects it.
    const std::size_t eq = word.find('=');
    const std::string name = word.substr(0, eq);
    if (eq == std::string::npos || !validName(name)) {
      return base::Error(fmt::format("invalid --env value {}: want NAME=VALUE", base::quote(word)));
    }
    if (name == kClientSecret) {
      return base::Error("--env cannot set ZEL_CLIENT_SECRET: use --with-secret");
    }
    Variable v{name, word.substr(eq + 1)};
    // A repeated name replaces the earlier entry in place, so the last value wins and names stay
    // unique. Replacing a mandatory variable also clears `prompted`, and VS Code then no longer
    // asks for it.
    auto same =
        std::find_if(vars.begin(), vars.end(), [&](const Variable& x) { return x.name == name; });
    if (same != vars.end()) {
      *same = std::move(v);
    } else {
      vars.push_back(std::move(v));
    }
  }
  return vars;
}

// The replace handler substitutes invalid UTF-8 instead of throwing, which matters because paths
// and variable values can hold arbitrary bytes. An indent of -1 gives a single line.
std::string dumpJSON(const ordered_json& doc, int indent) {
  return doc.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

// ordered_json keeps insertion order, so the mandatory variables stay in front in the output.
ordered_json envObject(const std::vector<Variable>& vars) {
  ordered_json env = ordered_json::object();
  for (const Variable& v : vars) env[v.name] = v.value;
  return env;
}

// The part the JSON shapes share. `typed` adds a "type" member, which the kClaudeCode and kVSCode
// layouts ask for.
ordered_json serverEntry(const SnippetOptions& o, const std::vector<Variable>& vars, bool typed) {
  ordered_json entry = ordered_json::object();
  if (typed) entry["type"] = "stdio";
  entry["command"] = o.command;
  entry["args"] = ordered_json::array({"stdio"});
  entry["env"] = envObject(vars);
  return entry;
}

// Writes the environment as a TOML inline table on one line, such as env = { A = "1", B = "2" }. A
// key made of letters, digits, '_' and '-' stays bare; others are quoted as strings.
std::string codexSnippet(const SnippetOptions& o, const std::vector<Variable>& vars) {
  auto key = [](std::string_view k) {
    const bool bare = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '-';
    });
    return bare ? std::string(k) : tomlString(k);
  };
  std::string env;
  for (const Variable& v : vars) {
    env += fmt::format("{}{} = {}", env.empty() ? "" : ", ", key(v.name), tomlString(v.value));
  }
  return fmt::format("[mcp_servers.{}]\ncommand = {}\nargs = [\"stdio\"]\nenv = {{ {} }}\n",
                     key(o.serverName), tomlString(o.command), env);
}

}  // namespace

// The list is built on the first call and kept until the program ends, so the returned reference
// stays valid.
const std::vector<std::string>& clientNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    out.reserve(std::size(kClients));
    for (const Client& c : kClients) out.emplace_back(c.name);
    return out;
  }();
  return names;
}

std::string clientList() {
  std::string out;
  for (const Client& c : kClients) out += fmt::format("{:<15} {}\n", c.name, c.description);
  return out;
}

// The environment is resolved before the shape is looked at, so a bad --env word or a missing
// variable fails alike for every client.
base::Result<std::string> clientSnippet(std::string_view client, const SnippetOptions& options,
                                        const base::EnvLookup& env) {
  const auto* it = std::find_if(kClients.begin(), kClients.end(),
                                [&](const Client& c) { return c.name == client; });
  if (it == kClients.end()) {
    std::string names;
    for (const Client& c : kClients)
      names += fmt::format("{}{}", names.empty() ? "" : ", ", c.name);
    return base::Error(fmt::format("unknown client {} (one of: {})", base::quote(client), names));
  }
  base::Result<std::vector<Variable>> vars = variables(*it, options, env);
  if (!vars) return vars.error();

  switch (it->shape) {
    case Shape::kClaudeCode: {
      // The JSON is written on one line and quoted as a whole, so the shell passes it on as a
      // single argument.
      const std::string json = dumpJSON(serverEntry(options, *vars, true), -1);
      return fmt::format("claude mcp add-json {} {} -s user\n", shellQuote(options.serverName),
                         shellQuote(json));
    }
    case Shape::kCodex:
      return codexSnippet(options, *vars);
    case Shape::kMcpServers: {
      ordered_json doc;
      doc["mcpServers"][options.serverName] = serverEntry(options, *vars, false);
      return dumpJSON(doc, 2) + "\n";
    }
    case Shape::kZed: {
      ordered_json entry = ordered_json::object();
      entry["source"] = "custom";
      // Merging after "source" has been set puts that member first, as new keys are appended.
      entry.update(serverEntry(options, *vars, false));
      ordered_json doc;
      doc["context_servers"][options.serverName] = std::move(entry);
      return dumpJSON(doc, 2) + "\n";
    }
    case Shape::kVSCode: {
      ordered_json doc = ordered_json::object();
      ordered_json inputs = ordered_json::array();
      for (const Variable& v : *vars) {
        // Values taken from the environment or from --env are already in the snippet and need no
        // input.
        if (v.prompted == nullptr) continue;
        ordered_json input = {{"type", "promptString"},
                              {"id", v.prompted->inputID},
                              {"description", v.prompted->description}};
        if (v.name == kClientSecret) input["password"] = true;
        inputs.push_back(std::move(input));
      }
      // With --with-secret nothing is left to ask, so the member is left out instead of written as
      // an empty array.
      if (!inputs.empty()) doc["inputs"] = std::move(inputs);
      doc["servers"][options.serverName] = serverEntry(options, *vars, true);
      return dumpJSON(doc, 2) + "\n";
    }
  }
  return base::Error("unreachable");
}

// Words made of harmless characters stay as they are; others, including the empty word, go into
// single quotes. A quote inside closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string shellQuote(std::string_view word) {
  const bool bare = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (bare) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Produces a TOML basic string. The text is first passed through sanitizeUtf8, then quotes,
// backslashes and control characters are escaped.
std::string tomlString(std::string_view text) {
  const std::string valid = base::sanitizeUtf8(text);
  std::string out = "\"";
  for (char c : valid) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace server

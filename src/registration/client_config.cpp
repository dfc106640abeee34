#include "registration/client_config.h"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

#include "base/text.h"
#include "registration/goose_yaml.h"
#include "registration/settings_merge.h"

namespace registration {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr const char* kClientID = "ZEL_CLIENT_ID";
constexpr const char* kClientSecret = "ZEL_CLIENT_SECRET";
constexpr const char* kProjectID = "ZEL_PROJECT_ID";
constexpr std::string_view kServerName = "ostrel-pellux";

// What an entry runs, command first: the one place that says how this server is started.
std::vector<std::string> launchWords(const SnippetOptions& o) { return {o.command, "stdio"}; }

// How a client's file refers to a value it does not hold itself.
enum class Placeholder {
  kBraces,    // ${NAME}, expanded from the client's environment
  kEnvColon,  // ${env:NAME}
  kEnvBrace,  // {env:NAME}
  kInput,     // ${input:ID}, asked once and kept in the editor's secret storage
  kForward,   // left out of the entry and named in env_vars: the client passes its own value on
  kFillIn,    // no expansion: a marker the user replaces by hand
};

// The client's own registration command, when it has one.
enum class OwnCommand {
  kNone,
  kClaudeAddJson,
  kGeminiAdd,
  kCodexAdd,
  kCodeAddMcp,
  kCopilotAdd,
  kQwenAdd,
  kOpenCodeAdd,
  kKiloAdd,
};

// How an entry names what it runs.
enum class Launch {
  kCommandArgs,  // "command": CMD, "args": [...], "env"
  kCommandList,  // "command": [CMD, ...], "environment" (OpenCode, Kilo)
};

// Where a client's user settings live, relative to a base directory.
enum class Base {
  kNone,
  kHome,
  kConfigHome,        // XDG_CONFIG_HOME, else ~/.config
  kCodexHome,         // CODEX_HOME, else ~/.codex
  kCopilotHome,       // COPILOT_HOME, else ~/.copilot
  kClineData,         // CLINE_DATA_DIR, else CLINE_DIR/data, else ~/.cline/data
  kClaudeConfigHome,  // CLAUDE_CONFIG_DIR, else HOME
};

// What a client has to do with a project's shared .mcp.json.
enum class McpJson {
  kNone,
  kReads,   // reads it, but --write writes the client's own form elsewhere
  kWrites,  // --file .mcp.json writes the one entry every reader of that file takes
};

// One client. A row names only what differs from these defaults.
struct Client {
  std::string_view name = "";   // as `config` takes it
  std::string_view title = "";  // as the texts name it
  OwnCommand own = OwnCommand::kNone;
  SettingsFormat format = SettingsFormat::kMcpServers;
  std::string_view type = "";  // the entry's "type", or "" for none
  Placeholder placeholder = Placeholder::kFillIn;
  Base base = Base::kNone;
  std::string_view userFile = "";     // under `base`
  std::string_view projectFile = "";  // a project's own file, for the list; may be ""
  McpJson mcpJson = McpJson::kNone;
  bool allTools = false;  // the entry names the tools it allows: "tools": ["*"]
  Launch launch = Launch::kCommandArgs;
  // A file the client rewrites itself, under `ownBase`: read by doctor, never written.
  Base ownBase = Base::kNone;
  std::string_view ownFile = "";
};

// Listed in the order `config` lists them.
constexpr Client kClients[] = {
    {.name = "claude-code",
     .title = "Claude Code",
     .own = OwnCommand::kClaudeAddJson,
     .type = "stdio",
     .placeholder = Placeholder::kBraces,
     .projectFile = ".mcp.json",
     .mcpJson = McpJson::kWrites,
     .ownBase = Base::kClaudeConfigHome,
     .ownFile = ".claude.json"},
    {.name = "claude-desktop",
     .title = "Claude Desktop",
     .base = Base::kConfigHome,
     .userFile = "Claude/claude_desktop_config.json"},
    {.name = "copilot",
     .title = "Copilot CLI",
     .own = OwnCommand::kCopilotAdd,
     .type = "local",
     .placeholder = Placeholder::kBraces,
     .base = Base::kCopilotHome,
     .userFile = "mcp-config.json",
     .projectFile = ".mcp.json",
     .mcpJson = McpJson::kWrites,
     .allTools = true},
    {.name = "cursor",
     .title = "Cursor",
     .placeholder = Placeholder::kEnvColon,
     .base = Base::kHome,
     .userFile = ".cursor/mcp.json",
     .projectFile = ".cursor/mcp.json"},
    {.name = "vscode",
     .title = "VS Code",
     .own = OwnCommand::kCodeAddMcp,
     .format = SettingsFormat::kVSCode,
     .type = "stdio",
     .placeholder = Placeholder::kInput,
     .base = Base::kConfigHome,
     .userFile = "Code/User/mcp.json",
     .projectFile = ".vscode/mcp.json",
     .mcpJson = McpJson::kReads},
    {.name = "windsurf",
     .title = "Windsurf",
     .placeholder = Placeholder::kEnvColon,
     .base = Base::kHome,
     .userFile = ".codeium/windsurf/mcp_config.json"},
    {.name = "gemini",
     .title = "Gemini CLI",
     .own = OwnCommand::kGeminiAdd,
     .placeholder = Placeholder::kBraces,
     .base = Base::kHome,
     .userFile = ".gemini/settings.json",
     .projectFile = ".gemini/settings.json"},
    {.name = "codex",
     .title = "Codex CLI",
     .own = OwnCommand::kCodexAdd,
     .format = SettingsFormat::kCodexToml,
     .placeholder = Placeholder::kForward,
     .base = Base::kCodexHome,
     .userFile = "config.toml",
     .projectFile = ".codex/config.toml"},
    {.name = "zed",
     .title = "Zed",
     .format = SettingsFormat::kContextServers,
     .base = Base::kConfigHome,
     .userFile = "zed/settings.json"},
    {.name = "cline",
     .title = "Cline",
     .base = Base::kClineData,
     .userFile = "settings/cline_mcp_settings.json"},
    {.name = "opencode",
     .title = "OpenCode",
     .own = OwnCommand::kOpenCodeAdd,
     .format = SettingsFormat::kMcp,
     .type = "local",
     .placeholder = Placeholder::kEnvBrace,
     .base = Base::kConfigHome,
     .userFile = "opencode/opencode.json",
     .projectFile = "opencode.json",
     .launch = Launch::kCommandList},
    {.name = "kilo",
     .title = "Kilo",
     .own = OwnCommand::kKiloAdd,
     .format = SettingsFormat::kMcp,
     .type = "local",
     .placeholder = Placeholder::kEnvBrace,
     .base = Base::kConfigHome,
     .userFile = "kilo/kilo.json",
     .projectFile = "kilo.json",
     .launch = Launch::kCommandList},
    {.name = "qwen",
     .title = "Qwen Code",
     .own = OwnCommand::kQwenAdd,
     .placeholder = Placeholder::kBraces,
     .base = Base::kHome,
     .userFile = ".qwen/settings.json",
     .projectFile = ".qwen/settings.json"},
    // Crush's, Junie's, Kiro's, Warp's and LM Studio's files and expansion are as their
    // documentation has them: their programs do not run from the registry here.
    {.name = "crush",
     .title = "Crush",
     .format = SettingsFormat::kMcp,
     .type = "stdio",
     .placeholder = Placeholder::kBraces,
     .base = Base::kConfigHome,
     .userFile = "crush/crush.json",
     .projectFile = "crush.json"},
    {.name = "continue",
     .title = "Continue",
     .base = Base::kHome,
     .userFile = ".continue/mcpServers/ostrel-pellux.json",
     .projectFile = ".continue/mcpServers/ostrel-pellux.json"},
    {.name = "junie",
     .title = "Junie",
     .base = Base::kHome,
     .userFile = ".junie/mcp/mcp.json",
     .projectFile = ".junie/mcp/mcp.json"},
    {.name = "kiro",
     .title = "Kiro",
     .placeholder = Placeholder::kBraces,
     .base = Base::kHome,
     .userFile = ".kiro/settings/mcp.json",
     .projectFile = ".kiro/settings/mcp.json"},
    {.name = "warp",
     .title = "Warp",
     .base = Base::kHome,
     .userFile = ".warp/.mcp.json",
     .projectFile = ".warp/.mcp.json"},
    {.name = "lmstudio",
     .title = "LM Studio",
     .base = Base::kHome,
     .userFile = ".lmstudio/mcp.json"},
    {.name = "goose",
     .title = "Goose",
     .format = SettingsFormat::kGooseYaml,
     .base = Base::kConfigHome,
     .userFile = "goose/config.yaml"},
    {.name = "generic",
     .title = "any other client that reads an mcpServers JSON file",
     .mcpJson = McpJson::kWrites},
};

// A project's .mcp.json is shared by the clients that read it: whichever of them writes it, the
// entry is the one they all take, so that a second write finds it already there.
constexpr Client kWorkspace = {.name = ".mcp.json",
                               .title = "a project's .mcp.json",
                               .type = "stdio",
                               .placeholder = Placeholder::kBraces};

// The table is checked as it is compiled: of two rows of one name only the first could be
// chosen, and a file without its base (or the reverse) would be a path nobody reads.
constexpr bool rowsAreSound() {
  for (std::size_t i = 0; i < std::size(kClients); ++i) {
    const Client& c = kClients[i];
    if (c.name.empty() || c.title.empty()) return false;
    if ((c.base == Base::kNone) != c.userFile.empty()) return false;
    if ((c.ownBase == Base::kNone) != c.ownFile.empty()) return false;
    for (std::size_t j = i + 1; j < std::size(kClients); ++j) {
      if (kClients[j].name == c.name) return false;
      if (!c.userFile.empty() && kClients[j].base == c.base && kClients[j].userFile == c.userFile) {
        return false;
      }
    }
  }
  return true;
}
static_assert(rowsAreSound(), "a client is named twice, has no title, or a file half set");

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

const char* ownCommandName(OwnCommand own) {
  switch (own) {
    case OwnCommand::kClaudeAddJson:
      return "claude mcp add-json";
    case OwnCommand::kGeminiAdd:
      return "gemini mcp add";
    case OwnCommand::kCodexAdd:
      return "codex mcp add";
    case OwnCommand::kCodeAddMcp:
      return "code --add-mcp";
    case OwnCommand::kCopilotAdd:
      return "copilot mcp add";
    case OwnCommand::kQwenAdd:
      return "qwen mcp add";
    case OwnCommand::kOpenCodeAdd:
      return "opencode mcp add";
    case OwnCommand::kKiloAdd:
      return "kilo mcp add";
    case OwnCommand::kNone:
      break;
  }
  return nullptr;
}

// A directory a client's files are under: where it is, and how the texts show it ("~/.codex"
// unless a variable moves it). `dir` is empty when HOME is needed but not absolute.
struct BaseDir {
  std::string dir;
  std::string shown;
};

BaseDir baseDir(Base b, const base::EnvLookup& env) {
  const auto absolute = [&](const char* name) -> std::string {
    std::string value = env(name).value_or("");
    return !value.empty() && value[0] == '/' ? value : "";
  };
  const std::string home = absolute("HOME");
  const auto moved = [&](const char* variable, std::string_view underHome) -> BaseDir {
    const std::string value = absolute(variable);
    if (!value.empty()) return {value, value};
    const std::string below = underHome.empty() ? "" : fmt::format("/{}", underHome);
    return {home.empty() ? "" : home + below, "~" + below};
  };
  switch (b) {
    case Base::kHome:
      return {home, "~"};
    case Base::kConfigHome:
      return moved("XDG_CONFIG_HOME", ".config");
    case Base::kCodexHome:
      return moved("CODEX_HOME", ".codex");
    case Base::kCopilotHome:
      return moved("COPILOT_HOME", ".copilot");
    case Base::kClaudeConfigHome:
      return moved("CLAUDE_CONFIG_DIR", "");
    case Base::kClineData: {
      if (const std::string data = absolute("CLINE_DATA_DIR"); !data.empty()) return {data, data};
      BaseDir cline = moved("CLINE_DIR", ".cline");
      if (!cline.dir.empty()) cline.dir += "/data";
      cline.shown += "/data";
      return cline;
    }
    case Base::kNone:
      break;
  }
  return {};
}

// The user file as the texts show it: "~/.gemini/settings.json", or where a variable moves it.
std::string userFileShown(const Client& c, const base::EnvLookup& env) {
  if (c.base == Base::kNone) return "";
  return fmt::format("{}/{}", baseDir(c.base, env).shown, c.userFile);
}

std::string describe(const Client& c, const base::EnvLookup& env) {
  std::string out(c.title);
  const char* own = ownCommandName(c.own);
  const std::string user = userFileShown(c, env);
  if (own != nullptr) out += fmt::format(": `{}`", own);
  if (!user.empty()) out += fmt::format("{} {}", own != nullptr ? ", or" : ":", user);
  if (user.empty()) {
    out += !c.projectFile.empty()
               ? fmt::format("; --write needs --file, such as a project's {}", c.projectFile)
               : std::string("; --write needs --file");
  } else if (!c.projectFile.empty()) {
    out += fmt::format("; --file {} for a project", c.projectFile);
  }
  return out;
}

// "a, b and c".
std::string joinWords(const std::vector<std::string>& words, std::string_view last) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? fmt::format(" {} ", last) : std::string(", ");
    out += words[i];
  }
  return out;
}

const Client* findClient(std::string_view name) {
  const auto* it = std::find_if(std::begin(kClients), std::end(kClients),
                                [&](const Client& c) { return c.name == name; });
  return it == std::end(kClients) ? nullptr : it;
}

base::Error unknownClient(std::string_view client) {
  std::string names;
  for (const Client& c : kClients) names += fmt::format("{}{}", names.empty() ? "" : ", ", c.name);
  return base::Error(fmt::format("unknown client {} (one of: {})", base::quote(client), names));
}

std::string placeholderFor(Placeholder style, const Mandatory& m) {
  switch (style) {
    case Placeholder::kBraces:
      return fmt::format("${{{}}}", m.name);
    case Placeholder::kEnvColon:
      return fmt::format("${{env:{}}}", m.name);
    case Placeholder::kEnvBrace:
      return fmt::format("{{env:{}}}", m.name);
    case Placeholder::kInput:
      return fmt::format("${{input:{}}}", m.inputID);
    case Placeholder::kForward:
    case Placeholder::kFillIn:
      break;
  }
  return fmt::format("<{}>", m.description);
}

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
  bool forwarded = false;               // Codex: named in env_vars, no value in the file
  bool fillIn = false;                  // a <...> marker
};

// The server's environment in the entry: the three mandatory variables first, then --env.
base::Result<std::vector<Variable>> variables(const Client& client, const SnippetOptions& o,
                                              const base::EnvLookup& env) {
  std::vector<Variable> vars;
  const bool withEnv = o.withEnv || o.withSecret;
  for (const Mandatory& m : kMandatory) {
    const bool secret = std::string_view(m.name) == kClientSecret;
    if (secret ? o.withSecret : withEnv) {
      const std::string value = env(m.name).value_or("");
      if (value.empty()) return base::Error(fmt::format("{} is not set", m.name));
      vars.push_back({m.name, value});
    } else {
      Variable v{m.name, placeholderFor(client.placeholder, m)};
      v.prompted = client.placeholder == Placeholder::kInput ? &m : nullptr;
      v.forwarded = client.placeholder == Placeholder::kForward;
      v.fillIn = client.placeholder == Placeholder::kFillIn;
      vars.push_back(std::move(v));
    }
  }
  for (const std::string& word : o.extraEnv) {
    const std::size_t eq = word.find('=');
    const std::string name = word.substr(0, eq);
    if (eq == std::string::npos || !validName(name)) {
      return base::Error(fmt::format("invalid --env value {}: want NAME=VALUE", base::quote(word)));
    }
    if (name == kClientSecret) {
      return base::Error("--env cannot set ZEL_CLIENT_SECRET: use --with-secret");
    }
    Variable v{name, word.substr(eq + 1)};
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

std::string dumpJSON(const ordered_json& doc, int indent) {
  return doc.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json serverEntry(const Client& c, const SnippetOptions& o,
                         const std::vector<Variable>& vars) {
  ordered_json entry = ordered_json::object();
  if (c.format == SettingsFormat::kContextServers) entry["source"] = "custom";
  if (!c.type.empty()) entry["type"] = c.type;
  const std::vector<std::string> words = launchWords(o);
  if (c.launch == Launch::kCommandList) {
    entry["command"] = words;
  } else {
    entry["command"] = words.front();
    entry["args"] = std::vector<std::string>(words.begin() + 1, words.end());
  }
  if (o.approveReadOnly) entry["default_tools_approval_mode"] = "writes";
  ordered_json env = ordered_json::object();
  ordered_json forwarded = ordered_json::array();
  for (const Variable& v : vars) {
    if (v.forwarded) {
      forwarded.push_back(v.name);
    } else {
      env[v.name] = v.value;
    }
  }
  // In the order the TOML library writes a table: plain values before tables.
  const bool forwarding = !forwarded.empty();
  if (forwarding) entry["env_vars"] = std::move(forwarded);
  if (!env.empty() || !forwarding) {
    entry[c.launch == Launch::kCommandList ? "environment" : "env"] = std::move(env);
  }
  if (c.allTools) entry["tools"] = ordered_json::array({"*"});
  return entry;
}

ordered_json vscodeInputs(const std::vector<Variable>& vars) {
  ordered_json inputs = ordered_json::array();
  for (const Variable& v : vars) {
    if (v.prompted == nullptr) continue;
    ordered_json input = {{"type", "promptString"},
                          {"id", v.prompted->inputID},
                          {"description", v.prompted->description}};
    if (v.name == kClientSecret) input["password"] = true;
    inputs.push_back(std::move(input));
  }
  return inputs;
}

Registration registrationOf(const Client& c, const SnippetOptions& o,
                            const std::vector<Variable>& vars) {
  Registration r;
  r.format = c.format;
  r.name = o.serverName;
  r.server = serverEntry(c, o, vars);
  r.inputs = vscodeInputs(vars);
  r.fillIn = std::any_of(vars.begin(), vars.end(), [](const Variable& v) { return v.fillIn; });
  return r;
}

// The whole document a file of this client would hold with only our entry.
ordered_json documentOf(const Registration& r) {
  ordered_json doc = ordered_json::object();
  if (!r.inputs.empty()) doc["inputs"] = r.inputs;
  doc[std::string(settingsKey(r.format))][r.name] = r.server;
  return doc;
}

// The words that start the server, quoted for the shell.
std::string launchLine(const SnippetOptions& o) {
  std::string line;
  for (const std::string& word : launchWords(o)) {
    line += (line.empty() ? "" : " ") + base::shellQuote(word);
  }
  return line;
}

// The entry's variables as options of a client's command: " -e 'NAME=VALUE'" each.
std::string envOptions(const Registration& r, std::string_view option) {
  const char* key = r.server.contains("environment") ? "environment" : "env";
  std::string out;
  for (const auto& [name, value] : r.server.at(key).items()) {
    out += fmt::format(" {} {}", option,
                       base::shellQuote(fmt::format("{}={}", name, value.get<std::string>())));
  }
  return out;
}

// The client's own command line for the entry, or "" where it cannot express it.
std::string ownCommandLine(const Client& c, const Registration& r, const SnippetOptions& o) {
  const std::string name = base::shellQuote(r.name);
  switch (c.own) {
    case OwnCommand::kClaudeAddJson:
      return fmt::format("claude mcp add-json {} {} -s user", name,
                         base::shellQuote(dumpJSON(r.server, -1)));
    case OwnCommand::kGeminiAdd:
    case OwnCommand::kQwenAdd:
      // Its -e takes every word after it up to the next option: the variables go last.
      return fmt::format("{} -s user {} {}{}", ownCommandName(c.own), name, launchLine(o),
                         envOptions(r, "-e"));
    case OwnCommand::kCodexAdd:
      // It stores values only: variables forwarded from Codex's environment, and the approval
      // mode, need the table.
      if (r.server.contains("env_vars") || o.approveReadOnly) return "";
      [[fallthrough]];
    case OwnCommand::kCopilotAdd:
    case OwnCommand::kOpenCodeAdd:
    case OwnCommand::kKiloAdd:
      return fmt::format("{} {}{} -- {}", ownCommandName(c.own), name, envOptions(r, "--env"),
                         launchLine(o));
    case OwnCommand::kCodeAddMcp: {
      ordered_json def = {{"name", r.name}};
      def.update(r.server);
      if (!r.inputs.empty()) def["inputs"] = r.inputs;
      return "code --add-mcp " + base::shellQuote(dumpJSON(def, -1));
    }
    case OwnCommand::kNone:
      break;
  }
  return "";
}

// The --write line that merges the same entry.
std::string writeLine(const Client& c, const SnippetOptions& o) {
  std::string line = fmt::format("{} config {} --write", base::shellQuote(o.command), c.name);
  if (o.withSecret) {
    line += " --with-secret";
  } else if (o.withEnv) {
    line += " --with-env";
  }
  for (const std::string& word : o.extraEnv) line += " --env " + base::shellQuote(word);
  if (o.serverName != kServerName) line += " --name " + base::shellQuote(o.serverName);
  if (o.approveReadOnly) line += " --approve-read-only";
  return line;
}

// Goose: its own steps, the --write line for a file that does not exist yet, and the entry.
std::string gooseSnippet(const Client& c, const Registration& r, const SnippetOptions& o,
                         const base::EnvLookup& env) {
  const std::string user = userFileShown(c, env);
  return fmt::format(
      "# Goose's own steps: `goose configure`, \"Add Extension\", \"Command-line Extension\", "
      "the name {}, the command `{}`, and the variables below\n"
      "# or, while {} does not exist yet, let it be written:\n{}\n"
      "# or add the entry there by hand, under \"extensions:\":\n{}",
      r.name, launchLine(o), user, writeLine(c, o), gooseDocument(r));
}

}  // namespace

const std::vector<std::string>& clientNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    out.reserve(std::size(kClients));
    for (const Client& c : kClients) out.emplace_back(c.name);
    return out;
  }();
  return names;
}

std::vector<ClientSummary> clientSummaries() {
  std::vector<ClientSummary> out;
  const base::EnvLookup none = base::mapEnv({});
  for (const Client& c : kClients) {
    const char* own = ownCommandName(c.own);
    out.push_back({std::string(c.name), own != nullptr ? own : "", userFileShown(c, none),
                   std::string(c.projectFile)});
  }
  return out;
}

std::string clientList(const base::EnvLookup& env) {
  std::string out;
  for (const Client& c : kClients) out += fmt::format("{:<15} {}\n", c.name, describe(c, env));
  std::vector<std::string> readers, writers;
  for (const Client& c : kClients) {
    if (c.mcpJson == McpJson::kNone) continue;
    if (c.base != Base::kNone || c.own != OwnCommand::kNone) readers.emplace_back(c.title);
    if (c.mcpJson == McpJson::kWrites) writers.emplace_back(c.name);
  }
  out += fmt::format("{:<15} read by {}: --write --file .mcp.json with {}\n", kWorkspace.name,
                     joinWords(readers, "and"), joinWords(writers, "or"));
  return out;
}

std::string ownCommandClients() {
  std::vector<std::string> names;
  for (const Client& c : kClients) {
    if (c.own != OwnCommand::kNone) names.emplace_back(c.name);
  }
  return joinWords(names, "and");
}

std::string projectFiles() {
  std::vector<std::string> files;
  std::vector<std::string> shared;
  for (const Client& c : kClients) {
    if (c.mcpJson == McpJson::kWrites) shared.emplace_back(c.name);
  }
  files.push_back(fmt::format("{} ({})", kWorkspace.name, joinWords(shared, "or")));
  for (const Client& c : kClients) {
    if (c.projectFile.empty() || c.projectFile == kWorkspace.name) continue;
    files.emplace_back(c.projectFile);
  }
  return joinWords(files, "or");
}

bool isWorkspaceFile(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == kWorkspace.name;
}

base::Result<Registration> clientRegistration(std::string_view client,
                                              const SnippetOptions& options,
                                              const base::EnvLookup& env, std::string_view file) {
  const Client* c = findClient(client);
  if (c == nullptr) return unknownClient(client);
  if (options.serverName.empty()) return base::Error("--name needs a name for the entry");
  if (options.approveReadOnly && c->format != SettingsFormat::kCodexToml) {
    return base::Error(fmt::format(
        "--approve-read-only is for codex only: {} has no approval mode for a server", c->name));
  }
  if (c->mcpJson == McpJson::kWrites && isWorkspaceFile(file)) c = &kWorkspace;
  base::Result<std::vector<Variable>> vars = variables(*c, options, env);
  if (!vars) return vars.error();
  return registrationOf(*c, options, *vars);
}

base::Result<std::string> clientSnippet(std::string_view client, const SnippetOptions& options,
                                        const base::EnvLookup& env) {
  const Client* c = findClient(client);
  if (c == nullptr) return unknownClient(client);
  base::Result<Registration> r = clientRegistration(client, options, env);
  if (!r) return r.error();

  if (r->format == SettingsFormat::kGooseYaml) return gooseSnippet(*c, *r, options, env);
  const std::string document =
      r->format == SettingsFormat::kCodexToml ? codexTable(*r) : dumpJSON(documentOf(*r), 2) + "\n";
  if (c->own == OwnCommand::kNone) return document;
  const std::string own = ownCommandLine(*c, *r, options);
  // Its user settings are a file it rewrites itself: its command is the one way in.
  if (c->base == Base::kNone) return own + "\n";

  std::string out;
  const std::string user = userFileShown(*c, env);
  if (own.empty()) {
    out +=
        fmt::format("# Merge the entry into {} (`{}` cannot {}):\n", user, ownCommandName(c->own),
                    options.approveReadOnly ? "set the approval mode" : "forward variables");
  } else {
    out += fmt::format("# {}'s own command:\n{}\n# or merge the entry into {}:\n", c->title, own,
                       user);
  }
  out += writeLine(*c, options) + "\n";
  out += fmt::format("# or add it there by hand:\n{}", document);
  return out;
}

base::Result<std::string> userSettingsPath(std::string_view client, const base::EnvLookup& env) {
  const Client* c = findClient(client);
  if (c == nullptr) return unknownClient(client);
  if (c->base == Base::kNone) {
    if (c->own != OwnCommand::kNone) {
      return base::Error(fmt::format(
          "{} keeps its user settings in a file it rewrites itself: register with the `{}` line "
          "that `config {}` prints, or name a project's {} with --file",
          c->name, ownCommandName(c->own), c->name, c->projectFile));
    }
    return base::Error(
        fmt::format("{} has no settings file of its own: name it with --file", c->name));
  }
  const std::string dir = baseDir(c->base, env).dir;
  if (dir.empty()) {
    const std::string set = env("HOME").value_or("");
    if (!set.empty()) {
      return base::Error(fmt::format(
          "HOME is a relative path ({}): set it to an absolute one, or name the settings file "
          "with --file",
          set));
    }
    return base::Error("HOME is not set: name the settings file with --file");
  }
  return fmt::format("{}/{}", dir, c->userFile);
}

std::vector<ClientFile> clientFiles(const base::EnvLookup& env) {
  std::vector<ClientFile> files;
  const auto add = [&](const Client& c, std::string path, bool project) {
    const bool seen = std::any_of(files.begin(), files.end(),
                                  [&](const ClientFile& f) { return f.path == path; });
    if (!seen) files.push_back({std::string(c.name), std::move(path), project, c.format});
  };
  // Goose's YAML is not read: its entry is printed, never merged.
  const auto readable = [](const Client& c) { return c.format != SettingsFormat::kGooseYaml; };
  for (const Client& c : kClients) {
    if (c.base == Base::kNone || !readable(c)) continue;
    if (base::Result<std::string> path = userSettingsPath(c.name, env)) add(c, *path, false);
  }
  for (const Client& c : kClients) {
    if (c.ownBase == Base::kNone) continue;
    const std::string dir = baseDir(c.ownBase, env).dir;
    if (dir.empty()) continue;
    add(c, fmt::format("{}/{}", dir, c.ownFile), false);
    files.back().clientOwned = true;
  }
  for (const Client& c : kClients) {
    if (!c.projectFile.empty() && readable(c)) add(c, std::string(c.projectFile), true);
  }
  return files;
}

}  // namespace registration

// What each MCP client needs to start this server, in that client's own format: the forms printed
// by `config CLIENT`, and the entry that `config CLIENT --write` merges into its settings file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/error.h"

namespace registration {

// The client names accepted on the command line, in the order they are listed.
const std::vector<std::string>& clientNames();

struct SnippetOptions {
  std::string command;  // absolute path of the server binary
  std::string serverName = "ostrel-pellux";
  bool withEnv = false;               // client ID and project ID from the environment
  bool withSecret = false;            // the secret from the environment too
  std::vector<std::string> extraEnv;  // "NAME=VALUE" words of --env, in order
  // Codex: the tools, all read-only, run without asking (default_tools_approval_mode "writes").
  bool approveReadOnly = false;
};

// The clients with a registration command of their own: "claude-code, copilot, ...".
std::string ownCommandClients();

// The project files the clients read: ".mcp.json (claude-code, copilot, generic), ...".
std::string projectFiles();

// What the texts say of a client: its name, its own registration command ("" for none), its user
// file as shown without variables ("~/.gemini/settings.json", "" for none) and a project's file.
struct ClientSummary {
  std::string name;
  std::string ownCommand;
  std::string userFile;
  std::string projectFile;
};
std::vector<ClientSummary> clientSummaries();

// One line per client: its name, its own registration command and where its settings live (as
// the variables of `env` place them).
std::string clientList(const base::EnvLookup& env);

// What `config CLIENT` prints, or a failure ("unknown client ...", a bad --env word, a variable
// that --with-env needs but the environment lacks). Where the client has a registration command
// of its own, that command comes first, then the --write line and the entry for editing by hand,
// each after a "# " line; other clients get one JSON document. Ends in a line break.
base::Result<std::string> clientSnippet(std::string_view client, const SnippetOptions& options,
                                        const base::EnvLookup& env);

// The layout of a client's settings file.
enum class SettingsFormat {
  kMcpServers,      // JSON {"mcpServers": {NAME: entry}}
  kVSCode,          // JSON {"inputs": [...], "servers": {NAME: entry}}
  kContextServers,  // JSON {"context_servers": {NAME: entry}} (Zed)
  kCodexToml,       // TOML [mcp_servers.NAME]
  kMcp,             // JSON {"mcp": {NAME: entry}} (OpenCode, Kilo, Crush)
  kGooseYaml,       // YAML extensions: {NAME: entry}, never written (Goose)
};

// What a settings file gets for one client. (The check cannot see that the JSON values move
// without throwing.)
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Registration {
  SettingsFormat format = SettingsFormat::kMcpServers;
  std::string name;               // the key of the entry
  nlohmann::ordered_json server;  // the entry (for TOML: its data, converted when written)
  nlohmann::ordered_json inputs;  // VS Code: the prompts the entry refers to; else empty
  bool fillIn = false;            // the entry holds <...> markers to replace by hand
};

// The entry for `client`; `file` is the settings file it goes into, when named. A project's
// .mcp.json is read by several clients: those that write it give it the one entry they all take.
base::Result<Registration> clientRegistration(std::string_view client,
                                              const SnippetOptions& options,
                                              const base::EnvLookup& env,
                                              std::string_view file = "");

// Whether `path` names a project's shared .mcp.json.
bool isWorkspaceFile(std::string_view path);

// The client's settings file for this user (HOME, XDG_CONFIG_HOME, CODEX_HOME, COPILOT_HOME), or a
// failure that says how to name one with --file, for clients without one.
base::Result<std::string> userSettingsPath(std::string_view client, const base::EnvLookup& env);

// A settings file that a client reads.
struct ClientFile {
  std::string client;  // the client whose `config CLIENT --write` writes it
  std::string path;    // a user's file, absolute; a project's, relative to the project
  bool project = false;
  SettingsFormat format = SettingsFormat::kMcpServers;
  // A file the client rewrites itself (Claude Code's ~/.claude.json): only read, never written;
  // besides its own "mcpServers" it keeps servers per project, under "projects" by absolute path.
  bool clientOwned = false;
};

// The user files of the clients that have one (those the environment can place), then the files
// a project may hold; each path once, with the first client that writes it.
std::vector<ClientFile> clientFiles(const base::EnvLookup& env);

}  // namespace registration

#include "registration/client_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "cli/cli.h"
#include "registration/shell_tools.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {

using json = nlohmann::json;
using testtools::havePythonToml;
using testtools::havePythonYaml;
using testtools::shellWords;
using testtools::tomlToJSON;
using testtools::yamlToJSON;
using Env = std::map<std::string, std::string, std::less<>>;

const Env kEnv = {{"ZEL_CLIENT_ID", "id-from-env"},
                  {"ZEL_CLIENT_SECRET", "secret-from-env"},
                  {"ZEL_PROJECT_ID", "project-from-env"}};

// A printed form with options: each "# ..." line starts one, the text up to the next is its body.
struct Option {
  std::string header, body;
};
std::vector<Option> optionsOf(const std::string& text) {
  std::vector<Option> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# ", 0) == 0) {
      out.push_back({line, ""});
    } else if (!out.empty()) {
      out.back().body += line + "\n";
    }
  }
  return out;
}

// The entry a client's own command line would register: {command, args, env}.
json entryOfCommand(const std::string& client, const std::string& line) {
  const std::vector<std::string> words = shellWords(line);
  json entry = {{"args", json::array()}, {"env", json::object()}};
  const auto setEnv = [&](const std::string& word) {
    const std::size_t eq = word.find('=');
    entry["env"][word.substr(0, eq)] = word.substr(eq + 1);
  };
  if (client == "gemini" || client == "qwen") {
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 6),
              (std::vector<std::string>{client, "mcp", "add", "-s", "user", "ostrel-pellux"}));
    entry["command"] = words.at(6);
    std::size_t i = 7;
    for (; i < words.size() && words[i] != "-e"; ++i) entry["args"].push_back(words[i]);
    for (; i + 1 < words.size(); i += 2) {
      EXPECT_EQ(words[i], "-e");
      setEnv(words[i + 1]);
    }
  } else if (client == "codex" || client == "copilot" || client == "opencode" || client == "kilo") {
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 4),
              (std::vector<std::string>{client, "mcp", "add", "ostrel-pellux"}));
    std::size_t i = 4;
    for (; i + 1 < words.size() && words[i] == "--env"; i += 2) setEnv(words[i + 1]);
    EXPECT_EQ(words.at(i), "--");
    entry["command"] = words.at(i + 1);
    for (i += 2; i < words.size(); ++i) entry["args"].push_back(words[i]);
  } else if (client == "vscode") {
    EXPECT_EQ(words.size(), 3u);
    EXPECT_EQ(words.at(0), "code");
    EXPECT_EQ(words.at(1), "--add-mcp");
    entry = json::parse(words.at(2));
    EXPECT_EQ(entry.at("name"), "ostrel-pellux");
    entry.erase("name");
  }
  return entry;
}

// The server's entry of a printed form, read back in the client's format: {command, args, env,
// ...}; `whole` gets the whole document. Where the client has a command of its own, that command
// comes first and must register the same entry (plus VS Code's inputs).
json entryOf(const std::string& client, const std::string& snippet, json* whole = nullptr) {
  json doc;
  if (client == "claude-code") {
    const std::vector<std::string> words = shellWords(snippet);
    EXPECT_EQ(words.size(), 7u) << snippet;
    if (words.size() != 7) return json();
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 3),
              (std::vector<std::string>{"claude", "mcp", "add-json"}));
    EXPECT_EQ(words[3], "ostrel-pellux");
    EXPECT_EQ(words[5], "-s");
    EXPECT_EQ(words[6], "user");
    doc = json::parse(words[4]);
    EXPECT_EQ(doc.at("type"), "stdio");
    if (whole) *whole = doc;
    return doc;
  }
  std::string document = snippet;
  std::string own;
  const bool printsOptions = client == "gemini" || client == "vscode" || client == "codex" ||
                             client == "copilot" || client == "qwen" || client == "opencode" ||
                             client == "kilo" || client == "goose";
  if (printsOptions) {
    const std::vector<Option> options = optionsOf(snippet);
    EXPECT_GE(options.size(), 2u) << snippet;
    if (options.size() < 2) return json();
    document = options.back().body;
    EXPECT_EQ(options.back().header,
              client == "goose" ? "# or add the entry there by hand, under \"extensions:\":"
                                : "# or add it there by hand:");
    if (options.size() == 3 && client != "goose") {
      EXPECT_NE(options[0].header.find("own command:"), std::string::npos);
      own = options[0].body;
    }
    // The --write line names this client and writes nothing when printed.
    EXPECT_NE(options[options.size() - 2].body.find(" config " + client + " --write"),
              std::string::npos);
  }
  if (client == "codex") {
    doc = tomlToJSON(document);
    if (whole) *whole = doc;
    const json entry = doc.at("mcp_servers").at("ostrel-pellux");
    if (!own.empty()) {
      EXPECT_EQ(entryOfCommand(client, own), entry) << own;
    }
    return entry;
  }
  if (client == "goose") {
    doc = yamlToJSON(document);
    if (whole) *whole = doc;
    const json ext = doc.at("extensions").at("ostrel-pellux");
    EXPECT_EQ(ext.at("name"), "ostrel-pellux");
    EXPECT_EQ(ext.at("type"), "stdio");
    EXPECT_EQ(ext.at("enabled"), true);
    return {{"command", ext.at("cmd")}, {"args", ext.at("args")}, {"env", ext.at("envs")}};
  }
  doc = json::parse(document);  // throws (and fails the test) on anything but one JSON document
  if (whole) *whole = doc;
  if (client == "vscode") {
    json entry = doc.at("servers").at("ostrel-pellux");
    EXPECT_EQ(entry.at("type"), "stdio");
    json registered = entry;
    if (doc.contains("inputs")) registered["inputs"] = doc.at("inputs");
    EXPECT_EQ(entryOfCommand(client, own), registered) << own;
    return entry;
  }
  if (client == "zed") return doc.at("context_servers").at("ostrel-pellux");
  if (client == "crush") {
    const json entry = doc.at("mcp").at("ostrel-pellux");
    EXPECT_EQ(entry.at("type"), "stdio");
    return entry;
  }
  if (client == "opencode" || client == "kilo") {
    // {"type": "local", "command": [CMD, ARGS...], "environment": {...}}
    const json local = doc.at("mcp").at("ostrel-pellux");
    EXPECT_EQ(local.at("type"), "local");
    const json words = local.at("command");
    json entry = {{"command", words.at(0)},
                  {"args", json(std::vector<json>(words.begin() + 1, words.end()))},
                  {"env", local.at("environment")}};
    EXPECT_EQ(entryOfCommand(client, own), entry) << own;
    return entry;
  }
  const json entry = doc.at("mcpServers").at("ostrel-pellux");
  if (client == "gemini" || client == "qwen") {
    EXPECT_EQ(entryOfCommand(client, own), entry) << own;
  }
  if (client == "copilot") {
    // What `copilot mcp add` stores by default.
    EXPECT_EQ(entry.at("type"), "local");
    EXPECT_EQ(entry.at("tools"), json::array({"*"}));
    json added = entry;
    added.erase("type");
    added.erase("tools");
    EXPECT_EQ(entryOfCommand(client, own), added) << own;
  }
  return entry;
}

TEST(ClientConfigTest, EverySnippetParsesAndStartsTheServer) {
  const struct {
    std::string client;
    // The placeholders in the client's own syntax; empty where Codex forwards the variable.
    std::string id, secret, project;
  } cases[] = {
      {"claude-code", "${ZEL_CLIENT_ID}", "${ZEL_CLIENT_SECRET}", "${ZEL_PROJECT_ID}"},
      {"claude-desktop", "<ZEL service principal client ID>",
       "<ZEL service principal client secret>", "<Ostrel Pellux project ID>"},
      {"copilot", "${ZEL_CLIENT_ID}", "${ZEL_CLIENT_SECRET}", "${ZEL_PROJECT_ID}"},
      {"cursor", "${env:ZEL_CLIENT_ID}", "${env:ZEL_CLIENT_SECRET}", "${env:ZEL_PROJECT_ID}"},
      {"vscode", "${input:zel-client-id}", "${input:zel-client-secret}", "${input:zel-project-id}"},
      {"windsurf", "${env:ZEL_CLIENT_ID}", "${env:ZEL_CLIENT_SECRET}", "${env:ZEL_PROJECT_ID}"},
      {"gemini", "${ZEL_CLIENT_ID}", "${ZEL_CLIENT_SECRET}", "${ZEL_PROJECT_ID}"},
      {"codex", "", "", ""},
      {"zed", "<ZEL service principal client ID>", "<ZEL service principal client secret>",
       "<Ostrel Pellux project ID>"},
      {"cline", "<ZEL service principal client ID>", "<ZEL service principal client secret>",
       "<Ostrel Pellux project ID>"},
      {"opencode", "{env:ZEL_CLIENT_ID}", "{env:ZEL_CLIENT_SECRET}", "{env:ZEL_PROJECT_ID}"},
      {"kilo", "{env:ZEL_CLIENT_ID}", "{env:ZEL_CLIENT_SECRET}", "{env:ZEL_PROJECT_ID}"},
      {"qwen", "${ZEL_CLIENT_ID}", "${ZEL_CLIENT_SECRET}", "${ZEL_PROJECT_ID}"},
      {"crush", "${ZEL_CLIENT_ID}", "${ZEL_CLIENT_SECRET}", "${ZEL_PROJECT_ID}"},
      {"continue", "<ZEL service principal client ID>", "<ZEL service principal client secret>",
       "<Ostrel Pellux project ID>"},
      {"junie", "<ZEL service principal client ID>", "<ZEL service principal client secret>",
       "<Ostrel Pellux project ID>"},
      {"kiro", "${ZEL_CLIENT_ID}", "${ZEL_CLIENT_SECRET}", "${ZEL_PROJECT_ID}"},
      {"warp", "<ZEL service principal client ID>", "<ZEL service principal client secret>",
       "<Ostrel Pellux project ID>"},
      {"lmstudio", "<ZEL service principal client ID>", "<ZEL service principal client secret>",
       "<Ostrel Pellux project ID>"},
      {"goose", "<ZEL service principal client ID>", "<ZEL service principal client secret>",
       "<Ostrel Pellux project ID>"},
      {"generic", "<ZEL service principal client ID>", "<ZEL service principal client secret>",
       "<Ostrel Pellux project ID>"},
  };
  ASSERT_EQ(registration::clientNames().size(), std::size(cases));
  // A path and a value that need quoting in every format.
  registration::SnippetOptions options;
  options.command = "/opt/it's \"odd\"/bin\\ostrel-pellux-mcp-server";
  options.extraEnv = {"ZEL_AUTH_URL=https://auth.example:8443", "HTTPS_PROXY=http://p:3128",
                      "NOTE=tab\there 'q' \"dq\" $HOME ${HOME} \\ ü"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    if (c.client == "codex" && !havePythonToml()) {
      ADD_FAILURE() << "python3 with tomllib (Python 3.11) is needed to read the TOML snippet";
      continue;
    }
    if (c.client == "goose" && !havePythonYaml()) {
      ADD_FAILURE() << "python3 with PyYAML is needed to read the YAML snippet";
      continue;
    }
    base::Result<std::string> snippet =
        registration::clientSnippet(c.client, options, base::mapEnv({}));
    ASSERT_TRUE(snippet.ok()) << snippet.error().message();
    const json entry = entryOf(c.client, *snippet);
    EXPECT_EQ(entry.at("command"), options.command);
    EXPECT_EQ(entry.at("args"), json::array({"stdio"}));
    json expectedEnv = {{"ZEL_AUTH_URL", "https://auth.example:8443"},
                        {"HTTPS_PROXY", "http://p:3128"},
                        {"NOTE", "tab\there 'q' \"dq\" $HOME ${HOME} \\ ü"}};
    if (c.id.empty()) {
      EXPECT_EQ(entry.at("env_vars"),
                json::array({"ZEL_CLIENT_ID", "ZEL_CLIENT_SECRET", "ZEL_PROJECT_ID"}));
    } else {
      expectedEnv.update(json{
          {"ZEL_CLIENT_ID", c.id}, {"ZEL_CLIENT_SECRET", c.secret}, {"ZEL_PROJECT_ID", c.project}});
      EXPECT_FALSE(entry.contains("env_vars"));
    }
    EXPECT_EQ(entry.at("env"), expectedEnv);
  }
}

// Codex's own command stores values only: it comes first once no variable is forwarded.
TEST(ClientConfigTest, CodexForwardsWhatItDoesNotHold) {
  if (!havePythonToml()) GTEST_SKIP() << "python3 with tomllib (Python 3.11) is needed";
  const struct {
    bool withEnv, withSecret;
    json env, forwarded;
    bool ownCommand;
  } cases[] = {
      {false, false, nullptr, {"ZEL_CLIENT_ID", "ZEL_CLIENT_SECRET", "ZEL_PROJECT_ID"}, false},
      {true,
       false,
       {{"ZEL_CLIENT_ID", "id-from-env"}, {"ZEL_PROJECT_ID", "project-from-env"}},
       {"ZEL_CLIENT_SECRET"},
       false},
      {false,
       true,
       {{"ZEL_CLIENT_ID", "id-from-env"},
        {"ZEL_CLIENT_SECRET", "secret-from-env"},
        {"ZEL_PROJECT_ID", "project-from-env"}},
       nullptr,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forwarded.dump());
    base::Result<std::string> snippet = registration::clientSnippet(
        "codex", {"/bin/x", "ostrel-pellux", c.withEnv, c.withSecret, {}}, base::mapEnv(kEnv));
    ASSERT_TRUE(snippet.ok());
    const json entry = entryOf("codex", *snippet);
    EXPECT_EQ(entry.contains("env") ? entry.at("env") : json(), c.env);
    EXPECT_EQ(entry.contains("env_vars") ? entry.at("env_vars") : json(), c.forwarded);
    EXPECT_EQ(snippet->rfind("# Codex CLI's own command:\ncodex mcp add ", 0) == 0, c.ownCommand)
        << *snippet;
  }
}

// Copilot's own command comes first and forwards the variables as ${NAME}, which Copilot expands
// from its own environment; the path and values are quoted for the shell.
TEST(ClientConfigTest, CopilotPrintedForm) {
  base::Result<std::string> snippet =
      registration::clientSnippet("copilot",
                                  {"/opt/my tools/ostrel-pellux-mcp-server",
                                   "ostrel-pellux",
                                   false,
                                   false,
                                   {"ZEL_API_TLS=disabled"}},
                                  base::mapEnv(kEnv));
  ASSERT_TRUE(snippet.ok());
  const std::string path = "'/opt/my tools/ostrel-pellux-mcp-server'";
  EXPECT_EQ(snippet->substr(0, snippet->find("\n{") + 1),
            "# Copilot CLI's own command:\n"
            "copilot mcp add ostrel-pellux --env 'ZEL_CLIENT_ID=${ZEL_CLIENT_ID}' "
            "--env 'ZEL_CLIENT_SECRET=${ZEL_CLIENT_SECRET}' "
            "--env 'ZEL_PROJECT_ID=${ZEL_PROJECT_ID}' --env ZEL_API_TLS=disabled -- " +
                path +
                " stdio\n"
                "# or merge the entry into ~/.copilot/mcp-config.json:\n" +
                path +
                " config copilot --write --env ZEL_API_TLS=disabled\n"
                "# or add it there by hand:\n");
  EXPECT_EQ(snippet->find("secret-from-env"), std::string::npos);
}

// Codex's approval mode, only on request: `codex mcp add` cannot set it, so the table leads.
TEST(ClientConfigTest, CodexApprovalModeOnlyOnRequest) {
  if (!havePythonToml()) GTEST_SKIP() << "python3 with tomllib (Python 3.11) is needed";
  for (const bool approve : {false, true}) {
    SCOPED_TRACE(approve);
    registration::SnippetOptions o{"/bin/x", "ostrel-pellux", false, true, {}, approve};
    base::Result<std::string> snippet = registration::clientSnippet("codex", o, base::mapEnv(kEnv));
    ASSERT_TRUE(snippet.ok());
    const json entry = entryOf("codex", *snippet);
    EXPECT_EQ(entry.contains("default_tools_approval_mode")
                  ? entry.at("default_tools_approval_mode")
                  : json(),
              approve ? json("writes") : json());
    EXPECT_EQ(
        snippet->rfind(approve ? "# Merge the entry into ~/.codex/config.toml (`codex mcp add` "
                                 "cannot set the approval mode):\n/bin/x config codex "
                                 "--write --with-secret --approve-read-only\n"
                               : "# Codex CLI's own command:\ncodex mcp add ",
                       0),
        0u)
        << *snippet;
  }
}

// The printed files are where the client will look: the variables that move them count.
TEST(ClientConfigTest, PrintedPathsFollowTheVariablesThatMoveThem) {
  const struct {
    std::string client;
    Env env;
    std::string line;
  } cases[] = {
      {"copilot", {}, "# or merge the entry into ~/.copilot/mcp-config.json:"},
      {"copilot", {{"COPILOT_HOME", "/c"}}, "# or merge the entry into /c/mcp-config.json:"},
      {"codex",
       {{"CODEX_HOME", "/x"}},
       "# Merge the entry into /x/config.toml (`codex mcp add` cannot forward variables):"},
      {"opencode",
       {{"XDG_CONFIG_HOME", "/x"}},
       "# or merge the entry into /x/opencode/opencode.json:"},
      {"vscode",
       {{"XDG_CONFIG_HOME", "relative"}},
       "# or merge the entry into ~/.config/Code/User/mcp.json:"},
      {"goose",
       {{"XDG_CONFIG_HOME", "/x"}},
       "# or, while /x/goose/config.yaml does not exist yet, let it be written:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    registration::SnippetOptions o;
    o.command = "/bin/x";
    base::Result<std::string> snippet =
        registration::clientSnippet(c.client, o, base::mapEnv(c.env));
    ASSERT_TRUE(snippet.ok());
    EXPECT_NE(("\n" + *snippet).find("\n" + c.line + "\n"), std::string::npos) << *snippet;
  }
  const struct {
    Env env;
    std::string line;
  } lists[] = {
      {{}, "\ncline           Cline: ~/.cline/data/settings/cline_mcp_settings.json\n"},
      {{{"CLINE_DIR", "/cl"}},
       "\ncline           Cline: /cl/data/settings/cline_mcp_settings.json\n"},
      {{{"CLINE_DIR", "/cl"}, {"CLINE_DATA_DIR", "/d"}},
       "\ncline           Cline: /d/settings/cline_mcp_settings.json\n"},
      {{{"XDG_CONFIG_HOME", "/x"}},
       "\nopencode        OpenCode: `opencode mcp add`, or /x/opencode/opencode.json; --file "
       "opencode.json for a project\n"},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.line);
    const std::string list = registration::clientList(base::mapEnv(l.env));
    EXPECT_NE(list.find(l.line), std::string::npos) << list;
  }
}

TEST(ClientConfigTest, VSCodeAsksForWhatTheFileDoesNotHold) {
  json doc;
  base::Result<std::string> snippet = registration::clientSnippet(
      "vscode", {"/bin/x", "ostrel-pellux", true, false, {}}, base::mapEnv(kEnv));
  ASSERT_TRUE(snippet.ok());
  const json entry = entryOf("vscode", *snippet, &doc);
  EXPECT_EQ(entry.at("env").at("ZEL_CLIENT_ID"), "id-from-env");
  EXPECT_EQ(entry.at("env").at("ZEL_CLIENT_SECRET"), "${input:zel-client-secret}");
  EXPECT_EQ(doc.at("inputs"), json::parse(R"([{"type":"promptString","id":"zel-client-secret",
      "description":"ZEL service principal client secret","password":true}])"));
  EXPECT_EQ(snippet->find("secret-from-env"), std::string::npos);

  snippet = registration::clientSnippet("vscode", {"/bin/x", "ostrel-pellux", false, true, {}},
                                        base::mapEnv(kEnv));
  ASSERT_TRUE(snippet.ok());
  const json full = entryOf("vscode", *snippet, &doc);
  EXPECT_FALSE(doc.contains("inputs"));
  EXPECT_EQ(full.at("env"), json({{"ZEL_CLIENT_ID", "id-from-env"},
                                  {"ZEL_CLIENT_SECRET", "secret-from-env"},
                                  {"ZEL_PROJECT_ID", "project-from-env"}}));
}

TEST(ClientConfigTest, TheSecretIsPrintedOnlyWhenAskedFor) {
  for (const std::string& client : registration::clientNames()) {
    SCOPED_TRACE(client);
    if (client == "codex" && !havePythonToml()) continue;
    if (client == "goose" && !havePythonYaml()) continue;
    base::Result<std::string> withEnv = registration::clientSnippet(
        client, {"/bin/x", "ostrel-pellux", true, false, {"ZEL_PROJECT_ID=override"}},
        base::mapEnv(kEnv));
    ASSERT_TRUE(withEnv.ok());
    EXPECT_EQ(withEnv->find("secret-from-env"), std::string::npos);
    const json env = entryOf(client, *withEnv).at("env");
    EXPECT_EQ(env.at("ZEL_CLIENT_ID"), "id-from-env");
    EXPECT_EQ(env.at("ZEL_PROJECT_ID"), "override");
    // Codex forwards the secret from its own environment instead.
    EXPECT_EQ(env.size(), client == "codex" ? 2u : 3u);

    base::Result<std::string> withSecret = registration::clientSnippet(
        client, {"/bin/x", "ostrel-pellux", false, true, {}}, base::mapEnv(kEnv));
    ASSERT_TRUE(withSecret.ok());
    EXPECT_EQ(entryOf(client, *withSecret).at("env").at("ZEL_CLIENT_SECRET"), "secret-from-env");
  }
}

TEST(ClientConfigTest, Refusals) {
  const struct {
    std::string client;
    registration::SnippetOptions options;
    Env env;
    std::string message;
  } cases[] = {
      {"claude",
       {},
       {},
       "unknown client \"claude\" (one of: claude-code, claude-desktop, copilot, cursor, "
       "vscode, windsurf, gemini, codex, zed, cline, opencode, kilo, qwen, crush, continue, "
       "junie, kiro, warp, lmstudio, goose, generic)"},
      {"generic",
       {"/x", "ostrel-pellux", false, false, {"NOVALUE"}},
       {},
       "invalid --env value \"NOVALUE\": want NAME=VALUE"},
      {"generic",
       {"/x", "ostrel-pellux", false, false, {"=v"}},
       {},
       "invalid --env value \"=v\": want NAME=VALUE"},
      {"generic",
       {"/x", "ostrel-pellux", false, false, {"1X=v"}},
       {},
       "invalid --env value \"1X=v\": want NAME=VALUE"},
      {"generic",
       {"/x", "ostrel-pellux", false, false, {"ZEL_CLIENT_SECRET=s"}},
       {},
       "--env cannot set ZEL_CLIENT_SECRET: use --with-secret"},
      {"generic",
       {"/x", "ostrel-pellux", true, false, {}},
       {{"ZEL_CLIENT_ID", "i"}},
       "ZEL_PROJECT_ID is not set"},
      {"generic",
       {"/x", "ostrel-pellux", false, true, {}},
       {{"ZEL_CLIENT_ID", "i"}, {"ZEL_PROJECT_ID", "p"}, {"ZEL_CLIENT_SECRET", ""}},
       "ZEL_CLIENT_SECRET is not set"},
      {"cursor",
       {"/x", "ostrel-pellux", false, false, {}, true},
       {},
       "--approve-read-only is for codex only: cursor has no approval mode for a server"},
      {"generic", {"/x", "", false, false, {}}, {}, "--name needs a name for the entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    base::Result<std::string> snippet =
        registration::clientSnippet(c.client, c.options, base::mapEnv(c.env));
    ASSERT_FALSE(snippet.ok());
    EXPECT_EQ(snippet.error().message(), c.message);
  }
}

// The README's table and the man page's list are written by hand: each must name every client of
// the table, and the README's row what the table says of it (the help and the completions are
// made from the table).
TEST(ClientConfigTest, TheDocumentsNameEveryClient) {
  const std::optional<std::string> readme =
      testsupport::readFile(std::string(PELLUX_SOURCE_DIR) + "/README.md");
  const std::optional<std::string> man = testsupport::readFile(
      std::string(PELLUX_SOURCE_DIR) + "/packaging/ostrel-pellux-mcp-server.1.in");
  ASSERT_TRUE(readme.has_value());
  ASSERT_TRUE(man.has_value());
  for (const registration::ClientSummary& client : registration::clientSummaries()) {
    const std::string& name = client.name;
    SCOPED_TRACE(name);
    // The README's row names the client's own command, its user file and a project's file.
    const std::size_t at = readme->find("\n| `" + name + "` |");
    ASSERT_NE(at, std::string::npos);
    const std::string row = readme->substr(at + 1, readme->find('\n', at + 1) - at - 1);
    if (!client.ownCommand.empty()) {
      EXPECT_NE(row.find("| `" + client.ownCommand), std::string::npos) << row;
    }
    for (const std::string& file : {client.userFile, client.projectFile}) {
      if (!file.empty()) {
        EXPECT_NE(row.find("`" + file + "`"), std::string::npos) << row;
      }
    }
    std::string roff;
    for (const char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_TRUE(man->find("\n.BR " + roff + " ,\n") != std::string::npos ||
                man->find("\n.B " + roff + "\n") != std::string::npos)
        << roff;
  }
}

// The command line: the running binary's path, the list, and the parser's failure style.
TEST(ClientConfigTest, CommandLine) {
  const testsupport::TempDir tmp;
  const std::string dir = tmp.path();
  auto run = [&](const std::vector<std::string>& args, std::string& out, std::string& err) {
    testsupport::LogCapture o, e;
    const int status = cli::runCommandLine(
        args, base::mapEnv(kEnv),
        [](base::Logger&, const std::string&, const std::string&, const std::string&) {
          ADD_FAILURE() << "the server must not start";
          return base::okStatus();
        },
        cli::CliStreams{o.fd(), e.fd(), e.plain()});
    out = o.text();
    err = e.text();
    return status;
  };
  std::string out, err;
  ASSERT_EQ(run({"config"}, out, err), 0);
  EXPECT_EQ(out, registration::clientList(base::mapEnv(kEnv)));
  for (const std::string& name : registration::clientNames()) {
    EXPECT_NE(out.find(name + " "), std::string::npos) << name;
  }
  EXPECT_NE(out.find("\ncopilot         Copilot CLI: `copilot mcp add`, or "
                     "~/.copilot/mcp-config.json; --file .mcp.json for a project\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n.mcp.json       read by Claude Code, Copilot CLI and VS Code: --write "
                     "--file .mcp.json with claude-code, copilot or generic\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(err, "");

  ASSERT_EQ(run({"config", "--env", "ZEL_API_TLS=disabled", "generic", "--with-env"}, out, err), 0);
  const json entry = json::parse(out).at("mcpServers").at("ostrel-pellux");
  EXPECT_EQ(entry.at("command"), std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(entry.at("env").at("ZEL_API_TLS"), "disabled");
  EXPECT_EQ(entry.at("env").at("ZEL_PROJECT_ID"), "project-from-env");

  EXPECT_EQ(run({"config", "nope"}, out, err), 1);
  EXPECT_EQ(out,
            "unknown client \"nope\" (one of: claude-code, claude-desktop, copilot, cursor, "
            "vscode, windsurf, gemini, codex, zed, cline, opencode, kilo, qwen, crush, continue, "
            "junie, kiro, warp, lmstudio, goose, generic)\n");
  EXPECT_EQ(err, "Error: " + out + "Run 'ostrel-pellux-mcp-server config --help' for usage.\n");
  EXPECT_EQ(run({"config", "generic", "cursor"}, out, err), 1);
  EXPECT_EQ(out, "accepts at most 1 arg(s), received 2\n");
  EXPECT_EQ(run({"config", "generic", "--env"}, out, err), 1);
  EXPECT_EQ(out, "flag needs an argument: --env\n");
  for (const char* flag : {"--force", "--remove"}) {
    EXPECT_EQ(run({"config", "generic", flag}, out, err), 1);
    EXPECT_EQ(out, std::string(flag) + " needs --write\n");
  }
  EXPECT_EQ(run({"config", "generic", "--file", "x.json"}, out, err), 1);
  EXPECT_EQ(out, "--file needs --write\n");
  EXPECT_EQ(run({"config", "--write"}, out, err), 1);
  EXPECT_EQ(out, "--write needs a client name\n");
  // An empty --file, as from an unset variable, is not taken for the client's own file.
  EXPECT_EQ(run({"config", "cursor", "--write", "--file", ""}, out, err), 1);
  EXPECT_EQ(out, "--file needs the path of a settings file, not an empty word\n");
  EXPECT_EQ(err, "Error: " + out + "Run 'ostrel-pellux-mcp-server config --help' for usage.\n");

  // --write: what changed on standard output; a refusal as the parser's failures are.
  const std::string file = dir + "/config-write/mcp.json";
  ASSERT_EQ(run({"config", "cursor", "--write", "--file", file}, out, err), 0) << err;
  EXPECT_EQ(out, "added ostrel-pellux to " + file + " (a new file)\n");
  EXPECT_EQ(json::parse(std::ifstream(file)).at("mcpServers").at("ostrel-pellux").at("command"),
            std::filesystem::canonical("/proc/self/exe").string());
  ASSERT_EQ(run({"config", "cursor", "--write", "--file", file, "--env", "A=b"}, out, err), 1);
  EXPECT_EQ(out, file +
                     " left unchanged: it already has a server \"ostrel-pellux\" with other "
                     "content (differs in: env): run again with --force to replace it\n");
  EXPECT_EQ(err, "Error: " + out);

  // --name: the entry's key, and the --write line that writes it again.
  ASSERT_EQ(run({"config", "cursor", "--name", "zel", "--write", "--file", file}, out, err), 0)
      << err;
  EXPECT_EQ(out.rfind("added zel to " + file + "; the previous version is ", 0), 0u) << out;
  const json servers = json::parse(std::ifstream(file)).at("mcpServers");
  EXPECT_TRUE(servers.contains("ostrel-pellux"));
  EXPECT_TRUE(servers.contains("zel"));
  ASSERT_EQ(run({"config", "gemini", "--name", "zel"}, out, err), 0);
  EXPECT_NE(out.find(" config gemini --write --name zel\n"), std::string::npos) << out;
  EXPECT_NE(out.find("gemini mcp add -s user zel "), std::string::npos) << out;
}

}  // namespace

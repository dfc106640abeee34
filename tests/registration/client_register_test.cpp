#include "registration/client_register.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/cli.h"
#include "registration/client_config.h"
#include "registration/settings_file.h"
#include "registration/settings_merge.h"
#include "registration/shell_tools.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using Env = std::map<std::string, std::string, std::less<>>;
using testsupport::readFile;

const Env kEnv = {{"ZEL_CLIENT_ID", "id-from-env"},
                  {"ZEL_CLIENT_SECRET", "secret-from-env"},
                  {"ZEL_PROJECT_ID", "project-from-env"}};

void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every name in the directory, to see that a refusal leaves no backup or temporary file behind.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// One settings layout: a client of that layout and documents of it.
struct Layout {
  std::string client;
  std::string other;    // another server and unrelated settings
  std::string invalid;  // does not parse
  std::string comments;
};

const Layout kLayouts[] = {
    {"gemini",
     "{\n    \"theme\": \"dark\",\n    \"mcpServers\": {\n        \"other\": {\"command\": "
     "\"/bin/cat\", \"args\": []}\n    },\n    \"zz\": [1, 2.5, null]\n}\n",
     "{\"mcpServers\": {\n", "// mine\n{\"theme\": \"dark\"}\n"},
    {"vscode",
     "{\"inputs\": [{\"type\": \"promptString\", \"id\": \"other-token\", \"description\": "
     "\"t\"}],\n \"servers\": {\"other\": {\"type\": \"stdio\", \"command\": \"/bin/cat\", "
     "\"env\": {\"T\": \"${input:other-token}\"}}}}\n",
     "{\"servers\": {\"a\": 1,,}}\n", "{\n  /* mine */ \"servers\": {}\n}\n"},
    {"zed",
     "{\"theme\": \"One Dark\", \"context_servers\": {\"other\": {\"source\": \"custom\", "
     "\"command\": \"/bin/cat\"}}, \"vim_mode\": true}\n",
     "{\"context_servers\": }\n", "{\"context_servers\": {} // mine\n}\n"},
    {"copilot",
     "{\n  \"mcpServers\": {\n    \"other\": {\"tools\": [\"*\"], \"type\": \"local\", "
     "\"command\": "
     "\"/bin/cat\", \"args\": [], \"env\": {\"T\": \"${T}\"}}\n  }\n}\n",
     "{\"mcpServers\": {\"a\": {}}", "{\n  // mine\n  \"mcpServers\": {}\n}\n"},
    {"opencode",
     "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"mcp\": {\n    \"other\": "
     "{\"type\": \"local\", \"command\": [\"/bin/cat\"], \"environment\": {\"T\": "
     "\"{env:T}\"}}\n  }\n}\n",
     "{\"mcp\": {\"other\": }}\n", "{\n  // mine\n  \"mcp\": {}\n}\n"},
    {"codex",
     "# my settings\nmodel = \"o3\"\n\n[mcp_servers.other]\ncommand = \"/bin/cat\"  # cat\n"
     "args = []\n\n[profiles.fast]\nmodel = \"mini\"\n# the end\n",
     "model = \n", "# only a comment\n"},
};

bool isToml(const Layout& l) { return l.client == "codex"; }

registration::SnippetOptions snippetOptions() {
  registration::SnippetOptions o;
  o.command = "/usr/bin/ostrel-pellux-mcp-server";
  o.extraEnv = {"ZEL_AUTH_URL=https://auth.example"};
  return o;
}

registration::Registration registrationOf(const std::string& client) {
  base::Result<registration::Registration> r =
      registration::clientRegistration(client, snippetOptions(), base::mapEnv(kEnv));
  EXPECT_TRUE(r.ok());
  return *r;
}

// A document read back: JSON by nlohmann/json (comments allowed), TOML by Python's tomllib; both
// in written order.
ordered_json parsed(const Layout& l, const std::string& text) {
  if (base::trimSpace(text).empty()) return ordered_json::object();
  if (isToml(l)) return testtools::tomlToJSON(text);
  return ordered_json::parse(text, nullptr, true, true);
}

// The TOML layout is read back by Python's tomllib; without it only that layout is left out.
bool skipped(const Layout& l) {
  static const bool haveToml = testtools::havePythonToml();
  if (!isToml(l) || haveToml) return false;
  std::cerr << "note: the " << l.client << " layout is left out: python3 with tomllib is needed\n";
  return true;
}

// What `text` holds once our entry is merged in: every other key where it was, ours last among
// the servers (or in its old place when replaced), VS Code's missing inputs appended.
ordered_json withOurs(const Layout& l, const std::string& text) {
  const registration::Registration r = registrationOf(l.client);
  ordered_json doc = parsed(l, text);
  if (!r.inputs.empty()) {
    if (!doc.contains("inputs")) doc["inputs"] = ordered_json::array();
    for (const ordered_json& input : r.inputs) doc["inputs"].push_back(input);
  }
  doc[std::string(registration::settingsKey(r.format))][r.name] = r.server;
  return doc;
}

base::Result<std::string> write(
    const Layout& l, const fs::path& file, bool force = false, bool remove = false,
    bool secret = false, std::function<void()> pause = [] {}) {
  registration::SnippetOptions o = snippetOptions();
  o.withSecret = secret;
  return registration::writeRegistration(
      l.client, o, {file.string(), remove, force, std::move(pause)}, base::mapEnv(kEnv));
}

TEST(ClientRegisterTest, EveryLayoutOverExistingFiles) {
  for (const Layout& l : kLayouts) {
    if (skipped(l)) continue;
    const registration::Registration r = registrationOf(l.client);
    const std::string oursAlone = withOurs(l, "").dump();
    // The same server with an older path: what an earlier registration left.
    registration::Registration old = r;
    old.server["command"] = "/opt/old/ostrel-pellux-mcp-server";
    base::Result<registration::Merged> stale =
        registration::addRegistration(l.other, old, false, "f");
    ASSERT_TRUE(stale.ok()) << stale.error().message();
    const std::string withStale = stale->text;
    const std::string withSame = registration::addRegistration(l.other, r, false, "f")->text;

    enum class Expect { kWritten, kSame, kRefused };
    const struct {
      std::string name;
      std::optional<std::string> before;  // nullopt: no file (nor directory)
      bool force;
      Expect expect;
      std::string expected;  // kWritten: the document (dumped); kRefused: part of the message
    } cases[] = {
        {"none", std::nullopt, false, Expect::kWritten, oursAlone},
        {"empty", "", false, Expect::kRefused,
         "it is empty, as a file is while another program saves it: run the command again once "
         "it has saved the file, or remove the empty file if nothing writes it"},
        {"other servers", l.other, false, Expect::kWritten, withOurs(l, l.other).dump()},
        {"ours identical", withSame, false, Expect::kSame, ""},
        {"ours different", withStale, false, Expect::kRefused,
         "already has a server \"ostrel-pellux\" with other content (differs in: command): "
         "run again with --force to replace it"},
        {"ours different, --force", withStale, true, Expect::kWritten, withOurs(l, l.other).dump()},
        {"invalid", l.invalid, false, Expect::kRefused,
         isToml(l) ? "it does not parse as TOML" : "it does not parse as JSON: "},
        {"comments", l.comments, false, Expect::kWritten, withOurs(l, l.comments).dump()},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(l.client + ": " + c.name);
      testsupport::TempDir dir;
      const fs::path file = dir / "sub" / "settings";
      if (c.before) {
        fs::create_directories(file.parent_path());
        writeFile(file, *c.before);
      }
      base::Result<std::string> done = write(l, file, c.force);
      const std::optional<std::string> after = readFile(file);
      const std::optional<std::string> backup = readFile(file.string() + ".bak");
      switch (c.expect) {
        case Expect::kWritten:
          ASSERT_TRUE(done.ok()) << done.error().message();
          ASSERT_TRUE(after.has_value());
          EXPECT_EQ(parsed(l, *after).dump(), c.expected) << *after;
          EXPECT_EQ(backup, c.before);  // none for a new file
          EXPECT_EQ(modeOf(file), c.before ? 0644 : 0600);
          EXPECT_NE(done->find(file.string()), std::string::npos) << *done;
          if (c.name == "comments") {
            EXPECT_NE(after->find(isToml(l) ? "# only a comment" : "mine"), std::string::npos)
                << *after;
          }
          break;
        case Expect::kSame:
          ASSERT_TRUE(done.ok()) << done.error().message();
          EXPECT_EQ(*done, "ostrel-pellux is already in " + file.string() +
                               " with this content: nothing written\n");
          EXPECT_EQ(after, c.before);
          EXPECT_FALSE(backup.has_value());
          break;
        case Expect::kRefused:
          ASSERT_FALSE(done.ok());
          EXPECT_EQ(done.error().message().rfind(file.string() + " left unchanged: ", 0), 0u)
              << done.error().message();
          EXPECT_NE(done.error().message().find(c.expected), std::string::npos)
              << done.error().message();
          EXPECT_EQ(after, c.before);
          EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"settings"});
          break;
      }
    }
  }
}

// A new table goes after the last byte of a Codex file, which stays as it was, comments and all.
TEST(ClientRegisterTest, CodexKeepsItsFileAndComments) {
  if (!testtools::havePythonToml()) GTEST_SKIP() << "python3 with tomllib is needed";
  const Layout& codex = *std::find_if(std::begin(kLayouts), std::end(kLayouts), isToml);
  const registration::Registration r = registrationOf("codex");
  base::Result<registration::Merged> added =
      registration::addRegistration(codex.other, r, false, "f");
  ASSERT_TRUE(added.ok());
  EXPECT_FALSE(added->rewritten);
  EXPECT_EQ(added->text, codex.other + "\n" + registration::codexTable(r));

  // An inline table of servers cannot grow by a [table]: the library writes the whole file, with
  // the comments it keeps.
  const std::string inlineServers =
      "# my settings\nmodel = \"o3\"\nmcp_servers = { other = { command = \"/bin/cat\" } }\n";
  added = registration::addRegistration(inlineServers, r, false, "f");
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_TRUE(added->rewritten);
  EXPECT_NE(added->text.find("# my settings"), std::string::npos) << added->text;
  EXPECT_EQ(testtools::tomlToJSON(added->text).dump(), withOurs(codex, inlineServers).dump());
}

TEST(ClientRegisterTest, RemoveTakesOnlyOurEntry) {
  for (const Layout& l : kLayouts) {
    if (skipped(l)) continue;
    SCOPED_TRACE(l.client);
    const registration::Registration r = registrationOf(l.client);
    const std::string withOursText = registration::addRegistration(l.other, r, false, "f")->text;
    testsupport::TempDir dir;
    const fs::path file = dir / "settings";
    writeFile(file, withOursText);
    base::Result<std::string> done = write(l, file, false, true);
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(done->rfind("removed ostrel-pellux from " + file.string() +
                              "; the previous version is " + file.string() + ".bak\n",
                          0),
              0u)
        << *done;
    // VS Code's inputs of ours go too; the other server's input stays.
    EXPECT_EQ(parsed(l, *readFile(file)).dump(), parsed(l, l.other).dump());
    EXPECT_EQ(readFile(file.string() + ".bak"), withOursText);

    done = write(l, file, false, true);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(*done, "ostrel-pellux is not registered in " + file.string() + ": nothing written\n");
    done = write(l, dir / "missing", false, true);
    ASSERT_TRUE(done.ok());
    EXPECT_FALSE(fs::exists(dir / "missing"));
  }
}

// What cannot be written is refused before anything is: no backup, no temporary file.
TEST(ClientRegisterTest, ReadOnlyFilesAndDirectoriesAreRefused) {
  const Layout& l = kLayouts[0];
  const struct {
    std::string name;
    mode_t fileMode, dirMode;
    std::string why;
  } cases[] = {
      {"read-only file", 0444, 0755, "it is read-only"},
      {"read-only directory", 0644, 0555, "its directory {dir} is read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir scratch;
    const fs::path dir = scratch / "d";
    fs::create_directories(dir);
    const fs::path file = dir / "settings.json";
    writeFile(file, l.other, c.fileMode);
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    base::Result<std::string> done = write(l, file);
    ASSERT_FALSE(done.ok());
    std::string why = c.why;
    if (const std::size_t at = why.find("{dir}"); at != std::string::npos) {
      why.replace(at, 5, dir.string());
    }
    EXPECT_EQ(done.error().message(), file.string() + " left unchanged: " + why);
    EXPECT_EQ(readFile(file), l.other);
    EXPECT_EQ(modeOf(file), c.fileMode);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"settings.json"});
  }
  // A new file under a read-only directory: nothing is created.
  testsupport::TempDir scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0555), 0);
  base::Result<std::string> done = write(l, scratch / "new" / "settings.json");
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().message().find("is read-only"), std::string::npos);
  EXPECT_TRUE(namesIn(scratch.path()).empty());
}

TEST(ClientRegisterTest, ALinkedFileIsUpdatedThroughItsLink) {
  const Layout& l = kLayouts[0];
  testsupport::TempDir scratch;
  const fs::path real = scratch / "dotfiles" / "settings.json";
  const fs::path link = scratch / "home" / "settings.json";
  fs::create_directories(real.parent_path());
  fs::create_directories(link.parent_path());
  writeFile(real, l.other);
  fs::create_symlink("../dotfiles/settings.json", link);

  base::Result<std::string> done = write(l, link);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(*done, "added ostrel-pellux to " + link.string() + " (a link to " +
                       (link.parent_path() / "../dotfiles/settings.json").string() +
                       "); the previous version is " +
                       (link.parent_path() / "../dotfiles/settings.json.bak").string() + "\n");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../dotfiles/settings.json");
  EXPECT_EQ(ordered_json::parse(*readFile(real)).dump(), withOurs(l, l.other).dump());
  EXPECT_EQ(readFile(real.string() + ".bak"), l.other);
  EXPECT_EQ(namesIn(link.parent_path()), std::vector<std::string>{"settings.json"});
}

// The secret makes the file 0600 whatever it was; without it the mode stays. Backups never
// overwrite one another.
TEST(ClientRegisterTest, ModesAndBackups) {
  const Layout& l = kLayouts[0];
  testsupport::TempDir scratch;
  const fs::path file = scratch / "settings.json";
  writeFile(file, l.other, 0640);
  ASSERT_TRUE(write(l, file).ok());
  EXPECT_EQ(modeOf(file), 0640);
  EXPECT_EQ(modeOf(file.string() + ".bak"), 0600);

  base::Result<std::string> done = write(l, file, true, false, true);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(modeOf(file), 0600);
  const ordered_json doc = ordered_json::parse(*readFile(file));
  EXPECT_EQ(doc.at("mcpServers").at("ostrel-pellux").at("env").at("ZEL_CLIENT_SECRET"),
            "secret-from-env");
  EXPECT_TRUE(fs::exists(file.string() + ".bak.2"));

  // Already there with the secret, but readable by others: only the mode changes.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const std::string before = *readFile(file);
  done = write(l, file, false, false, true);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, "ostrel-pellux is already in " + file.string() +
                       " with this content: nothing written\nit holds the secret: its mode is "
                       "now 0600\n");
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(readFile(file), before);
  EXPECT_FALSE(fs::exists(file.string() + ".bak.3"));
}

// The client wrote the file between our read and our rename: its change wins, nothing is left.
TEST(ClientRegisterTest, AFileChangedSinceItWasReadIsKept) {
  testsupport::TempDir scratch;
  const fs::path file = scratch / "settings.json";
  writeFile(file, "{}\n");
  base::Result<registration::SettingsFile> read = registration::readSettingsFile(file.string());
  ASSERT_TRUE(read.ok());
  writeFile(file, "{\"theirs\": 1}\n");
  base::Result<std::string> done =
      registration::replaceSettingsFile(*read, "{\"ours\": 1}\n", false);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(),
            file.string() + " changed while it was being written: run the command again");
  EXPECT_EQ(readFile(file), "{\"theirs\": 1}\n");
  EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"settings.json"});
}

TEST(ClientRegisterTest, UserFilesAndClientsWithoutOne) {
  const struct {
    std::string client;
    Env env;
    std::string path;  // or the failure's text
  } cases[] = {
      {"gemini", {{"HOME", "/h"}}, "/h/.gemini/settings.json"},
      {"cursor", {{"HOME", "/h"}}, "/h/.cursor/mcp.json"},
      {"windsurf", {{"HOME", "/h"}}, "/h/.codeium/windsurf/mcp_config.json"},
      {"vscode", {{"HOME", "/h"}}, "/h/.config/Code/User/mcp.json"},
      {"vscode", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}}, "/x/Code/User/mcp.json"},
      {"zed", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "relative"}}, "/h/.config/zed/settings.json"},
      {"claude-desktop", {{"HOME", "/h"}}, "/h/.config/Claude/claude_desktop_config.json"},
      {"codex", {{"HOME", "/h"}}, "/h/.codex/config.toml"},
      {"codex", {{"HOME", "/h"}, {"CODEX_HOME", "/c"}}, "/c/config.toml"},
      {"copilot", {{"HOME", "/h"}}, "/h/.copilot/mcp-config.json"},
      {"copilot", {{"HOME", "/h"}, {"COPILOT_HOME", "/c"}}, "/c/mcp-config.json"},
      {"copilot", {{"HOME", "/h"}, {"COPILOT_HOME", "c"}}, "/h/.copilot/mcp-config.json"},
      {"cline", {{"HOME", "/h"}}, "/h/.cline/data/settings/cline_mcp_settings.json"},
      {"cline", {{"HOME", "/h"}, {"CLINE_DIR", "/c"}}, "/c/data/settings/cline_mcp_settings.json"},
      {"cline",
       {{"HOME", "/h"}, {"CLINE_DIR", "/c"}, {"CLINE_DATA_DIR", "/d"}},
       "/d/settings/cline_mcp_settings.json"},
      {"opencode", {{"HOME", "/h"}}, "/h/.config/opencode/opencode.json"},
      {"kilo", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}}, "/x/kilo/kilo.json"},
      {"qwen", {{"HOME", "/h"}}, "/h/.qwen/settings.json"},
      {"crush", {{"HOME", "/h"}}, "/h/.config/crush/crush.json"},
      {"continue", {{"HOME", "/h"}}, "/h/.continue/mcpServers/ostrel-pellux.json"},
      {"junie", {{"HOME", "/h"}}, "/h/.junie/mcp/mcp.json"},
      {"kiro", {{"HOME", "/h"}}, "/h/.kiro/settings/mcp.json"},
      {"warp", {{"HOME", "/h"}}, "/h/.warp/.mcp.json"},
      {"lmstudio", {{"HOME", "/h"}}, "/h/.lmstudio/mcp.json"},
      {"goose", {{"HOME", "/h"}}, "/h/.config/goose/config.yaml"},
      {"gemini", {}, "HOME is not set: name the settings file with --file"},
      {"gemini",
       {{"HOME", "home/me"}},
       "HOME is a relative path (home/me): set it to an absolute one, or name the settings file "
       "with --file"},
      {"generic", {{"HOME", "/h"}}, "generic has no settings file of its own: name it with --file"},
      {"claude-code",
       {{"HOME", "/h"}},
       "claude-code keeps its user settings in a file it rewrites itself: register with the "
       "`claude mcp add-json` line that `config claude-code` prints, or name a project's "
       ".mcp.json with --file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client + " " + c.path);
    base::Result<std::string> path = registration::userSettingsPath(c.client, base::mapEnv(c.env));
    EXPECT_EQ(path.ok() ? *path : path.error().message(), c.path);
  }
}

// The clients that are not run by the tests (not on the registry, or their package fetches the
// program from elsewhere at install time): the bytes `--write` leaves in their user files, new or
// holding another server and a comment. Goose's YAML is written only as a new file.
TEST(ClientRegisterTest, FilesOfClientsNotRunHere) {
  const std::string braces =
      "      \"env\": {\n"
      "        \"ZEL_CLIENT_ID\": \"${ZEL_CLIENT_ID}\",\n"
      "        \"ZEL_CLIENT_SECRET\": \"${ZEL_CLIENT_SECRET}\",\n"
      "        \"ZEL_PROJECT_ID\": \"${ZEL_PROJECT_ID}\",\n"
      "        \"ZEL_AUTH_URL\": \"https://auth.example\"\n"
      "      }\n";
  const std::string markers =
      "      \"env\": {\n"
      "        \"ZEL_CLIENT_ID\": \"<ZEL service principal client ID>\",\n"
      "        \"ZEL_CLIENT_SECRET\": \"<ZEL service principal client secret>\",\n"
      "        \"ZEL_PROJECT_ID\": \"<Ostrel Pellux project ID>\",\n"
      "        \"ZEL_AUTH_URL\": \"https://auth.example\"\n"
      "      }\n";
  const std::string launch =
      "      \"command\": \"/usr/bin/ostrel-pellux-mcp-server\",\n"
      "      \"args\": [\n"
      "        \"stdio\"\n"
      "      ],\n";
  const std::string other = "    \"other\": {\"command\": \"/bin/cat\", \"args\": []}";
  const struct {
    std::string client;
    std::string before;  // "" for no file
    std::string after;   // the file's bytes, or the refusal after "PATH left unchanged: "
  } cases[] = {
      {"kiro", "",
       "{\n  \"mcpServers\": {\n    \"ostrel-pellux\": {\n" + launch + braces + "    }\n  }\n}\n"},
      {"warp", "{\n  \"mcpServers\": {\n" + other + "\n  }\n}\n",
       "{\n  \"mcpServers\": {\n" + other + ",\n    \"ostrel-pellux\": {\n" + launch + markers +
           "    }\n  }\n}\n"},
      {"lmstudio", "// mine\n{\n  \"mcpServers\": {\n" + other + " // cat\n  }\n}\n",
       "// mine\n{\n  \"mcpServers\": {\n" + other + ", // cat\n    \"ostrel-pellux\": {\n" +
           launch + markers + "    }\n  }\n}\n"},
      {"junie", "",
       "{\n  \"mcpServers\": {\n    \"ostrel-pellux\": {\n" + launch + markers + "    }\n  }\n}\n"},
      {"continue", "",
       "{\n  \"mcpServers\": {\n    \"ostrel-pellux\": {\n" + launch + markers + "    }\n  }\n}\n"},
      {"crush",
       "{\n  \"$schema\": \"https://charm.land/crush.json\",\n  \"mcp\": {\n    \"other\": "
       "{\"type\": \"stdio\", \"command\": \"/bin/cat\"}\n  }\n}\n",
       "{\n  \"$schema\": \"https://charm.land/crush.json\",\n  \"mcp\": {\n    \"other\": "
       "{\"type\": \"stdio\", \"command\": \"/bin/cat\"},\n    \"ostrel-pellux\": {\n      "
       "\"type\": \"stdio\",\n" +
           launch + braces + "    }\n  }\n}\n"},
      {"goose", "",
       "extensions:\n  \"ostrel-pellux\":\n    name: \"ostrel-pellux\"\n    type: stdio\n"
       "    cmd: \"/usr/bin/ostrel-pellux-mcp-server\"\n    args:\n    - \"stdio\"\n    envs:\n"
       "      \"ZEL_CLIENT_ID\": \"<ZEL service principal client ID>\"\n"
       "      \"ZEL_CLIENT_SECRET\": \"<ZEL service principal client secret>\"\n"
       "      \"ZEL_PROJECT_ID\": \"<Ostrel Pellux project ID>\"\n"
       "      \"ZEL_AUTH_URL\": \"https://auth.example\"\n    enabled: true\n    timeout: 300\n"},
      {"goose", "# mine\nextensions:\n  developer:\n    enabled: true\n",
       "it is YAML, which is written here only as a new file (an edit could not be checked by "
       "reading it back); add the entry by hand from what `ostrel-pellux-mcp-server config "
       "goose` prints"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client + (c.before.empty() ? " new" : " over a file"));
    testsupport::TempDir scratch;
    Env env = kEnv;
    env["HOME"] = scratch.path();
    base::Result<std::string> path = registration::userSettingsPath(c.client, base::mapEnv(env));
    ASSERT_TRUE(path.ok());
    if (!c.before.empty()) {
      fs::create_directories(fs::path(*path).parent_path());
      writeFile(*path, c.before);
    }
    base::Result<std::string> done = registration::writeRegistration(
        c.client, snippetOptions(), {"", false, false, [] {}}, base::mapEnv(env));
    if (c.after.rfind("it is YAML", 0) == 0) {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().message(), *path + " left unchanged: " + c.after);
      EXPECT_EQ(readFile(*path), c.before);
      continue;
    }
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(readFile(*path), c.after);
  }

  // Nothing to take out of a Goose file that does not exist.
  testsupport::TempDir scratch;
  Env env = kEnv;
  env["HOME"] = scratch.path();
  base::Result<std::string> removed = registration::writeRegistration(
      "goose", snippetOptions(), {"", true, false, [] {}}, base::mapEnv(env));
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_EQ(*removed, "ostrel-pellux is not registered in " + scratch.path() +
                          "/.config/goose/config.yaml: nothing written\n");
}

// Copilot's own file in a scratch HOME that already holds another server: --write adds ours
// beside it, --remove --write leaves the other one as it was; COPILOT_HOME moves the file.
TEST(ClientRegisterTest, CopilotUserFile) {
  const std::string other =
      "{\n  \"mcpServers\": {\n    \"other\": {\"type\": \"local\", \"command\": \"/bin/cat\", "
      "\"tools\": [\"*\"]}\n  }\n}\n";
  for (const bool copilotHome : {false, true}) {
    SCOPED_TRACE(copilotHome ? "COPILOT_HOME" : "HOME");
    testsupport::TempDir scratch;
    Env env = kEnv;
    env["HOME"] = scratch.path();
    if (copilotHome) env["COPILOT_HOME"] = (scratch / "elsewhere").string();
    const fs::path file = copilotHome ? scratch / "elsewhere" / "mcp-config.json"
                                      : scratch / ".copilot/mcp-config.json";
    fs::create_directories(file.parent_path());
    writeFile(file, other);
    base::Result<std::string> added = registration::writeRegistration(
        "copilot", snippetOptions(), {"", false, false, [] {}}, base::mapEnv(env));
    ASSERT_TRUE(added.ok()) << added.error().message();
    EXPECT_EQ(added->rfind("added ostrel-pellux to " + file.string() + "; ", 0), 0u) << *added;
    const ordered_json doc = ordered_json::parse(*readFile(file));
    EXPECT_EQ(doc.at("mcpServers").at("other"),
              ordered_json::parse(other).at("mcpServers").at("other"));
    EXPECT_EQ(doc.at("mcpServers").at("ostrel-pellux"), ordered_json::parse(R"({
        "type": "local", "command": "/usr/bin/ostrel-pellux-mcp-server", "args": ["stdio"],
        "env": {"ZEL_CLIENT_ID": "${ZEL_CLIENT_ID}", "ZEL_CLIENT_SECRET": "${ZEL_CLIENT_SECRET}",
                "ZEL_PROJECT_ID": "${ZEL_PROJECT_ID}", "ZEL_AUTH_URL": "https://auth.example"},
        "tools": ["*"]})"));
    EXPECT_EQ(readFile(file)->find("secret-from-env"), std::string::npos);

    base::Result<std::string> removed = registration::writeRegistration(
        "copilot", snippetOptions(), {"", true, false, [] {}}, base::mapEnv(env));
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    EXPECT_EQ(readFile(file), other);
  }
}

// A project's .mcp.json is read by several clients: whichever of claude-code, copilot and generic
// writes it, the entry is the same, and a second writer finds it there. Elsewhere each keeps its
// own form.
TEST(ClientRegisterTest, AProjectMcpJsonHasOneEntryForAllItsReaders) {
  const ordered_json shared = ordered_json::parse(R"({
      "type": "stdio", "command": "/usr/bin/ostrel-pellux-mcp-server", "args": ["stdio"],
      "env": {"ZEL_CLIENT_ID": "${ZEL_CLIENT_ID}", "ZEL_CLIENT_SECRET": "${ZEL_CLIENT_SECRET}",
              "ZEL_PROJECT_ID": "${ZEL_PROJECT_ID}", "ZEL_AUTH_URL": "https://auth.example"}})");
  const std::vector<std::string> writers = {"claude-code", "copilot", "generic"};
  for (const std::string& first : writers) {
    SCOPED_TRACE("written by " + first);
    testsupport::TempDir project;
    const fs::path file = project / ".mcp.json";
    writeFile(file, "{\"mcpServers\": {\"other\": {\"command\": \"/bin/cat\"}}}\n");
    registration::SnippetOptions o = snippetOptions();
    base::Result<std::string> done = registration::writeRegistration(
        first, o, {file.string(), false, false, [] {}}, base::mapEnv(kEnv));
    ASSERT_TRUE(done.ok()) << done.error().message();
    const ordered_json doc = ordered_json::parse(*readFile(file));
    EXPECT_EQ(doc.at("mcpServers").at("ostrel-pellux"), shared);
    EXPECT_EQ(doc.at("mcpServers").at("other").at("command"), "/bin/cat");
    for (const std::string& next : writers) {
      done = registration::writeRegistration(next, o, {file.string(), false, false, [] {}},
                                             base::mapEnv(kEnv));
      ASSERT_TRUE(done.ok()) << done.error().message();
      EXPECT_EQ(*done, "ostrel-pellux is already in " + file.string() +
                           " with this content: nothing written\n");
    }
  }
  // Any other name gets the client's own form.
  const struct {
    std::string client, file;
    ordered_json type;
  } own[] = {
      {"copilot", "mcp-config.json", "local"},
      {"copilot", ".mcp.json.bak", "local"},
      {"generic", "mcp.json", nullptr},
  };
  for (const auto& c : own) {
    SCOPED_TRACE(c.client + " " + c.file);
    base::Result<registration::Registration> r =
        registration::clientRegistration(c.client, snippetOptions(), base::mapEnv(kEnv), c.file);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->server.contains("type") ? r->server.at("type") : ordered_json(), c.type);
    EXPECT_NE(r->server, shared);
  }
}

// A relative --file is created like an absolute one; a directory, a name ending in "/" and
// anything but a regular file are refused before anything is read or made.
TEST(ClientRegisterTest, PathsThatAreNotSettingsFiles) {
  const Layout& l = kLayouts[0];
  testsupport::TempDir scratch;
  const fs::path cwd = fs::current_path();
  fs::current_path(scratch.path());
  base::Result<std::string> relative = write(l, ".cursor/mcp.json");
  base::Result<std::string> dotted = write(l, "./.gemini/settings.json");
  fs::current_path(cwd);
  ASSERT_TRUE(relative.ok()) << relative.error().message();
  EXPECT_EQ(*relative, "added ostrel-pellux to .cursor/mcp.json (a new file)\n");
  ASSERT_TRUE(dotted.ok()) << dotted.error().message();
  EXPECT_TRUE(fs::exists(scratch / ".cursor" / "mcp.json"));
  EXPECT_TRUE(fs::exists(scratch / ".gemini" / "settings.json"));

  const fs::path dir = scratch / "d";
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.string(), dir.string() + " is a directory: name the settings file in it with --file"},
      {dir.string() + "/new/",
       dir.string() + "/new/ ends in / and so names a directory: name the settings file in it "
                      "with --file"},
      {(dir / "fifo").string(),
       (dir / "fifo").string() +
           " is a FIFO (a named pipe), not a regular file: name the settings file itself with "
           "--file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<std::string> done = write(l, c.path);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), c.message);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"fifo"});
  }
}

// A save in progress is waited for: the file read after the pause is the one merged, and one
// that never settles is refused with its content kept.
TEST(ClientRegisterTest, AFileBeingSavedIsReadAgain) {
  const Layout& l = kLayouts[0];
  const std::string half = l.other.substr(0, l.other.size() / 2);
  const struct {
    std::string name;
    std::string first;
    bool keepsChanging;
  } cases[] = {
      {"empty while being written", "", false},
      {"half written", half, false},
      {"never done", half, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir scratch;
    const fs::path file = scratch / "settings.json";
    writeFile(file, c.first);
    int pauses = 0;
    const auto saveMeanwhile = [&] {
      ++pauses;
      if (c.keepsChanging) {
        writeFile(file, half + std::string(static_cast<std::size_t>(pauses), ' '));
      } else if (pauses == 1) {
        writeFile(file, l.other);
      }
    };
    base::Result<std::string> done = write(l, file, false, false, false, saveMeanwhile);
    if (c.keepsChanging) {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().message(),
                file.string() +
                    " left unchanged: another program is writing it (it was incomplete at every "
                    "read): run the command again once it has saved the file");
      EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"settings.json"});
      continue;
    }
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(pauses, 1);  // the read after the first pause found the save done
    EXPECT_EQ(ordered_json::parse(*readFile(file)).dump(), withOurs(l, l.other).dump());
    EXPECT_EQ(readFile(file.string() + ".bak"), l.other);
  }
}

// A secret taken out of the file stays in our backups: the output names each and how to delete
// them.
TEST(ClientRegisterTest, BackupsThatKeepARemovedSecretAreNamed) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.client);
    testsupport::TempDir scratch;
    const fs::path file = scratch / "settings";
    writeFile(file, l.other);
    ASSERT_TRUE(write(l, file, false, false, true).ok());  // .bak: without the secret
    base::Result<std::string> replaced = write(l, file, true);
    ASSERT_TRUE(replaced.ok()) << replaced.error().message();
    const std::string bak2 = file.string() + ".bak.2";
    const std::string note =
        "the client secret of the entry that was there is still in these backups of ours (mode "
        "0600):\n  " +
        bak2 + "\ndelete them once you no longer need them: rm -- " + bak2 + "\n";
    EXPECT_TRUE(replaced->ends_with(note)) << *replaced;
    EXPECT_EQ(modeOf(bak2), 0600);
    EXPECT_NE(readFile(bak2)->find("secret-from-env"), std::string::npos);

    // Removing an entry without the secret names nothing; a backup still holding one is named.
    base::Result<std::string> removed = write(l, file, false, true);
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    EXPECT_EQ(removed->rfind("removed ostrel-pellux from " + file.string() +
                                 "; the previous version is " + file.string() + ".bak.3\n",
                             0),
              0u)
        << *removed;
    EXPECT_EQ(removed->find("secret"), std::string::npos) << *removed;
  }
}

// The secret is found as the merge reads the file: with a trailing comma and a comment too.
TEST(ClientRegisterTest, ASecretInAFileWithTrailingCommasIsNamed) {
  for (const Layout& l : kLayouts) {
    if (l.client != "vscode" && l.client != "zed") continue;
    SCOPED_TRACE(l.client);
    testsupport::TempDir scratch;
    const fs::path file = scratch / "settings.json";
    writeFile(file, l.other);
    ASSERT_TRUE(write(l, file, false, false, true).ok());
    std::string text = *readFile(file);
    text.insert(text.rfind('}'), ", // edited by hand\n");
    writeFile(file, text);
    base::Result<std::string> replaced = write(l, file, true);
    ASSERT_TRUE(replaced.ok()) << replaced.error().message();
    const std::string bak2 = file.string() + ".bak.2";
    EXPECT_TRUE(
        replaced->ends_with("delete them once you no longer need them: rm -- " + bak2 + "\n"))
        << *replaced;
  }
}

// Only the newest backups stay, and only names of ours are removed; the output says which went.
TEST(ClientRegisterTest, BackupsAreBounded) {
  const Layout& l = kLayouts[0];
  testsupport::TempDir scratch;
  const fs::path file = scratch / "settings.json";
  writeFile(file, l.other);
  writeFile(scratch / "settings.json.bak.old", "mine");
  writeFile(scratch / "settings.json.bak.999", "an old one of ours");
  std::string last;
  for (int i = 0; i < 4; ++i) {
    base::Result<std::string> added = write(l, file);
    ASSERT_TRUE(added.ok()) << added.error().message();
    base::Result<std::string> removed = write(l, file, false, true);
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    last = *removed;
  }
  const std::string dir = scratch.path() + "/";
  EXPECT_EQ(last, "removed ostrel-pellux from " + file.string() + "; the previous version is " +
                      dir + "settings.json.bak.1007\nremoved older backups, keeping the newest " +
                      "5: " + dir + "settings.json.bak.1002\n");
  EXPECT_EQ(
      namesIn(scratch.path()),
      (std::vector<std::string>{"settings.json", "settings.json.bak.1003", "settings.json.bak.1004",
                                "settings.json.bak.1005", "settings.json.bak.1006",
                                "settings.json.bak.1007", "settings.json.bak.old"}));
}

// A backup that cannot be written is refused in words that say what to do, and nothing changes.
TEST(ClientRegisterTest, ABackupThatCannotBeMadeSaysWhy) {
  const Layout& l = kLayouts[0];
  testsupport::TempDir scratch;
  const fs::path file = scratch / "settings.json";
  writeFile(file, l.other);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &small);
    base::Result<std::string> done = write(l, file);
    (void)base::writeAll(fds[1], done.ok() ? *done : done.error().message());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(said, file.string() +
                      " left unchanged: cannot keep its previous version in a backup beside it, "
                      "as it is larger than this shell lets a program write (ulimit -f): raise "
                      "that limit and run the command again");
  EXPECT_EQ(readFile(file), l.other);
  EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"settings.json"});
}

// `config --write` ends on SIGTERM while it waits for a file that another program is writing:
// the file stays as that program left it and nothing of ours is left beside it. (A real stop
// signal and a real wait: this is about the process's signal mask.)
TEST(ClientRegisterTest, AStopSignalEndsTheCommand) {
  testsupport::TempDir scratch;
  const fs::path file = scratch / "settings.json";
  writeFile(file, "{\"mcpServers\": {");
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // as main() starts every command
    const int null = ::open("/dev/null", O_WRONLY);
    base::PlainLogger diag(null, "", false);
    Env env = kEnv;
    env["HOME"] = scratch.path();
    const int status = cli::runCommandLine({"config", "gemini", "--write", "--file", file.string()},
                                           base::mapEnv(env), nullptr, {null, null, diag});
    ::_exit(status);
  }
  char event[256];
  const bool opened = ::read(watch, event, sizeof event) > 0;  // it has read the file once
  ::close(watch);
  // The file keeps changing from now on, so the command keeps waiting (up to a second) for it to
  // settle.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::size_t n = 1; !done; ++n) {
      writeFile(file, "{\"mcpServers\": {" + std::string(n % 64, ' '));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const int killed = ::kill(pid, SIGTERM);
  int status = 0;
  const pid_t waited = ::waitpid(pid, &status, 0);
  done = true;
  writer.join();
  ASSERT_TRUE(opened);
  ASSERT_EQ(killed, 0);
  ASSERT_EQ(waited, pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(readFile(file)->rfind("{\"mcpServers\": {", 0), 0u);
  EXPECT_EQ(readFile(file)->find("ostrel-pellux"), std::string::npos);
  EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"settings.json"});
}

// Two runs for one file while an editor saves it, in the order of the reproducer that once lost
// the editor's save: the first run holds the lock from its read to its replace, so the second
// waits for it, and a save met by the replace is read and merged, or kept and named.
TEST(ClientRegisterTest, RunsOfOneFileTakeTurnsBesideAnEditor) {
  const Layout& l = kLayouts[0];
  const std::string editorSave =
      "{\n  \"mcpServers\": {\n    \"edited\": {\"command\": \"/bin/true\"}\n  }\n}\n";
  const std::string secondSave =
      "{\n  \"mcpServers\": {\n    \"edited again\": {\"command\": \"/bin/true\"}\n  }\n}\n";
  const struct {
    const char* name;
    bool alsoAfterSwap;  // the editor saves again between the swap and the swap back
  } cases[] = {{"a save before the swap", false}, {"saves before and after the swap", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir scratch;
    const fs::path file = scratch / "settings.json";
    writeFile(file, l.other);
    const auto saveOver = [&](const std::string& text) {
      writeFile(scratch / "editor.tmp", text);
      ASSERT_EQ(::rename((scratch / "editor.tmp").c_str(), file.c_str()), 0);
    };
    int errBeforeSecond = 0;
    std::optional<base::Result<std::string>> second;
    std::thread secondRun;
    int steps = 0;
    const std::thread::id firstRun = std::this_thread::get_id();
    base::setWriteStepHook([&](base::WriteStep step) {
      // Only the first run's moments before and after its swap; the second run goes its way.
      if (std::this_thread::get_id() != firstRun ||
          (step != base::WriteStep::kReady && step != base::WriteStep::kSwapped)) {
        return;
      }
      if (++steps == 1) {
        // Held from the read on: the directory cannot be locked again meanwhile.
        const base::UniqueFd dir(::open(scratch.path().c_str(), O_RDONLY | O_CLOEXEC));
        errBeforeSecond = ::flock(dir.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        secondRun = std::thread([&] { second.emplace(write(l, file)); });
        saveOver(editorSave);
      } else if (steps == 2 && c.alsoAfterSwap) {
        EXPECT_EQ(step, base::WriteStep::kSwapped);
        saveOver(secondSave);
      }
    });
    registration::SnippetOptions o = snippetOptions();
    base::Result<std::string> first = registration::writeRegistration(
        l.client, o, {file.string(), false, false, [] {}}, base::mapEnv(kEnv));
    secondRun.join();
    base::setWriteStepHook({});
    EXPECT_EQ(errBeforeSecond, EWOULDBLOCK);
    ASSERT_TRUE(first.ok()) << first.error().message();
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->ok()) << second->error().message();
    // The first run merged into the editor's save; the second found its entry there.
    EXPECT_EQ(ordered_json::parse(*readFile(file)).dump(), withOurs(l, editorSave).dump());
    EXPECT_EQ(**second, "ostrel-pellux is already in " + file.string() +
                            " with this content: nothing "
                            "written\n");
    const std::string dir = scratch.path() + "/";
    if (c.alsoAfterSwap) {
      EXPECT_EQ(*first, "another program saved " + file.string() +
                            " while it was being replaced: that save is kept in " + dir +
                            "settings.json.bak.2\nadded ostrel-pellux to " + file.string() +
                            "; the previous version is " + dir + "settings.json.bak.3\n");
      EXPECT_EQ(readFile(dir + "settings.json.bak.2"), secondSave);
      EXPECT_EQ(namesIn(scratch.path()),
                (std::vector<std::string>{"settings.json", "settings.json.bak.2",
                                          "settings.json.bak.3"}));
    } else {
      EXPECT_EQ(*first, "added ostrel-pellux to " + file.string() + "; the previous version is " +
                            dir + "settings.json.bak\n");
      EXPECT_EQ(namesIn(scratch.path()),
                (std::vector<std::string>{"settings.json", "settings.json.bak"}));
    }
  }
}

// Where the directory cannot be locked (NFS), a lock file under the runtime directory stands in
// for it: nothing is made in the client's folder.
TEST(ClientRegisterTest, ALockFileStandsInOutsideTheClientsFolder) {
  const Layout& l = kLayouts[0];
  testsupport::TempDir scratch;
  const fs::path dir = scratch / "project";
  fs::create_directories(dir);
  const fs::path file = dir / "settings.json";
  Env env = kEnv;
  env["XDG_RUNTIME_DIR"] = (scratch / "run").string();
  base::Result<base::DirectoryLock> lock =
      registration::lockSettingsFile(file.string(), base::mapEnv(env), true);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  EXPECT_EQ(lock->dir().rfind((scratch / "run" / "ostrel-pellux-mcp-server/dir-").string(), 0), 0u)
      << lock->dir();
  EXPECT_TRUE(namesIn(dir).empty());
  registration::SnippetOptions o = snippetOptions();
  registration::WriteOptions w{file.string(), false, false, [] {}, true};
  const base::UniqueFd held(::open(lock->dir().c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_NE(::flock(held.get(), LOCK_EX | LOCK_NB), 0);  // the stand-in is the one taken
  lock = base::DirectoryLock();
  base::Result<std::string> done =
      registration::writeRegistration(l.client, o, w, base::mapEnv(env));
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"settings.json"});
}

// A HOME that names no directory is refused for the user's file: it would be made.
TEST(ClientRegisterTest, AMissingHomeIsRefused) {
  testsupport::TempDir scratch;
  Env env = kEnv;
  env["HOME"] = (scratch / "gone").string();
  base::Result<std::string> done = registration::writeRegistration(
      "gemini", snippetOptions(), {"", false, false, [] {}}, base::mapEnv(env));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(), "HOME names a directory that does not exist (" +
                                        (scratch / "gone").string() +
                                        "): set it to your home directory, or name the settings "
                                        "file with --file");
  EXPECT_TRUE(namesIn(scratch.path()).empty());
}

// --remove gives back the file as it was before our write: what our write made (VS Code's inputs,
// a servers object, the file's line breaks) goes, what the user had stays.
TEST(ClientRegisterTest, RemoveGivesBackTheFileBeforeOurWrite) {
  const struct {
    const char* name;
    std::string client;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;                  // the file after --remove
  } cases[] = {
      {"a file our write made", "vscode", std::nullopt, "{}\n"},
      {"VS Code without inputs", "vscode", "{\n  \"servers\": {}\n}\n",
       "{\n  \"servers\": {}\n}\n"},
      {"VS Code, empty inputs of the user's", "vscode",
       "{\"inputs\": [], \"servers\": {\"a\": {\"command\": \"/bin/a\"}}}\n",
       "{\"inputs\": [], \"servers\": {\"a\": {\"command\": \"/bin/a\"}}}\n"},
      {"no servers yet", "gemini", "{\n  \"theme\": \"dark\"\n}\n",
       "{\n  \"theme\": \"dark\"\n}\n"},
      {"mixed line breaks", "gemini",
       "{\r\n  \"mcpServers\": {\n    \"a\": {\"command\": \"/bin/a\"}\n  }\n}\r\n",
       "{\r\n  \"mcpServers\": {\n    \"a\": {\"command\": \"/bin/a\"}\n  }\n}\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout layout{c.client, "", "", ""};
    testsupport::TempDir scratch;
    const fs::path file = scratch / "settings.json";
    if (c.before) writeFile(file, *c.before);
    base::Result<std::string> added = write(layout, file);
    ASSERT_TRUE(added.ok()) << added.error().message();
    EXPECT_EQ(readFile(file)->find("\"inputs\": []"), std::string::npos) << *readFile(file);
    base::Result<std::string> removed = write(layout, file, false, true);
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    EXPECT_EQ(readFile(file), c.after);
  }
}

// A secret is found in the backups in every string form the file's format allows: escaped in
// JSON, or in TOML's other kinds of string, which the library picks for a secret that holds
// quotes and backslashes.
TEST(ClientRegisterTest, ASecretIsFoundInEveryFormItMayTake) {
  const struct {
    const char* name;
    std::string client;
    std::string secret;
    std::string byHand;  // the file with our entry as a user may write it; empty: --with-secret
  } cases[] = {
      {"TOML, quotes and a backslash", "codex", "q\"b\\s'x", ""},
      {"JSON escapes", "gemini", "ABC/x",
       "{\"mcpServers\": {\"ostrel-pellux\": {\"command\": \"/usr/bin/ostrel-pellux-mcp-server\", "
       "\"env\": {\"ZEL_CLIENT_SECRET\": \"\\u0041BC\\/x\"}}}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir scratch;
    const fs::path file = scratch / "settings";
    Env env = kEnv;
    env["ZEL_CLIENT_SECRET"] = c.secret;
    registration::SnippetOptions o = snippetOptions();
    o.withSecret = true;
    if (c.byHand.empty()) {
      base::Result<std::string> added = registration::writeRegistration(
          c.client, o, {file.string(), false, false, [] {}}, base::mapEnv(env));
      ASSERT_TRUE(added.ok()) << added.error().message();
      ASSERT_EQ(readFile(file)->find(c.secret), std::string::npos) << *readFile(file);
    } else {
      writeFile(file, c.byHand);
    }
    base::Result<std::string> removed = registration::writeRegistration(
        c.client, snippetOptions(), {file.string(), true, false, [] {}}, base::mapEnv(env));
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    const std::string bak = file.string() + ".bak";
    EXPECT_TRUE(removed->ends_with("delete them once you no longer need them: rm -- " + bak + "\n"))
        << *removed;
  }
}

}  // namespace

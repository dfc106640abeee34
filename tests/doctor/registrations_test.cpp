/*
 * Plants client settings files under a scratch HOME and a scratch project, runs the doctor's
 * registration check on them and compares its answer with exact text. The check gets its
 * environment and project path as arguments, so the files of whoever runs the tests play no part.
 * Its results then go through two printers, one for lines and one for JSON, and both are held
 * against the same expectations. The last test skips the check and feeds hand-made results to the
 * full report. Wherever "this binary" is expected, it means the running test executable.
 */
#include "doctor/registrations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "doctor/doctor.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string, std::less<>>;

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the mode changes. Setting the mode explicitly keeps the result independent of the umask.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// The foreign "other" server comes first, so a check that looked only at the first entry would
// fail. The three arguments are spliced in unescaped: name and command must need no JSON escaping,
// and env must itself be a JSON object.
std::string entry(const std::string& name, const std::string& command,
                  const std::string& env = "{}") {
  return "{\"mcpServers\": {\"other\": {\"command\": \"/bin/cat\"}, \"" + name +
         "\": {\"command\": \"" + command + "\", \"args\": [\"stdio\"], \"env\": " + env + "}}}\n";
}

// A scratch HOME and a project, a client file of each kind in them, and the lines doctor prints
// for them: in the client table's order, the user's files first.
TEST(RegistrationsTest, EveryKindOfClientFile) {
  const testsupport::TempDir scratch;
  const fs::path home = fs::path(scratch.path()) / "home";
  const fs::path project = fs::path(scratch.path()) / "project";
  const fs::path bin = fs::path(scratch.path()) / "bin";
  // Resolved through /proc because the check runs inside this process; the path it calls "this
  // binary" is therefore that of the test program.
  const std::string self = fs::canonical("/proc/self/exe").string();
  // The directory "gone" is never created, so this command cannot be found.
  const std::string missing = scratch.path() + "/gone/ostrel-pellux-mcp-server";
  const std::string plain = scratch.path() + "/plain";
  // The file exists but has no execute bit, which separates "not executable" from "does not
  // exist".
  writeFile(plain, "#!/bin/sh\n", fs::perms(0644));
  // The binary through a link on PATH is still this binary.
  fs::create_directories(bin);
  // The Codex case names its command without a directory. It is found through this link, and it
  // counts as current only if the link is followed to its target.
  fs::create_symlink(self, bin / "ostrel-pellux-mcp-server");
  const std::string secret = "the-secret-value";

  // The order of the rows matters: row n is compared with the n-th printed line and, further down,
  // with element n of the JSON array.
  const struct {
    fs::path file;
    std::string content;
    std::string line;  // "" for a file that shows no line
  } cases[] = {
      {home / ".copilot/mcp-config.json", entry("ostrel-pellux", self),
       "[pass] registration: copilot " + (home / ".copilot/mcp-config.json").string() +
           ": \"ostrel-pellux\" runs " + self + ", this binary"},
      {home / ".cursor/mcp.json", entry("ostrel-pellux", missing),
       "[warn] registration: cursor " + (home / ".cursor/mcp.json").string() +
           ": \"ostrel-pellux\" runs " + missing + ", which does not exist Fix: " + self +
           " config cursor --write --force"},
      {home / ".config/Code/User/mcp.json",
       "{\"servers\": {\"ostrel-pellux\": {\"type\": \"stdio\", \"command\": \"/bin/true\"}}}",
       "[warn] registration: vscode " + (home / ".config/Code/User/mcp.json").string() +
           ": \"ostrel-pellux\" runs /bin/true, which is another file than this binary Fix: " +
           self + " config vscode --write --force"},
      {home / ".codeium/windsurf/mcp_config.json", entry("ostrel-pellux", plain),
       "[warn] registration: windsurf " + (home / ".codeium/windsurf/mcp_config.json").string() +
           ": \"ostrel-pellux\" runs " + plain + ", which is not executable Fix: " + self +
           " config windsurf --write --force"},
      {home / ".gemini/settings.json", "{\"mcpServers\": {\"other\": {\"command\": \"/bin/cat\"}}}",
       "[none] registration: gemini " + (home / ".gemini/settings.json").string() +
           ": no entry of ours"},
      // Codex's TOML, the secret in the file: shown by its fingerprint only.
      {home / ".codex/config.toml",
       "[mcp_servers.ostrel-pellux]\ncommand = \"ostrel-pellux-mcp-server\"\nargs = "
       "[\"stdio\"]\nenv = { ZEL_CLIENT_SECRET = \"" +
           secret + "\" }\n",
       "[pass] registration: codex " + (home / ".codex/config.toml").string() +
           ": \"ostrel-pellux\" runs ostrel-pellux-mcp-server (on PATH: " +
           (bin / "ostrel-pellux-mcp-server").string() +
           "), this binary; it holds ZEL_CLIENT_SECRET (" + doctor::fingerprint(secret) + ")"},
      // OpenCode's command list, its variables as {env:NAME}: no secret.
      {home / ".config/opencode/opencode.json",
       "{\"mcp\": {\"ostrel-pellux\": {\"type\": \"local\", \"command\": [\"" + self +
           "\", \"stdio\"], \"environment\": {\"ZEL_CLIENT_SECRET\": "
           "\"{env:ZEL_CLIENT_SECRET}\"}}}}",
       "[pass] registration: opencode " + (home / ".config/opencode/opencode.json").string() +
           ": \"ostrel-pellux\" runs " + self + ", this binary"},
      // Another name that runs a binary of ours: the fix takes it out and writes ours; a
      // placeholder is no secret.
      {project / ".mcp.json",
       entry("pellux", "ostrel-pellux-mcp-server-nowhere/ostrel-pellux-mcp-server",
             "{\"ZEL_CLIENT_SECRET\": \"${ZEL_CLIENT_SECRET}\"}"),
       "[warn] registration: claude-code .mcp.json: \"pellux\" runs "
       "ostrel-pellux-mcp-server-nowhere/ostrel-pellux-mcp-server, which does not exist Fix: " +
           self + " config claude-code --write --remove --name pellux --file .mcp.json && " + self +
           " config claude-code --write --force --file .mcp.json"},
      // Comments and trailing commas are what these files may hold.
      {project / ".cursor/mcp.json",
       "// mine\n{\"mcpServers\": {\"ostrel-pellux\": {\"command\": \"" + self + "\"},},}\n",
       "[pass] registration: cursor .cursor/mcp.json: \"ostrel-pellux\" runs " + self +
           ", this binary"},
      {project / ".vscode/mcp.json", "{\"servers\": {",
       "[warn] registration: vscode .vscode/mcp.json: it does not parse as JSON: "},
      {project / ".codex/config.toml", "[mcp_servers.ostrel-pellux\n",
       "[warn] registration: codex .codex/config.toml: it does not parse as TOML: "},
  };
  // All the files are in place before the single check, so one run has to keep the clients, and
  // the user's and the project's files, apart.
  for (const auto& c : cases) writeFile(c.file, c.content);
  // The link's directory leads PATH, so the bare command name resolves there and not to an
  // installed copy.
  const Env env = {{"HOME", home.string()}, {"PATH", bin.string() + ":/usr/bin:/bin"}};
  const std::vector<doctor::RegistrationResult> results =
      doctor::checkRegistrations(base::mapEnv(env), project.string());
  const std::string text = doctor::registrationLines(results);
  // An assertion, not an expectation: with a different count, rows and lines would no longer pair
  // up and each later message would mislead.
  ASSERT_EQ(results.size(), std::size(cases)) << text;
  // Offset in the text where the current row's line begins; it moves past one line feed per row.
  std::size_t at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    const std::size_t end = text.find('\n', at);
    // Going on without a line feed would set the offset to npos + 1, which wraps to 0, and the
    // next row would be compared with the first line again.
    ASSERT_NE(end, std::string::npos) << text;
    const std::string line = text.substr(at, end - at);
    // A parse failure's own words follow.
    EXPECT_EQ(line.substr(0, c.line.size()), c.line);
    // The rows for the two broken files hold only the start of their line, because the parser's
    // message comes next and its wording is not fixed here. The fixed ending after that message is
    // checked instead. Other rows must match to the last character.
    if (line.find("does not parse") != std::string::npos) {
      EXPECT_NE(line.find(": the client cannot read it either"), std::string::npos) << line;
    } else {
      EXPECT_EQ(line, c.line);
    }
    at = end + 1;
  }
  // Holds only if the last line ended in a line feed and no further line follows it.
  EXPECT_EQ(at, text.size()) << "one line per result:\n" << text;
  // The secret stands in the Codex file in plain text, so this fails if the report quotes the
  // value instead of its fingerprint.
  EXPECT_EQ(text.find(secret), std::string::npos);

  // The same in JSON.
  const nlohmann::ordered_json doc = doctor::registrationsJSON(results);
  // The indexes below are the row numbers of the table, counted from 0: 4 is the Gemini file with
  // no entry of ours, 9 the cut-off .vscode/mcp.json.
  ASSERT_EQ(doc.size(), std::size(cases));
  EXPECT_EQ(doc.at(0).at("state"), "current");
  // A registration that needs no change has no "fix" key at all, not an empty one.
  EXPECT_FALSE(doc.at(0).contains("fix"));
  EXPECT_EQ(doc.at(1).at("state"), "missing");
  EXPECT_EQ(doc.at(1).at("fix"), self + " config cursor --write --force");
  EXPECT_EQ(doc.at(2).at("state"), "another file");
  EXPECT_EQ(doc.at(3).at("state"), "not executable");
  EXPECT_EQ(doc.at(4).at("state"), "none");
  EXPECT_EQ(doc.at(5).at("client"), "codex");
  // Files in the project are reported relative to it, while those under HOME keep their full path.
  EXPECT_EQ(doc.at(7).at("file"), ".mcp.json");
  EXPECT_EQ(doc.at(9).at("state"), "unreadable");
  EXPECT_EQ(doc.dump().find(secret), std::string::npos);
}

// Claude Code's own ~/.claude.json: its user servers and those of the current project, read and
// never written; the fix goes through Claude Code's own command.
TEST(RegistrationsTest, ClaudeCodesOwnFile) {
  const testsupport::TempDir scratch;
  const fs::path home = fs::path(scratch.path()) / "home";
  const fs::path project = fs::path(scratch.path()) / "project";
  // Must come before the canonical() call below, which throws for a path that does not exist.
  fs::create_directories(project);
  const std::string self = fs::canonical("/proc/self/exe").string();
  // The "projects" object is keyed by absolute path. Using the resolved form on both sides keeps
  // the match when the temporary directory is itself reached through a link.
  const std::string here = fs::canonical(project).string();
  const std::string stale = scratch.path() + "/old/ostrel-pellux-mcp-server";
  const auto server = [](const std::string& command) {
    return "{\"type\": \"stdio\", \"command\": \"" + command + "\", \"args\": [\"stdio\"]}";
  };
  const std::string file = (home / ".claude.json").string();
  // Of the five servers three are to be reported: "ostrel-pellux" and "zel" at user level, and the
  // entry of the current project. "other" runs a foreign command, and "/elsewhere" is a different
  // project, so its stale entry must stay out.
  const std::string content =
      "{\"numStartups\": 3, \"mcpServers\": {\"ostrel-pellux\": " + server(self) +
      ", \"zel\": " + server(stale) + ", \"other\": " + server("/bin/cat") +
      "}, \"projects\": {\"/elsewhere\": {\"mcpServers\": {\"ostrel-pellux\": " + server(stale) +
      "}}, \"" + here + "\": {\"mcpServers\": {\"ostrel-pellux\": " + server(stale) + "}}}}";
  writeFile(file, content);
  const std::vector<doctor::RegistrationResult> results = doctor::checkRegistrations(
      base::mapEnv({{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}), project.string());
  // Shared by both warnings. What follows differs in scope: a top-level entry is removed with "-s
  // user", one under a project with "-s local".
  const std::string missing = ", which does not exist Fix: claude mcp remove ";
  EXPECT_EQ(doctor::registrationLines(results),
            "[pass] registration: claude-code " + file + ": \"ostrel-pellux\" runs " + self +
                ", this binary\n"
                "[warn] registration: claude-code " +
                file + ": \"zel\" runs " + stale + missing + "zel -s user && eval \"$(" + self +
                " config claude-code)\"\n"
                "[warn] registration: claude-code " +
                file + " (project " + here + "): \"ostrel-pellux\" runs " + stale + missing +
                "ostrel-pellux -s local && eval \"$(" + self + " config claude-code)\"\n");
  // Compares the whole file, so even a rewrite that only changed the layout would show.
  EXPECT_EQ(testsupport::readFile(file), content);

  // CLAUDE_CONFIG_DIR moves it.
  const fs::path moved = fs::path(scratch.path()) / "claude";
  // HOME points to a directory that does not exist here, so the one result can come only from the
  // moved file.
  writeFile(moved / ".claude.json", "{\"mcpServers\": {\"ostrel-pellux\": " + server(self) + "}}");
  const std::vector<doctor::RegistrationResult> elsewhere = doctor::checkRegistrations(
      base::mapEnv({{"HOME", scratch.path() + "/nohome"}, {"CLAUDE_CONFIG_DIR", moved.string()}}),
      project.string());
  // Guards the [0] below, which would be undefined on an empty vector.
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].file, (moved / ".claude.json").string());
  EXPECT_EQ(elsewhere[0].state, doctor::Registered::kCurrent);
}

// The empty scratch directory serves as both HOME and project. The text form still says that
// nothing was found and where it looked, while the JSON form is a plain empty array.
TEST(RegistrationsTest, NoClientFileAtAll) {
  const testsupport::TempDir scratch;
  const std::vector<doctor::RegistrationResult> results =
      doctor::checkRegistrations(base::mapEnv({{"HOME", scratch.path()}}), scratch.path());
  const std::string text = doctor::registrationLines(results);
  // rfind() with position 0 can match only at the very start, so this is a prefix test; the list
  // of places looked at is left open.
  EXPECT_EQ(text.rfind("[none] registrations: no client settings file found (looked at ", 0), 0u)
      << text;
  EXPECT_EQ(doctor::registrationsJSON(results), nlohmann::ordered_json::array());
}

// The registrations come after the checks' lines and count in neither the summary nor "ok".
TEST(RegistrationsTest, InTheReport) {
  const std::vector<doctor::CheckResult> checks = {{"variables", doctor::Mark::kPass, "fine", ""}};
  const std::vector<doctor::RegistrationResult> registrations = {
      {"cursor", "/h/.cursor/mcp.json", doctor::Registered::kMissing, "\"ostrel-pellux\" runs /x",
       "ostrel-pellux-mcp-server config cursor --write --force"}};
  const std::string text = doctor::formatResults(checks, &registrations, {});
  // The same report without registrations, used below as the measure of what they may add.
  const std::string plainText = doctor::formatResults(checks, {});
  const std::string line =
      "[warn] registration: cursor /h/.cursor/mcp.json: \"ostrel-pellux\" runs /x Fix: "
      "ostrel-pellux-mcp-server config cursor --write --force\n";
  // Takes the plain report, drops its first line and puts the check's line and the registration's
  // line in front. Thus the registration adds exactly one line, after the checks, and changes
  // nothing else.
  EXPECT_EQ(text, "[pass] variables: fine\n" + line + plainText.substr(plainText.find('\n') + 1));
  // Searching back from size - 2 skips the final line feed and stops at the one before, which
  // leaves just the last line. It counts 0 warnings although a "[warn]" line stands above it.
  EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), "1 passed, 0 warnings, 0 failed\n");

  const nlohmann::json doc =
      nlohmann::json::parse(doctor::formatResults(checks, &registrations, {true}));
  // Stays true with a missing registration in the list.
  EXPECT_EQ(doc.at("ok"), true);
  EXPECT_EQ(doc.at("registrations").at(0).at("state"), "missing");
  EXPECT_EQ(doc.at("registrations").at(0).at("fix"),
            "ostrel-pellux-mcp-server config cursor --write --force");
  // Without a registrations argument the key is absent, so a reader can tell "not looked at" from
  // an empty list.
  EXPECT_FALSE(
      nlohmann::json::parse(doctor::formatResults(checks, {true})).contains("registrations"));
}

}  // namespace

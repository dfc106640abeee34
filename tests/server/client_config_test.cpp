/*
 * Checks the configuration snippets printed for each MCP client by reading them back the way a
 * client would: through a real shell, a TOML parser or a JSON parser. The entry found that way is
 * compared with the command, arguments and environment that went in, so quoting mistakes show up
 * as changed values. Further tests cover which values are copied from the environment, the
 * refusals, the config command line and the shell quoting itself. The shell helpers at the top
 * carry the claude-code, codex and quoting checks, and need /bin/sh, xargs and, for codex,
 * python3.
 */
#include "server/client_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "server/cli.h"

namespace {

using json = nlohmann::json;
using Env = std::map<std::string, std::string, std::less<>>;

// All three variables are set here; tests about missing or empty ones bring their own map.
const Env kEnv = {{"ZEL_CLIENT_ID", "id-from-env"},
                  {"ZEL_CLIENT_SECRET", "secret-from-env"},
                  {"ZEL_PROJECT_ID", "project-from-env"}};

// Runs `command` through /bin/sh with `input` on standard input; standard output and status.
std::pair<std::string, int> shell(const std::string& command, const std::string& input = "") {
  const std::string dir = ::testing::TempDir();
  // A pipe from popen goes one way and is used for the output here, so the input travels through a
  // file. The process ID keeps test processes running in parallel apart.
  const std::string in = dir + "/shell-input-" + std::to_string(::getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command opens it.
  std::ofstream(in, std::ios::binary) << input;
  // The redirection is appended at the end, so it applies to the last command in the string.
  FILE* p = ::popen((command + " < '" + in + "'").c_str(), "r");
  std::string out;
  char buf[4096];
  // Appending by count keeps NUL bytes in the output, which shellWords relies on to separate
  // words.
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  std::filesystem::remove(in);
  // A command ended by a signal has no exit status and is reported as -1.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The words of a command line as /bin/sh splits them.
std::vector<std::string> shellWords(const std::string& line) {
  // The line arrives as NUL-terminated input, so xargs passes it on untouched as $0 of the inner
  // shell, and eval then splits it just once. Each resulting word is printed with a NUL after it:
  // x 'a b' comes back as "x", NUL, "a b", NUL.
  const auto [out, status] = shell("xargs -0 sh -c 'eval \"set -- $0\"; printf \"%s\\0\" \"$@\"'",
                                   line + std::string(1, '\0'));
  EXPECT_EQ(status, 0);
  std::vector<std::string> words;
  std::size_t start = 0;
  // Words end at a NUL rather than being separated by one, so empty words survive: "x", NUL, NUL
  // gives "x" and "".
  for (std::size_t z = out.find('\0'); z != std::string::npos; z = out.find('\0', start)) {
    words.push_back(out.substr(start, z - start));
    start = z + 1;
  }
  return words;
}

// tomllib entered Python's standard library in 3.11. An older Python, or none at all, gives a
// non-zero status.
bool havePythonToml() { return shell("python3 -c 'import tomllib' 2>/dev/null").second == 0; }

// The server's entry of a snippet, read back in the client's format: {command, args, env, ...}.
json entryOf(const std::string& client, const std::string& snippet, json* whole = nullptr) {
  json doc;
  if (client == "claude-code") {
    const std::vector<std::string> words = shellWords(snippet);
    EXPECT_EQ(words.size(), 7u) << snippet;
    // EXPECT_EQ does not leave the function, and ASSERT_EQ cannot be used in one that returns a
    // value, so this return guards the indexing below.
    if (words.size() != 7) return json();
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 3),
              (std::vector<std::string>{"claude", "mcp", "add-json"}));
    EXPECT_EQ(words[3], "ostrel-pellux");
    EXPECT_EQ(words[5], "-s");
    EXPECT_EQ(words[6], "user");
    // Here the JSON argument is the entry itself, without an outer object keyed by server name, so
    // whole and the result are the same document.
    doc = json::parse(words[4]);
    EXPECT_EQ(doc.at("type"), "stdio");
    if (whole) *whole = doc;
    return doc;
  }
  if (client == "codex") {
    // Python turns the TOML into JSON, so that the rest of the test can treat it like the other
    // formats. The bytes come from sys.stdin.buffer because tomllib.load wants a binary file.
    const auto [out, status] = shell(
        "python3 -c 'import sys, tomllib, json; print(json.dumps(tomllib.load(sys.stdin.buffer)))'",
        snippet);
    EXPECT_EQ(status, 0) << snippet;
    doc = json::parse(out);
    if (whole) *whole = doc;
    return doc.at("mcp_servers").at("ostrel-pellux");
  }
  doc = json::parse(snippet);  // throws (and fails the test) on anything but one JSON document
  if (whole) *whole = doc;
  if (client == "vscode") {
    EXPECT_EQ(doc.at("servers").at("ostrel-pellux").at("type"), "stdio");
    return doc.at("servers").at("ostrel-pellux");
  }
  // Zed has its own top-level key; the clients that reach the last line share "mcpServers".
  if (client == "zed") return doc.at("context_servers").at("ostrel-pellux");
  return doc.at("mcpServers").at("ostrel-pellux");
}

TEST(ClientConfigTest, EverySnippetParsesAndStartsTheServer) {
  const struct {
    std::string client;
    std::string id, secret, project;  // the placeholders in the client's own syntax
  } cases[] = {
      {"claude-code", "${ZEL_CLIENT_ID}", "${ZEL_CLIENT_SECRET}", "${ZEL_PROJECT_ID}"},
      {"claude-desktop", "<ZEL service principal client ID>",
       "<ZEL service principal client secret>", "<Ostrel Pellux project ID>"},
      {"cursor", "${env:ZEL_CLIENT_ID}", "${env:ZEL_CLIENT_SECRET}", "${env:ZEL_PROJECT_ID}"},
      {"vscode", "${input:zel-client-id}", "${input:zel-client-secret}", "${input:zel-project-id}"},
      {"windsurf", "${env:ZEL_CLIENT_ID}", "${env:ZEL_CLIENT_SECRET}", "${env:ZEL_PROJECT_ID}"},
      {"gemini", "${ZEL_CLIENT_ID}", "${ZEL_CLIENT_SECRET}", "${ZEL_PROJECT_ID}"},
      {"codex", "<ZEL service principal client ID>", "<ZEL service principal client secret>",
       "<Ostrel Pellux project ID>"},
      {"zed", "<ZEL service principal client ID>", "<ZEL service principal client secret>",
       "<Ostrel Pellux project ID>"},
      {"generic", "<ZEL service principal client ID>", "<ZEL service principal client secret>",
       "<Ostrel Pellux project ID>"},
  };
  // The table must have as many rows as there are known clients, so adding a client without a row
  // here fails the test.
  ASSERT_EQ(server::clientNames().size(), std::size(cases));
  // A path and a value that need quoting in every format.
  server::SnippetOptions options;
  // Holds a space, both kinds of quote and a backslash, each special in at least one of the shell,
  // JSON and TOML.
  options.command = "/opt/it's \"odd\"/bin\\ostrel-pellux-mcp-server";
  // The dollar forms must come back literally: a shell that expanded $HOME would change the value.
  // The tab and the non-ASCII letter test the string escapes.
  options.extraEnv = {"ZEL_AUTH_URL=https://auth.example:8443", "HTTPS_PROXY=http://p:3128",
                      "NOTE=tab\there 'q' \"dq\" $HOME ${HOME} \\ ü"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    // A missing TOML reader is a failure here and not a skip, so the codex snippet cannot go
    // unchecked unnoticed.
    if (c.client == "codex" && !havePythonToml()) {
      ADD_FAILURE() << "python3 with tomllib (Python 3.11) is needed to read the TOML snippet";
      continue;
    }
    // With an empty environment and neither copying option set, the credentials must appear as the
    // client's placeholders.
    base::Result<std::string> snippet = server::clientSnippet(c.client, options, base::mapEnv({}));
    ASSERT_TRUE(snippet.ok()) << snippet.error().message();
    const json entry = entryOf(c.client, *snippet);
    EXPECT_EQ(entry.at("command"), options.command);
    EXPECT_EQ(entry.at("args"), json::array({"stdio"}));
    const json expectedEnv = {
        {"ZEL_CLIENT_ID", c.id},          {"ZEL_CLIENT_SECRET", c.secret},
        {"ZEL_PROJECT_ID", c.project},    {"ZEL_AUTH_URL", "https://auth.example:8443"},
        {"HTTPS_PROXY", "http://p:3128"}, {"NOTE", "tab\there 'q' \"dq\" $HOME ${HOME} \\ ü"}};
    // Comparing whole objects also catches a variable that should not be there.
    EXPECT_EQ(entry.at("env"), expectedEnv);
  }
}

TEST(ClientConfigTest, VSCodeAsksForWhatTheFileDoesNotHold) {
  json doc;
  // The first flag copies the ID and the project from the environment but leaves the secret out;
  // the second one, used further down, copies the secret too.
  base::Result<std::string> snippet = server::clientSnippet(
      "vscode", {"/bin/x", "ostrel-pellux", true, false, {}}, base::mapEnv(kEnv));
  ASSERT_TRUE(snippet.ok());
  const json entry = entryOf("vscode", *snippet, &doc);
  EXPECT_EQ(entry.at("env").at("ZEL_CLIENT_ID"), "id-from-env");
  EXPECT_EQ(entry.at("env").at("ZEL_CLIENT_SECRET"), "${input:zel-client-secret}");
  // One prompt is left, for the secret; the two values already filled in must not be asked for
  // again.
  EXPECT_EQ(doc.at("inputs"), json::parse(R"([{"type":"promptString","id":"zel-client-secret",
      "description":"ZEL service principal client secret","password":true}])"));
  // Searches the raw text, so a secret in any part of the snippet would be found, not just one in
  // the entry.
  EXPECT_EQ(snippet->find("secret-from-env"), std::string::npos);

  // The secret flag alone is enough to fill in all three values, and with nothing left to ask the
  // inputs key disappears.
  snippet = server::clientSnippet("vscode", {"/bin/x", "ostrel-pellux", false, true, {}},
                                  base::mapEnv(kEnv));
  ASSERT_TRUE(snippet.ok());
  const json full = entryOf("vscode", *snippet, &doc);
  EXPECT_FALSE(doc.contains("inputs"));
  EXPECT_EQ(full.at("env"), json({{"ZEL_CLIENT_ID", "id-from-env"},
                                  {"ZEL_CLIENT_SECRET", "secret-from-env"},
                                  {"ZEL_PROJECT_ID", "project-from-env"}}));
}

TEST(ClientConfigTest, TheSecretIsPrintedOnlyWhenAskedFor) {
  for (const std::string& client : server::clientNames()) {
    SCOPED_TRACE(client);
    // Skipping is enough here, because EverySnippetParsesAndStartsTheServer already fails without
    // the TOML reader.
    if (client == "codex" && !havePythonToml()) continue;
    base::Result<std::string> withEnv = server::clientSnippet(
        client, {"/bin/x", "ostrel-pellux", true, false, {"ZEL_PROJECT_ID=override"}},
        base::mapEnv(kEnv));
    ASSERT_TRUE(withEnv.ok());
    EXPECT_EQ(withEnv->find("secret-from-env"), std::string::npos);
    const json env = entryOf(client, *withEnv).at("env");
    EXPECT_EQ(env.at("ZEL_CLIENT_ID"), "id-from-env");
    // An explicit variable wins over the one from the environment. It replaces the entry instead
    // of adding one, so the size stays at three.
    EXPECT_EQ(env.at("ZEL_PROJECT_ID"), "override");
    EXPECT_EQ(env.size(), 3u);

    base::Result<std::string> withSecret = server::clientSnippet(
        client, {"/bin/x", "ostrel-pellux", false, true, {}}, base::mapEnv(kEnv));
    ASSERT_TRUE(withSecret.ok());
    EXPECT_EQ(entryOf(client, *withSecret).at("env").at("ZEL_CLIENT_SECRET"), "secret-from-env");
  }
}

// Each row pairs one bad request with its exact message. A variable name must be non-empty and
// must not start with a digit, the secret cannot come in through --env, and a variable that is set
// but empty counts as not set, as the last row shows.
TEST(ClientConfigTest, Refusals) {
  const struct {
    std::string client;
    server::SnippetOptions options;
    Env env;
    std::string message;
  } cases[] = {
      {"claude",
       {},
       {},
       "unknown client \"claude\" (one of: claude-code, claude-desktop, cursor, "
       "vscode, windsurf, gemini, codex, zed, generic)"},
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    base::Result<std::string> snippet =
        server::clientSnippet(c.client, c.options, base::mapEnv(c.env));
    // Stops the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(snippet.ok());
    EXPECT_EQ(snippet.error().message(), c.message);
  }
}

// The command line: the running binary's path, the list, and the parser's failure style.
TEST(ClientConfigTest, CommandLine) {
  const std::string dir = ::testing::TempDir();
  // Runs one command line with both streams going to files and returns its exit status. The files
  // are truncated on each run, so out and err hold the output of the latest run alone.
  auto run = [&](const std::vector<std::string>& args, std::string& out, std::string& err) {
    const std::string outPath = dir + "/config-out", errPath = dir + "/config-err";
    const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::PlainLogger diag(e, "", false);
    const int status = server::runCommandLine(
        args, base::mapEnv(kEnv),
        [](base::Logger&, const std::string&, const std::string&, const std::string&) {
          ADD_FAILURE() << "the server must not start";
          return base::okStatus();
        },
        server::CliStreams{o, e, diag});
    ::close(o);
    ::close(e);
    // Read after both descriptors are closed.
    std::ifstream fo(outPath), fe(errPath);
    out.assign(std::istreambuf_iterator<char>(fo), {});
    err.assign(std::istreambuf_iterator<char>(fe), {});
    return status;
  };
  std::string out, err;
  ASSERT_EQ(run({"config"}, out, err), 0);
  for (const std::string& name : server::clientNames()) {
    EXPECT_NE(out.find(name + " "), std::string::npos) << name;
  }
  EXPECT_EQ(err, "");

  // One flag stands before the client name and one after it, so the parser has to accept both
  // positions.
  ASSERT_EQ(run({"config", "--env", "ZEL_API_TLS=disabled", "generic", "--with-env"}, out, err), 0);
  const json entry = json::parse(out).at("mcpServers").at("ostrel-pellux");
  // Without a path given, the snippet names the running binary, which here is the test program.
  // canonical resolves the /proc link to the real path.
  EXPECT_EQ(entry.at("command"), std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(entry.at("env").at("ZEL_API_TLS"), "disabled");
  EXPECT_EQ(entry.at("env").at("ZEL_PROJECT_ID"), "project-from-env");

  EXPECT_EQ(run({"config", "nope"}, out, err), 1);
  EXPECT_EQ(out,
            "unknown client \"nope\" (one of: claude-code, claude-desktop, cursor, vscode, "
            "windsurf, gemini, codex, zed, generic)\n");
  // The bare message goes to standard output and the prefixed one, with a usage hint, to standard
  // error. out already ends in a newline, so the hint starts a line of its own.
  EXPECT_EQ(err, "Error: " + out + "Run 'ostrel-pellux-mcp-server config --help' for usage.\n");
  EXPECT_EQ(run({"config", "generic", "cursor"}, out, err), 1);
  EXPECT_EQ(out, "accepts at most 1 arg(s), received 2\n");
  // The flag is the last word, so there is nothing left to take as its value.
  EXPECT_EQ(run({"config", "generic", "--env"}, out, err), 1);
  EXPECT_EQ(out, "flag needs an argument: --env\n");
}

// A plain word stays as it is, and an empty one becomes '' so that it is not lost. A single quote
// cannot stand inside single quotes, so it's becomes 'it', an escaped quote and 's' joined
// together.
TEST(ShellQuoteTest, Words) {
  const struct {
    std::string in, out;
  } cases[] = {{"plain/path-1.0", "plain/path-1.0"},
               {"", "''"},
               {"a b", "'a b'"},
               {"it's", "'it'\\''s'"},
               {"$HOME", "'$HOME'"},
               {"{\"a\":1}", "'{\"a\":1}'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(server::shellQuote(c.in), c.out);
    // Reads the quoted word back through a real shell. The leading x makes a lost empty word
    // visible: printf without arguments still prints one NUL, which would look like a single empty
    // word.
    EXPECT_EQ(shellWords("x " + server::shellQuote(c.in)), (std::vector<std::string>{"x", c.in}));
  }
}

}  // namespace

#include "cli/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>

#include "base/files.h"
#include "base/log.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {

struct Call {
  std::string projectID, clientID, clientSecret;
  base::Level minLevel;
  bool loggerOnStderr;
};

const std::map<std::string, std::string, std::less<>> kAllSet = {
    {"ZEL_CLIENT_ID", "id"}, {"ZEL_CLIENT_SECRET", "secret"}, {"ZEL_PROJECT_ID", "project"}};

// Runs the command line with a recording stand-in for the server.
struct Cli {
  int run(const std::vector<std::string>& args,
          std::map<std::string, std::string, std::less<>> env = kAllSet,
          base::Status serveOutcome = base::okStatus()) {
    calls_.clear();
    cli::StdioRunner runner = [&](base::Logger& logger, const std::string& projectID,
                                  const std::string& clientID,
                                  const std::string& clientSecret) -> base::Status {
      calls_.push_back(
          {projectID, clientID, clientSecret, logger.minLevel(), logger.fd() == err_.fd()});
      return serveOutcome;
    };
    return cli::runCommandLine(args, base::mapEnv(std::move(env)), runner,
                               cli::CliStreams{out_.fd(), err_.fd(), diag_});
  }

  testsupport::LogCapture out_, err_, diagOut_;
  base::PlainLogger diag_{diagOut_.fd(), "", true};
  std::vector<Call> calls_;
};

const char kRootHelp[] = R"(A Ostrel Pellux MCP server that handles various tools and resources.

Usage:
  ostrel-pellux-mcp-server [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  config      Print what an MCP client needs to start this server
  doctor      Check the settings, the network, the token and the project
  help        Help about any command
  stdio       Start stdio server

Flags:
  -h, --help              help for ostrel-pellux-mcp-server
      --log-file string   Path to log file
  -v, --version           version for ostrel-pellux-mcp-server

Use "ostrel-pellux-mcp-server [command] --help" for more information about a command.
)";

const char kStdioUsage[] = R"(Usage:
  ostrel-pellux-mcp-server stdio [flags]

Flags:
  -h, --help   help for stdio

Global Flags:
      --log-file string   Path to log file
)";

const char kVersion[] =
    "Ostrel Pellux MCP Server\nVersion: 1.0.0\nCommit: \nBuild Date: 1970-01-01T00:00:01Z\n";

TEST(CliTest, HelpVersionAndParserFailures) {
  const std::string stdioHelp =
      "Start a server that communicates via standard input/output streams using JSON-RPC "
      "messages.\n\n" +
      std::string(kStdioUsage);
  const std::string rootUsage =
      std::string(kRootHelp).substr(std::string(kRootHelp).find("Usage:"));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 0, kRootHelp, ""},
      {{"--log-file", "x.log"}, 0, kRootHelp, ""},
      {{"--help"}, 0, kRootHelp, ""},
      {{"-h"}, 0, kRootHelp, ""},
      {{"help"}, 0, kRootHelp, ""},
      {{"--version"}, 0, kVersion, ""},
      {{"-v"}, 0, kVersion, ""},
      {{"-h", "-v"}, 0, kRootHelp, ""},
      {{"stdio", "--help"}, 0, stdioHelp, ""},
      {{"help", "stdio"}, 0, stdioHelp, ""},
      {{"--log-file=x", "stdio", "-h"}, 0, stdioHelp, ""},
      {{"help", "nope"}, 0, "Unknown help topic [`nope`]\n" + rootUsage, ""},
      {{"foo"},
       1,
       "unknown command \"foo\" for \"ostrel-pellux-mcp-server\"\n",
       "Error: unknown command \"foo\" for \"ostrel-pellux-mcp-server\"\n"
       "Run 'ostrel-pellux-mcp-server --help' for usage.\n"},
      {{"--log-file", "x", "foo", "stdio"},
       1,
       "unknown command \"foo\" for \"ostrel-pellux-mcp-server\"\n",
       "Error: unknown command \"foo\" for \"ostrel-pellux-mcp-server\"\n"
       "Run 'ostrel-pellux-mcp-server --help' for usage.\n"},
      {{"--bogus"},
       1,
       "unknown flag: --bogus\n",
       "Error: unknown flag: --bogus\n" + rootUsage + "\n"},
      {{"stdio", "-x"},
       1,
       "unknown shorthand flag: 'x' in -x\n",
       "Error: unknown shorthand flag: 'x' in -x\n" + std::string(kStdioUsage) + "\n"},
      {{"stdio", "--version"},
       1,
       "unknown flag: --version\n",
       "Error: unknown flag: --version\n" + std::string(kStdioUsage) + "\n"},
      {{"stdio", "--log-file"},
       1,
       "flag needs an argument: --log-file\n",
       "Error: flag needs an argument: --log-file\n" + std::string(kStdioUsage) + "\n"},
      {{"--help=maybe"},
       1,
       "invalid argument \"maybe\" for \"-h, --help\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax\n",
       "Error: invalid argument \"maybe\" for \"-h, --help\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax\n" +
           rootUsage + "\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += " " + a;
    SCOPED_TRACE("args:" + joined);
    Cli fresh;
    EXPECT_EQ(fresh.run(c.args), c.status);
    EXPECT_EQ(fresh.out_.text(), c.out);
    EXPECT_EQ(fresh.err_.text(), c.err);
    EXPECT_TRUE(fresh.calls_.empty()) << "the server must not start";
  }
}

TEST(CliTest, HelpOfEachCommand) {
  const std::string globalFlags = "\nGlobal Flags:\n      --log-file string   Path to log file\n";
  const std::string completionHelp =
      "Generate the autocompletion script for ostrel-pellux-mcp-server for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n\n"
      "Usage:\n"
      "  ostrel-pellux-mcp-server completion [command]\n\n"
      "Available Commands:\n"
      "  bash        Generate the autocompletion script for bash\n"
      "  fish        Generate the autocompletion script for fish\n"
      "  zsh         Generate the autocompletion script for zsh\n\n"
      "Flags:\n"
      "  -h, --help   help for completion\n" +
      globalFlags +
      "\nUse \"ostrel-pellux-mcp-server completion [command] --help\" for more information about "
      "a command.\n";
  const std::string zshHelp =
      "Generate the autocompletion script for the zsh shell.\n\n"
      "To load completions in your current shell session, source the output of:\n\n"
      "\tostrel-pellux-mcp-server completion zsh\n\n"
      "Usage:\n"
      "  ostrel-pellux-mcp-server completion zsh [flags]\n\n"
      "Flags:\n"
      "  -h, --help   help for zsh\n" +
      globalFlags;
  const std::string helpHelp =
      "Help provides help for any command in the application.\n"
      "Simply type ostrel-pellux-mcp-server help [path to command] for full details.\n\n"
      "Usage:\n"
      "  ostrel-pellux-mcp-server help [command] [flags]\n\n"
      "Flags:\n"
      "  -h, --help   help for help\n" +
      globalFlags;
  const std::string doctorHelp =
      "Check, in order, the mandatory variables, the platform settings, the token cache, the "
      "connections to the identity provider and the API, TLS, a token for these credentials, and "
      "one minimal search in the project; say what to fix for each failure. Reads the same "
      "environment and files as stdio. Exit status 0 when no check failed, 1 otherwise.\n\n"
      "Then show where this server is registered: for each client's settings file (the user's, "
      "and a project's in the current directory), the command our entry runs and whether it is "
      "this binary, with the config line that repairs it. A command found in a file is never "
      "run, and a secret in it is shown only by its length and digest.\n\n"
      "Usage:\n"
      "  ostrel-pellux-mcp-server doctor [flags]\n\n"
      "Flags:\n"
      "  -h, --help   help for doctor\n"
      "      --json   print the results as one JSON object\n" +
      globalFlags;
  const std::string configUsage =
      "Usage:\n"
      "  ostrel-pellux-mcp-server config [CLIENT] [flags]\n\n"
      "Flags:\n"
      "      --approve-read-only   codex only: run the server's tools, which are all read-only, "
      "without asking (default_tools_approval_mode writes)\n"
      "      --env string          add an optional setting NAME=VALUE to the server's environment "
      "(repeatable)\n"
      "      --file string         with --write, the settings file to change instead of the "
      "client's own one for this user\n"
      "      --force               with --write, replace an entry of the same name that has other "
      "content\n"
      "  -h, --help                help for config\n"
      "      --name string         the name of the entry in the client's settings (default "
      "ostrel-pellux)\n"
      "      --remove              with --write, take the entry out instead of adding it\n"
      "      --with-env            take ZEL_CLIENT_ID and ZEL_PROJECT_ID from the environment\n"
      "      --with-secret         take ZEL_CLIENT_SECRET from the environment too, to print or "
      "write it (implies --with-env; a file that gets it is made 0600)\n"
      "      --write               merge the entry into the client's settings file instead of "
      "printing it\n" +
      globalFlags;
  const struct {
    std::vector<std::string> args;
    std::string help;
  } cases[] = {
      {{"completion", "--help"}, completionHelp},
      {{"help", "completion"}, completionHelp},
      {{"completion", "zsh", "-h"}, zshHelp},
      {{"help", "completion", "zsh"}, zshHelp},
      {{"help", "--help"}, helpHelp},
      {{"help", "help"}, helpHelp},
      {{"doctor", "--help"}, doctorHelp},
      {{"help", "doctor"}, doctorHelp},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += " " + a;
    SCOPED_TRACE("args:" + joined);
    Cli fresh;
    EXPECT_EQ(fresh.run(c.args), 0);
    EXPECT_EQ(fresh.out_.text(), c.help);
    EXPECT_EQ(fresh.err_.text(), "");
  }
  Cli config;
  EXPECT_EQ(config.run({"config", "--help"}), 0);
  const std::string text = config.out_.text();
  EXPECT_EQ(text.rfind("Print, on standard output, what the named MCP client needs", 0), 0u)
      << text;
  // The lists in the text come from the client table.
  for (const char* part :
       {"of its own (claude-code, copilot, vscode, gemini, codex, opencode, kilo and qwen; codex "
        "only with --with-secret",
        "such as a project's .mcp.json (claude-code, copilot or generic), .cursor/mcp.json, "
        ".vscode/mcp.json, .gemini/settings.json, .codex/config.toml, opencode.json, kilo.json, "
        ".qwen/settings.json, crush.json, .continue/mcpServers/ostrel-pellux.json, "
        ".junie/mcp/mcp.json, .kiro/settings/mcp.json or .warp/.mcp.json. --remove"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_EQ(text.substr(text.find("\n\nUsage:\n") + 2), configUsage);
}

TEST(CliTest, CompletionScripts) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    Cli fresh;
    EXPECT_EQ(fresh.run({"completion", shell}), 0);
    const std::string script = fresh.out_.text();
    EXPECT_NE(script.find("ostrel-pellux-mcp-server"), std::string::npos);
    EXPECT_NE(script.find("log-file"), std::string::npos);
    for (const char* word :
         {"stdio", "config", "doctor", "json", "with-env", "with-secret", "write", "file", "force",
          "remove", "claude-code", "codex", "copilot", "generic"}) {
      EXPECT_NE(script.find(word), std::string::npos) << word;
    }
    EXPECT_EQ(fresh.err_.text(), "");
  }
  // The bash script, sourced and asked as bash asks it.
  if (std::system("command -v bash >/dev/null 2>&1") == 0) {
    Cli bashScript;
    ASSERT_EQ(bashScript.run({"completion", "bash"}), 0);
    const testsupport::TempDir tmp;
    const std::string path = tmp.path() + "/completion.bash";
    std::ofstream(path) << bashScript.out_.text();
    const struct {
      std::string words;
      std::string expected;
    } cases[] = {
        {"ostrel-pellux-mcp-server co", "completion config"},
        {"ostrel-pellux-mcp-server config cl", "claude-code claude-desktop cline"},
        {"ostrel-pellux-mcp-server config --env ZEL_API_TLS=disabled ge", "gemini generic"},
        {"ostrel-pellux-mcp-server config codex --with", "--with-env --with-secret"},
        {"ostrel-pellux-mcp-server config gemini --f", "--file --force"},
        {"ostrel-pellux-mcp-server config --write --file x.toml co", "copilot codex continue"},
        {"ostrel-pellux-mcp-server config codex --app", "--approve-read-only"},
        {"ostrel-pellux-mcp-server config kilo --na", "--name"},
        {"ostrel-pellux-mcp-server config cop", "copilot"},
        {"ostrel-pellux-mcp-server config zed --wr", "--write"},
        {"ostrel-pellux-mcp-server doctor --j", "--json"},
        {"ostrel-pellux-mcp-server help d", "doctor"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.words);
      const std::string command = "bash -c 'source " + path + "; COMP_WORDS=(" + c.words +
                                  "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                                  "_ostrel_pellux_mcp_server; echo \"${COMPREPLY[*]}\"'";
      FILE* p = ::popen(command.c_str(), "r");
      ASSERT_NE(p, nullptr);
      char buf[512] = {};
      const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
      ::pclose(p);
      EXPECT_EQ(std::string(buf, n), c.expected + "\n");
    }
  }
  Cli cli;
  EXPECT_EQ(cli.run({"completion", "bash", "extra"}), 1);
  EXPECT_EQ(cli.out_.text(),
            "unknown command \"extra\" for \"ostrel-pellux-mcp-server completion bash\"\n");
}

TEST(CliTest, MandatoryVariablesInOrder) {
  const struct {
    std::map<std::string, std::string, std::less<>> env;
    std::string message;
  } cases[] = {
      {{}, "ZEL_CLIENT_ID is not set"},
      {{{"ZEL_CLIENT_ID", ""}, {"ZEL_CLIENT_SECRET", "s"}, {"ZEL_PROJECT_ID", "p"}},
       "ZEL_CLIENT_ID is not set"},
      {{{"ZEL_CLIENT_ID", "i"}}, "ZEL_CLIENT_SECRET is not set"},
      {{{"ZEL_CLIENT_ID", "i"}, {"ZEL_CLIENT_SECRET", "s"}, {"ZEL_PROJECT_ID", ""}},
       "ZEL_PROJECT_ID is not set"},
      // Keys are looked up upper-cased only.
      {{{"zel_client_id", "i"}, {"ZEL_CLIENT_SECRET", "s"}, {"ZEL_PROJECT_ID", "p"}},
       "ZEL_CLIENT_ID is not set"},
  };
  const testsupport::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  const std::string logFile = (dir / "never.log").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Cli fresh;
    EXPECT_EQ(fresh.run({"stdio", "--log-file", logFile}, c.env), 1);
    EXPECT_EQ(fresh.out_.text(), c.message + "\n");
    EXPECT_EQ(fresh.err_.text(), "Error: " + c.message + "\n" + kStdioUsage + "\n");
    EXPECT_TRUE(fresh.calls_.empty());
    EXPECT_FALSE(std::filesystem::exists(logFile)) << "a missing variable never opens the log";
  }
}

TEST(CliTest, StdioHandsOverToTheServer) {
  const testsupport::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  const std::string logFile = (dir / "a.log").string();
  const struct {
    std::vector<std::string> args;
    bool toFile;
  } cases[] = {
      {{"stdio"}, false},
      {{"stdio", "extra", "words"}, false},
      {{"--log-file", logFile, "stdio"}, true},
      {{"stdio", "--log-file=" + logFile}, true},
      {{"stdio", "--log-file", ""}, false},
      {{"stdio", "--", "--bogus"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Cli fresh;
    EXPECT_EQ(fresh.run(c.args), 0);
    ASSERT_EQ(fresh.calls_.size(), 1u);
    const Call& call = fresh.calls_[0];
    EXPECT_EQ(call.projectID, "project");
    EXPECT_EQ(call.clientID, "id");
    EXPECT_EQ(call.clientSecret, "secret");
    EXPECT_EQ(call.minLevel, c.toFile ? base::Level::kDebug : base::Level::kInfo);
    EXPECT_EQ(call.loggerOnStderr, !c.toFile);
    EXPECT_EQ(fresh.out_.text(), "");
    EXPECT_EQ(fresh.err_.text(), "");
  }
}

TEST(CliTest, FatalLinesGoToTheDiagnosticLog) {
  const std::regex datePrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  Cli cli;
  EXPECT_EQ(
      cli.run({"stdio"}, kAllSet, base::Error::wrap("error running server: %w", base::Error("x"))),
      1);
  std::string line = cli.diagOut_.text();
  EXPECT_TRUE(std::regex_search(line, datePrefix)) << line;
  EXPECT_EQ(std::regex_replace(line, datePrefix, ""),
            "failed to run stdio server:error running server: x\n");
  EXPECT_EQ(cli.out_.text(), "");

  Cli fresh;
  EXPECT_EQ(fresh.run({"stdio", "--log-file", "/nonexistent-dir/x/a.log"}), 1);
  line = fresh.diagOut_.text();
  EXPECT_EQ(std::regex_replace(line, datePrefix, ""),
            "Failed to initialize logger:failed to open log file: open /nonexistent-dir/x/a.log: "
            "no such file or directory\n");
  EXPECT_TRUE(fresh.calls_.empty());
  EXPECT_EQ(fresh.out_.text(), "");
}

TEST(InitLoggerTest, AppendsAndCreatesWithUmask) {
  const testsupport::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  const std::string existing = (dir / "old.log").string();
  std::ofstream(existing) << "old line\n";
  {
    base::Result<std::unique_ptr<base::Logger>> logger = cli::initLogger(existing);
    ASSERT_TRUE(logger.ok());
    (*logger)->debug("hello");
    ::close((*logger)->fd());
  }
  const std::string content = testsupport::readFile(existing).value_or("");
  EXPECT_EQ(content.rfind("old line\ntime=", 0), 0u) << content;
  EXPECT_NE(content.find(" level=debug msg=hello\n"), std::string::npos);

  const mode_t old = ::umask(022);
  const std::string fresh = (dir / "new.log").string();
  base::Result<std::unique_ptr<base::Logger>> logger = cli::initLogger(fresh);
  ::umask(old);
  ASSERT_TRUE(logger.ok());
  ::close((*logger)->fd());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  base::Result<std::unique_ptr<base::Logger>> plain = cli::initLogger("", 7);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->fd(), 7);
  EXPECT_EQ((*plain)->minLevel(), base::Level::kInfo);
}

}  // namespace

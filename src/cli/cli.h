// The command line: parsing against the command table, help, the actions, the environment checks
// and the logger.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/log.h"

namespace cli {

// Looks configuration keys up as upper-case environment variables once switched on.
class ConfigReader {
 public:
  explicit ConfigReader(base::EnvLookup env) : env_(std::move(env)) {}
  void automaticEnv() { envOn_ = true; }
  // Unset and empty read alike: "".
  std::string getString(std::string_view key) const;

 private:
  base::EnvLookup env_;
  bool envOn_ = false;
};

// Switches on environment lookup; runs before the action of any command.
void initConfig(ConfigReader& config);

// Standard error at info without a path; otherwise the file opened for appending (created 0666
// less the umask, never truncated) at debug. The file stays open for the life of the logger.
base::Result<std::unique_ptr<base::Logger>> initLogger(const std::string& path, int stderrFd = 2);

// "Ostrel Pellux MCP Server\nVersion: ...\nCommit: ...\nBuild Date: ...\n", as --version prints.
std::string versionOutput();

using StdioRunner =
    std::function<base::Status(base::Logger& logger, const std::string& projectID,
                               const std::string& clientID, const std::string& clientSecret)>;

struct CliStreams {
  int out = 1;
  int err = 2;
  base::PlainLogger& diag;  // where fatal lines go
};

// Runs the command line (`args` without the program name) and returns the exit status. Parser
// failures are written as "Error: <message>" plus usage on `err` and the message alone on `out`.
int runCommandLine(const std::vector<std::string>& args, const base::EnvLookup& env,
                   const StdioRunner& runStdio, const CliStreams& io);

}  // namespace cli

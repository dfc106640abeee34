// ostrel-pellux-mcp-server: an MCP server over standard input and output.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "cli/cli.h"
#include "serve/process_start.h"
#include "serve/stdio_server.h"

int main(int argc, char** argv) {
  serve::blockStopSignals();
  serve::fillStandardDescriptors();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = cli::runCommandLine(args, base::processEnv(), serve::runStdioServer,
                                         cli::CliStreams{1, 2, base::diagLog()});
  // Exit without running destructors: the loop task may still be blocked in a tool call.
  std::fflush(nullptr);
  std::_Exit(status);
}

// ostrel-pellux-mcp-server: an MCP server over standard input and output.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "server/cli.h"
#include "server/process_start.h"
#include "server/server.h"

int main(int argc, char** argv) {
  server::blockStopSignals();
  server::fillStandardDescriptors();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = server::runCommandLine(args, base::processEnv(), server::runStdioServer,
                                            server::CliStreams{1, 2, base::diagLog()});
  // Exit without running destructors: the loop task may still be blocked in a tool call.
  std::fflush(nullptr);
  std::_Exit(status);
}

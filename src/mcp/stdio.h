// The stdio transport: one JSON-RPC message per line in, one compact answer per line out.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "mcp/server.h"

namespace mcp {

// Receives the transport's own error lines ("Error reading input: ...").
using ErrorLog = std::function<void(std::string_view line)>;

class StdioServer {
 public:
  explicit StdioServer(Server& server) : server_(server) {}

  void setErrorLogger(ErrorLog log) { errorLog_ = std::move(log); }

  // Reads and answers messages one at a time until the end of input (success), a read or write
  // failure (that failure) or the cancellation of `stop` (the cancellation failure). A last line
  // without a line feed is not handled. Neither descriptor is closed.
  base::Status listen(const base::Context& stop, int inFd, int outFd);

 private:
  void logError(std::string_view line) const;

  Server& server_;
  ErrorLog errorLog_;
};

}  // namespace mcp

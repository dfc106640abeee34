// The stdio transport: one JSON-RPC message per line in, one compact answer per line out.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "mcp/server.h"

namespace mcp {

// The longest input line served, its ending (the line feed and a carriage return before it) not
// counted. A line of 64 MiB of text, or a tool argument or a version string of 64 MiB inside a
// request's envelope, is still served (memory grows with the line: such lines peak below
// 512 MiB); a longer one is refused without being held, as one that size would take gigabytes
// once read.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} * 1024 * 1024 + std::size_t{64} * 1024;

// Receives the transport's own error lines ("Error reading input: ...").
using ErrorLog = std::function<void(std::string_view line)>;

class StdioServer {
 public:
  explicit StdioServer(Server& server) : server_(server) {}

  void setErrorLogger(ErrorLog log) { errorLog_ = std::move(log); }
  void setMaxLineBytes(std::size_t bytes) { maxLineBytes_ = bytes; }

  // Reads and answers messages one at a time until the end of input (success), a read or write
  // failure (that failure) or the cancellation of `stop` (the cancellation failure). A last line
  // without a line feed is not handled. A line longer than the bound is read past, up to its
  // line feed, and answered with one error of id null. Neither descriptor is closed.
  base::Status listen(const base::Context& stop, int inFd, int outFd);

 private:
  void logError(std::string_view line) const;

  Server& server_;
  ErrorLog errorLog_;
  std::size_t maxLineBytes_ = kMaxLineBytes;
};

}  // namespace mcp

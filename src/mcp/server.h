// The MCP server object: identity, capabilities, tool registry and the handling of one message,
// in both protocol eras.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/tool.h"
#include "mcp/tool_answer.h"

namespace mcp {

// JSON-RPC error codes used in answers.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;

// Protocol versions that "initialize" answers as asked; any other request gets the latest.
inline constexpr std::string_view kLatestProtocolVersion = "2025-03-26";
inline constexpr std::string_view kOldestProtocolVersion = "2024-11-05";

class Server;
using ServerOption = std::function<void(Server&)>;

ServerOption withToolCapabilities(bool listChanged);
ServerOption withResourceCapabilities(bool subscribe, bool listChanged);

class Server {
 public:
  Server(std::string name, std::string version, const std::vector<ServerOption>& options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a tool under its name; a later tool with the same name replaces it.
  void AddTool(ServerTool tool);

  // Handles one message line (without its line ending) and returns the compact JSON answer, or
  // nothing for notifications and for responses sent by the peer. Tool handlers run on the
  // calling thread with a context derived from `ctx`.
  std::optional<std::string> handleMessage(const base::Context& ctx, std::string_view line);
  // The same, giving back the line's memory as soon as a message has been read from it (`line`
  // is left empty then).
  std::optional<std::string> handleLine(const base::Context& ctx, std::string& line);

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

  struct ToolCapability {
    bool listChanged = false;
  };
  struct ResourceCapability {
    bool subscribe = false;
    bool listChanged = false;
  };
  std::optional<ToolCapability> toolCapability;
  std::optional<ResourceCapability> resourceCapability;

 private:
  // `owned`, when given, holds `line` and is emptied once the message is read.
  std::optional<std::string> respond(const base::Context& ctx, std::string_view line,
                                     std::string* owned);
  // `id` is the JSON text of the request's id; each returns the whole answer. Each may take
  // members out of `params`.
  std::string dispatch(const base::Context& ctx, const std::string& method, Json& params,
                       std::string_view id);
  // A request of the per-request era.
  std::string modernAnswer(const base::Context& ctx, const std::string& method, Json& params,
                           std::string_view id);
  std::string callAnswer(const base::Context& ctx, Json& params, std::string_view id,
                         ResultFrame frame);
  OrderedJson initializeResult(const Json& params) const;
  std::string toolsListAnswer(std::string_view id, ResultFrame frame) const;

  // The one road of a tool call in both eras: finds the tool that `params` names, takes its
  // arguments out of them and calls it. The tool's result, or the failure to answer with, whose
  // code() is the JSON-RPC error code.
  base::Result<CallToolResult> callTool(const base::Context& ctx, Json& params) const;

  std::string name_;
  std::string version_;
  // Keyed by name, so listing walks the names in ascending byte order.
  std::map<std::string, ServerTool, std::less<>> tools_;
  // The per-request era's members after a result's own, without and with the caching hints.
  std::string modernTail_;
  std::string modernCachedTail_;
  // The "tools" member of the tools/list result of both eras, made at the first listing after a
  // change: the list stays as it is once the tools are registered, and building it costs more
  // than a call.
  mutable std::mutex toolsListMu_;
  mutable std::string toolsListMembers_;
};

}  // namespace mcp

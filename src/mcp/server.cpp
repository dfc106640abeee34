#include "mcp/server.h"

#include <exception>
#include <optional>
#include <utility>

#include "mcp/message_line.h"
#include "mcp/modern.h"
#include "mcp/trace_context.h"

namespace mcp {
namespace {

// Texts come from handlers and may hold any bytes: the writer must never throw on them.
std::string compact(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// A result of the handshake era made as a JSON value: a small one.
std::string jsonResultAnswer(std::string_view id, const OrderedJson& result) {
  const std::string text = compact(result);
  return resultAnswer(id, std::string_view(text).substr(1, text.size() - 2));
}

// Ids are texts or numbers (null stands for "none"); anything else is no message we can answer.
bool isValidId(const Json& id) { return id.is_null() || id.is_string() || id.is_number(); }

// A member that must be a text when present.
bool optionalString(const Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

ServerOption withToolCapabilities(bool listChanged) {
  return [listChanged](Server& s) { s.toolCapability = Server::ToolCapability{listChanged}; };
}

ServerOption withResourceCapabilities(bool subscribe, bool listChanged) {
  return [subscribe, listChanged](Server& s) {
    s.resourceCapability = Server::ResourceCapability{subscribe, listChanged};
  };
}

Server::Server(std::string name, std::string version, const std::vector<ServerOption>& options)
    : name_(std::move(name)),
      version_(std::move(version)),
      modernTail_(resultTail(name_, version_, false)),
      modernCachedTail_(resultTail(name_, version_, true)) {
  for (const ServerOption& option : options) option(*this);
}

void Server::AddTool(ServerTool tool) {
  std::string key = tool.tool.name;
  tools_.insert_or_assign(std::move(key), std::move(tool));
  const std::lock_guard lock(toolsListMu_);
  toolsListMembers_.clear();
}

std::optional<std::string> Server::handleMessage(const base::Context& ctx, std::string_view line) {
  return respond(ctx, line, nullptr);
}

std::optional<std::string> Server::handleLine(const base::Context& ctx, std::string& line) {
  return respond(ctx, line, &line);
}

std::optional<std::string> Server::respond(const base::Context& ctx, std::string_view line,
                                           std::string* owned) {
  std::string_view rawId;
  Json message = readMessageLine(line, rawId);
  if (message.is_discarded()) return errorAnswer("null", kParseError, "Parse error");

  // A batch array, a bare value, or members of the wrong kind: no message object to work with.
  // Such an answer carries a null id, as nothing trustworthy identifies the request.
  const auto failedToParse = [] {
    return errorAnswer("null", kParseError, "Failed to parse message");
  };
  if (!message.is_object()) return failedToParse();
  std::string jsonrpc;
  std::string method;
  if (!optionalString(message, "jsonrpc", jsonrpc) || !optionalString(message, "method", method)) {
    return failedToParse();
  }
  const auto idMember = message.find("id");
  if (idMember != message.end() && !isValidId(*idMember)) return failedToParse();
  const bool noId = idMember == message.end() || idMember->is_null();
  // A number or a text goes back exactly as it was sent: the peer matches the answer by it.
  const std::string idText = idMember == message.end() ? std::string("null")
                             : !rawId.empty()
                                 ? std::string(rawId)
                                 : idMember->dump(-1, ' ', false, Json::error_handler_t::replace);
  // Everything needed of the line and of the id has been taken out of them: a huge one need not
  // stay while the message is handled.
  if (owned != nullptr) std::string().swap(*owned);
  if (idMember != message.end()) *idMember = Json();

  if (jsonrpc != "2.0") return errorAnswer(idText, kInvalidRequest, "Invalid JSON-RPC version");
  // Notifications and responses from the peer get no answer.
  if (noId) return std::nullopt;
  if (message.contains("result") || message.contains("error")) return std::nullopt;

  // Taken out of the message, not copied: it may hold tens of MiB.
  const auto paramsMember = message.find("params");
  Json params = paramsMember == message.end() ? Json() : std::move(*paramsMember);
  return dispatch(ctx, method, params, idText);
}

std::string Server::dispatch(const base::Context& ctx, const std::string& method, Json& params,
                             std::string_view id) {
  // Clients leave "params" out for methods that need none; anything present must be an object.
  if (!params.is_null() && !params.is_object()) {
    return errorAnswer(id, kInvalidParams, "Invalid params");
  }
  if (params.is_null()) params = Json::object();
  Json& args = params;
  if (isModernRequest(method, args)) return modernAnswer(ctx, method, args, id);

  if (method == "initialize") return jsonResultAnswer(id, initializeResult(args));
  if (method == "ping") return resultAnswer(id, {});
  if (method == "tools/list") return toolsListAnswer(id, {});
  if (method == "tools/call") return callAnswer(ctx, args, id, {});
  if (method == "resources/list") return resultAnswer(id, R"("resources":[])");
  if (method == "resources/templates/list") return resultAnswer(id, R"("resourceTemplates":[])");
  if (method == "resources/read") {
    std::string uri;
    if (!optionalString(args, "uri", uri)) return errorAnswer(id, kInvalidParams, "Invalid params");
    return errorAnswer(id, kResourceNotFound,
                       "handler not found for resource URI '" + uri + "': resource not found");
  }
  if (method == "prompts/list" || method == "prompts/get") {
    return errorAnswer(id, kMethodNotFound, "prompts not supported");
  }
  if (method == "logging/setLevel") {
    return errorAnswer(id, kMethodNotFound, "logging not supported");
  }
  return errorAnswer(id, kMethodNotFound, "Method " + method + " not found");
}

OrderedJson Server::initializeResult(const Json& params) const {
  std::string asked;
  (void)optionalString(params, "protocolVersion", asked);
  const bool known = asked == kOldestProtocolVersion || asked == kLatestProtocolVersion;

  OrderedJson capabilities = OrderedJson::object();
  if (resourceCapability) {
    capabilities["resources"] = {{"subscribe", resourceCapability->subscribe},
                                 {"listChanged", resourceCapability->listChanged}};
  }
  if (toolCapability) capabilities["tools"] = {{"listChanged", toolCapability->listChanged}};

  OrderedJson result = OrderedJson::object();
  result["protocolVersion"] = known ? asked : std::string(kLatestProtocolVersion);
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = {{"name", name_}, {"version", version_}};
  return result;
}

std::string Server::modernAnswer(const base::Context& ctx, const std::string& method, Json& params,
                                 std::string_view id) {
  if (std::optional<std::string> refused = refuseMeta(id, params)) return std::move(*refused);
  if (method == "server/discover") {
    return resultAnswer(id, discoverMembers(toolCapability.has_value()),
                        {kCompleteResult, modernCachedTail_});
  }
  if (method == "tools/list") {
    // No cursor is ever handed out, so any cursor is one this server does not know.
    if (const auto cursor = params.find("cursor"); cursor != params.end() && !cursor->is_null()) {
      return errorAnswer(id, kInvalidParams, "Invalid params: unknown cursor");
    }
    return toolsListAnswer(id, {kCompleteResult, modernCachedTail_});
  }
  if (method == "tools/call") return callAnswer(ctx, params, id, {kCompleteResult, modernTail_});
  // Methods of the handshake era that this revision removed ("ping", "logging/setLevel") are
  // unknown here, as is everything else outside the tools.
  return errorAnswer(id, kMethodNotFound, "Method " + method + " not found");
}

std::string Server::toolsListAnswer(std::string_view id, ResultFrame frame) const {
  const std::lock_guard lock(toolsListMu_);
  if (toolsListMembers_.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& [name, entry] : tools_) list.push_back(entry.tool.toJson());
    toolsListMembers_ = R"("tools":)" + compact(list);
  }
  return resultAnswer(id, toolsListMembers_, frame);
}

std::string Server::callAnswer(const base::Context& ctx, Json& params, std::string_view id,
                               ResultFrame frame) {
  const base::Result<CallToolResult> result = callTool(ctx, params);
  if (!result.ok()) return errorAnswer(id, result.error());
  return toolResultAnswer(id, result.value(), frame);
}

base::Result<CallToolResult> Server::callTool(const base::Context& ctx, Json& params) const {
  const auto refused = [](std::string message) {
    return base::Error(std::move(message), base::ErrorKind::kNone, kInvalidParams);
  };
  CallToolRequest request;
  if (!optionalString(params, "name", request.name)) return refused("Invalid params");
  // Taken out of the request, not copied: they may hold tens of MiB.
  if (const auto arguments = params.find("arguments"); arguments != params.end()) {
    request.arguments = std::move(*arguments);
  }
  const auto it = tools_.find(request.name);
  if (it == tools_.end()) return refused("tool '" + request.name + "' not found: tool not found");
  // The caller's trace context, when the request carries one, goes down with the call.
  base::Result<CallToolResult> result = it->second.call(withRequestTrace(ctx, params), request);
  // The handler's own code (a transport's, say) is no JSON-RPC code.
  if (!result.ok()) {
    return base::Error(result.error().message(), base::ErrorKind::kNone, kInternalError);
  }
  return result;
}

}  // namespace mcp

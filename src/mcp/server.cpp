#include "mcp/server.h"

#include <exception>
#include <optional>
#include <utility>

#include "base/json_text.h"
#include "mcp/message_line.h"
#include "mcp/modern.h"
#include "mcp/tool_answer.h"
#include "mcp/trace_context.h"

namespace mcp {
namespace {

// Texts come from handlers and may hold any bytes: the writer must never throw on them.
std::string compact(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// `id` is the JSON text of the request's id; `member` is "result" or "error"; `body`, when given,
// is written after the member name.
std::string answerHead(std::string_view id, std::string_view member, std::string_view body = {}) {
  std::string out;
  // Room for the line feed that follows: growing a huge answer by one byte would copy it.
  out.reserve(id.size() + body.size() + 64);
  out += R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += ",\"";
  out += member;
  out += "\":";
  out += body;
  return out;
}

std::string answer(std::string_view id, std::string_view member, const OrderedJson& body) {
  std::string out = answerHead(id, member, compact(body));
  out += '}';
  return out;
}

std::string resultAnswer(std::string_view id, const OrderedJson& result) {
  return answer(id, "result", result);
}

// Written directly, in the library's form: a message may be tens of MiB.
std::string errorAnswer(std::string_view id, int code, const std::string& message) {
  std::string out = answerHead(id, "error");
  out.reserve(out.size() + message.size() + 64);
  out += R"({"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  base::appendJsonString(out, message, base::JsonEscapes::kLibrary);
  out += "}}";
  return out;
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
    : name_(std::move(name)), version_(std::move(version)) {
  for (const ServerOption& option : options) option(*this);
}

void Server::AddTool(ServerTool tool) {
  std::string key = tool.tool.name;
  tools_.insert_or_assign(std::move(key), std::move(tool));
  const std::lock_guard lock(toolsListMu_);
  toolsListText_.clear();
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
  const std::string idText = idMember == message.end() ? std::string("null")
                             : idMember->is_number() && !rawId.empty()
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
  if (isModernRequest(method, args)) {
    ModernReply reply = modernReply(ctx, method, args);
    if (reply.code == 0) return resultAnswer(id, reply.result);
    if (reply.data.is_null()) return errorAnswer(id, reply.code, reply.message);
    return errorAnswerWithData(id, reply.code, reply.message, reply.data);
  }

  if (method == "initialize") return resultAnswer(id, initializeResult(args));
  if (method == "ping") return resultAnswer(id, OrderedJson::object());
  if (method == "tools/list") return toolsListAnswer(id);
  if (method == "tools/call") return callTool(ctx, args, id);
  if (method == "resources/list") {
    return resultAnswer(id, OrderedJson{{"resources", OrderedJson::array()}});
  }
  if (method == "resources/templates/list") {
    return resultAnswer(id, OrderedJson{{"resourceTemplates", OrderedJson::array()}});
  }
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

std::string Server::toolsListAnswer(std::string_view id) const {
  const std::lock_guard lock(toolsListMu_);
  if (toolsListText_.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& [name, entry] : tools_) list.push_back(entry.tool.toJson());
    toolsListText_ = compact(OrderedJson{{"tools", std::move(list)}});
  }
  std::string out = answerHead(id, "result", toolsListText_);
  out += '}';
  return out;
}

std::string Server::callTool(const base::Context& ctx, Json& params, std::string_view id) {
  CallToolRequest request;
  if (!optionalString(params, "name", request.name)) {
    return errorAnswer(id, kInvalidParams, "Invalid params");
  }
  if (const auto arguments = params.find("arguments"); arguments != params.end()) {
    request.arguments = std::move(*arguments);
  }

  const auto it = tools_.find(request.name);
  if (it == tools_.end()) {
    return errorAnswer(id, kInvalidParams, "tool '" + request.name + "' not found: tool not found");
  }
  const base::Result<CallToolResult> result =
      it->second.call(withRequestTrace(ctx, params), request);
  if (!result.ok()) return errorAnswer(id, kInternalError, result.error().message());
  return toolResultAnswer(id, result.value());
}

}  // namespace mcp

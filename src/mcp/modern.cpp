#include "mcp/modern.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "mcp/trace_context.h"

namespace mcp {
namespace {

// The request's "_meta" when it names a revision, or nullptr.
const Json* metaNamingVersion(const Json& params) {
  if (!params.is_object()) return nullptr;
  const auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object() || !meta->contains(kProtocolVersionKey)) {
    return nullptr;
  }
  return &*meta;
}

bool isHandshakeVersion(const Json& version) {
  if (!version.is_string()) return false;
  const std::string& text = version.get_ref<const std::string&>();
  return text == kLatestProtocolVersion || text == kOldestProtocolVersion;
}

ModernReply failure(int code, std::string message) {
  ModernReply reply;
  reply.code = code;
  reply.message = std::move(message);
  return reply;
}

ModernReply invalidParams(const std::string& what) {
  return failure(kInvalidParams, "Invalid params: " + what);
}

bool isText(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

bool isLogLevel(const Json& value) {
  static constexpr std::string_view kLevels[] = {"debug", "info",     "notice", "warning",
                                                 "error", "critical", "alert",  "emergency"};
  return value.is_string() && std::find(std::begin(kLevels), std::end(kLevels),
                                        value.get_ref<const std::string&>()) != std::end(kLevels);
}

// The refusal of a request whose "_meta" (which names a revision) names one not served, lacks
// what every request of the era must carry, or holds a reserved member of the wrong shape;
// nothing when it is sound.
std::optional<ModernReply> checkMeta(const Json& meta) {
  const Json& version = *meta.find(kProtocolVersionKey);
  if (!version.is_string()) {
    return invalidParams(std::string(kProtocolVersionKey) + " is not a string");
  }
  if (version.get_ref<const std::string&>() != kModernProtocolVersion) {
    ModernReply reply = failure(kUnsupportedProtocolVersion, "Unsupported protocol version");
    reply.data["supported"] = kSupportedProtocolVersions;
    reply.data["requested"] = version.get_ref<const std::string&>();
    return reply;
  }
  const auto capabilities = meta.find(kClientCapabilitiesKey);
  if (capabilities == meta.end()) {
    return invalidParams(std::string("_meta lacks ") + kClientCapabilitiesKey);
  }
  if (!capabilities->is_object()) {
    return invalidParams(std::string(kClientCapabilitiesKey) + " is not an object");
  }
  if (const auto info = meta.find(kClientInfoKey);
      info != meta.end() &&
      (!info->is_object() || !isText(*info, "name") || !isText(*info, "version"))) {
    return invalidParams(std::string(kClientInfoKey) + " is not a name and version");
  }
  if (const auto level = meta.find(kLogLevelKey); level != meta.end() && !isLogLevel(*level)) {
    return invalidParams(std::string(kLogLevelKey) + " is not a log level");
  }
  return std::nullopt;
}

// A result of this era starts with its kind; the members of the answer follow.
OrderedJson completeResult() {
  OrderedJson result = OrderedJson::object();
  result["resultType"] = "complete";
  return result;
}

// The caching hints of an answer that stays as it is for the life of the process and is the
// same for every user.
void addListCaching(OrderedJson& result) {
  result["ttlMs"] = kListTtlMs;
  result["cacheScope"] = "public";
}

// The tool result's members, the same as in the handshake era.
void addToolResult(OrderedJson& result, CallToolResult&& call) {
  OrderedJson content = OrderedJson::array();
  for (TextContent& item : call.content) {
    OrderedJson entry = OrderedJson::object();
    entry["type"] = "text";
    entry["text"] = std::move(item.text);
    content.push_back(std::move(entry));
  }
  result["content"] = std::move(content);
  if (call.isError) result["isError"] = true;
}

}  // namespace

bool isModernRequest(std::string_view method, const Json& params) {
  if (method == "initialize") return false;
  const Json* meta = metaNamingVersion(params);
  // A handshake revision named per request is served as that revision is.
  return meta != nullptr && !isHandshakeVersion(*meta->find(kProtocolVersionKey));
}

std::string errorAnswerWithData(std::string_view id, int code, const std::string& message,
                                const OrderedJson& data) {
  OrderedJson error = OrderedJson::object();
  error["code"] = code;
  error["message"] = message;
  error["data"] = data;
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += R"(,"error":)";
  out += error.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  out += '}';
  return out;
}

ModernReply Server::modernReply(const base::Context& ctx, const std::string& method, Json& params) {
  const Json* requestMeta = metaNamingVersion(params);
  if (requestMeta == nullptr) return failure(kInvalidParams, "Invalid params");  // not of this era
  if (std::optional<ModernReply> refused = checkMeta(*requestMeta)) return std::move(*refused);
  ModernReply reply;
  reply.result = completeResult();
  OrderedJson& result = reply.result;
  // Every result names the server, as there is no handshake that would have.
  OrderedJson meta = OrderedJson::object();
  meta[kServerInfoKey] = {{"name", name_}, {"version", version_}};

  if (method == "server/discover") {
    OrderedJson capabilities = OrderedJson::object();
    // No "listChanged": this era delivers that notification only on a subscription stream,
    // which is not served. The resource capability of the handshake era is not offered either:
    // there are no resources.
    if (toolCapability) capabilities["tools"] = OrderedJson::object();
    result["supportedVersions"] = kSupportedProtocolVersions;
    result["capabilities"] = std::move(capabilities);
    addListCaching(result);
    result["_meta"] = std::move(meta);
    return reply;
  }
  if (method == "tools/list") {
    // No cursor is ever handed out, so any cursor is one this server does not know.
    if (const auto cursor = params.find("cursor"); cursor != params.end() && !cursor->is_null()) {
      return invalidParams("unknown cursor");
    }
    OrderedJson list = OrderedJson::array();
    for (const auto& [name, entry] : tools_) list.push_back(entry.tool.toJson());
    result["tools"] = std::move(list);
    addListCaching(result);
    result["_meta"] = std::move(meta);
    return reply;
  }
  if (method == "tools/call") {
    CallToolRequest request;
    if (const auto name = params.find("name"); name != params.end()) {
      if (!name->is_string()) return failure(kInvalidParams, "Invalid params");
      request.name = name->get<std::string>();
    }
    if (const auto arguments = params.find("arguments"); arguments != params.end()) {
      request.arguments = std::move(*arguments);
    }
    const auto it = tools_.find(request.name);
    if (it == tools_.end()) {
      return failure(kInvalidParams, "tool '" + request.name + "' not found: tool not found");
    }
    base::Result<CallToolResult> called = it->second.call(withRequestTrace(ctx, params), request);
    if (!called.ok()) return failure(kInternalError, called.error().message());
    addToolResult(result, std::move(called).value());
    result["_meta"] = std::move(meta);
    return reply;
  }
  // Methods of the handshake era that this revision removed ("ping", "logging/setLevel") are
  // unknown here, as is everything else outside the tools.
  return failure(kMethodNotFound, "Method " + method + " not found");
}

}  // namespace mcp

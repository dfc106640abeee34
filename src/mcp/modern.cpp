#include "mcp/modern.h"

#include <algorithm>
#include <utility>

#include "mcp/tool_answer.h"

namespace mcp {
namespace {

// Names, versions and messages come from peers and handlers: the writer must never throw on them.
std::string compact(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The request's "_meta" when it is an object, or nullptr.
const Json* metaObject(const Json& params) {
  if (!params.is_object()) return nullptr;
  const auto meta = params.find("_meta");
  return meta != params.end() && meta->is_object() ? &*meta : nullptr;
}

// Methods that only the per-request revision has: a request of one of them is of that revision
// whatever its "_meta" lacks.
bool isModernMethod(std::string_view method) {
  return method == "server/discover" || method == "subscriptions/listen";
}

// Whether "_meta" carries a member that only the per-request revision defines (the handshake
// revisions reserve the prefix but define none of these).
bool carriesModernMember(const Json& meta) {
  return meta.contains(kClientCapabilitiesKey) || meta.contains(kClientInfoKey) ||
         meta.contains(kLogLevelKey);
}

bool isHandshakeVersion(const Json& version) {
  if (!version.is_string()) return false;
  const std::string& text = version.get_ref<const std::string&>();
  return text == kLatestProtocolVersion || text == kOldestProtocolVersion;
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

// At most kEchoedVersionBytes of `version`, cut before a character rather than inside one (the
// text read is valid UTF-8).
std::string_view echoedVersion(std::string_view version) {
  if (version.size() <= kEchoedVersionBytes) return version;
  std::size_t size = kEchoedVersionBytes;
  while (size > 0 && (static_cast<unsigned char>(version[size]) & 0xC0) == 0x80) --size;
  return version.substr(0, size);
}

std::string unsupportedVersion(std::string_view id, std::string_view version) {
  OrderedJson data = OrderedJson::object();
  data["supported"] = kSupportedProtocolVersions;
  data["requested"] = echoedVersion(version);
  return errorAnswer(id, kUnsupportedProtocolVersion, "Unsupported protocol version",
                     compact(data));
}

// Why a "_meta" of this era's version is not sound; empty when it is.
std::string metaProblem(const Json& meta) {
  const auto capabilities = meta.find(kClientCapabilitiesKey);
  if (capabilities == meta.end()) return std::string("_meta lacks ") + kClientCapabilitiesKey;
  if (!capabilities->is_object()) return std::string(kClientCapabilitiesKey) + " is not an object";
  if (const auto info = meta.find(kClientInfoKey);
      info != meta.end() &&
      (!info->is_object() || !isText(*info, "name") || !isText(*info, "version"))) {
    return std::string(kClientInfoKey) + " is not a name and version";
  }
  if (const auto level = meta.find(kLogLevelKey); level != meta.end() && !isLogLevel(*level)) {
    return std::string(kLogLevelKey) + " is not a log level";
  }
  return {};
}

}  // namespace

bool isModernRequest(std::string_view method, const Json& params) {
  if (method == "initialize") return false;
  const Json* meta = metaObject(params);
  // A handshake revision named per request is served as that revision is.
  if (meta != nullptr && meta->contains(kProtocolVersionKey)) {
    return !isHandshakeVersion(*meta->find(kProtocolVersionKey));
  }
  // Naming no revision, it is of this one only by what only this one has; then it lacks a field
  // that every request of it must carry, and is refused as malformed.
  return isModernMethod(method) || (meta != nullptr && carriesModernMember(*meta));
}

std::optional<std::string> refuseMeta(std::string_view id, const Json& params) {
  const auto invalid = [id](const std::string& problem) {
    return errorAnswer(id, kInvalidParams, "Invalid params: " + problem);
  };
  const auto member = params.find("_meta");
  if (member == params.end()) return invalid("params lacks _meta");
  if (!member->is_object()) return invalid("_meta is not an object");
  const Json* meta = &*member;
  if (!meta->contains(kProtocolVersionKey)) {
    return invalid(std::string("_meta lacks ") + kProtocolVersionKey);
  }
  // The version is judged before anything else of the request.
  const Json& version = *meta->find(kProtocolVersionKey);
  if (!version.is_string()) return invalid(std::string(kProtocolVersionKey) + " is not a string");
  const std::string& asked = version.get_ref<const std::string&>();
  if (asked != kModernProtocolVersion) return unsupportedVersion(id, asked);
  if (const std::string problem = metaProblem(*meta); !problem.empty()) return invalid(problem);
  return std::nullopt;
}

std::string resultTail(std::string_view name, std::string_view version, bool cached) {
  OrderedJson tail = OrderedJson::object();
  if (cached) {
    tail["ttlMs"] = kListTtlMs;
    tail["cacheScope"] = "public";
  }
  tail["_meta"] = OrderedJson::object();
  tail["_meta"][kServerInfoKey] = {{"name", name}, {"version", version}};
  const std::string text = compact(tail);
  return text.substr(1, text.size() - 2);
}

std::string discoverMembers(bool toolCapability) {
  OrderedJson result = OrderedJson::object();
  OrderedJson capabilities = OrderedJson::object();
  // No "listChanged": this era delivers that notification only on a subscription stream, which
  // is not served. The resource capability of the handshake era is not offered either: there
  // are no resources.
  if (toolCapability) capabilities["tools"] = OrderedJson::object();
  result["supportedVersions"] = kSupportedProtocolVersions;
  result["capabilities"] = std::move(capabilities);
  const std::string text = compact(result);
  return text.substr(1, text.size() - 2);
}

}  // namespace mcp

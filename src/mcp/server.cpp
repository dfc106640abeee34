#include "mcp/server.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/json_cursor.h"
#include "base/json_read.h"
#include "base/json_text.h"
#include "base/text.h"
#include "mcp/modern.h"

namespace mcp {
namespace {

// Appends the compact text of `j` in place: a result can be tens of MiB, not worth a copy. Texts
// come from handlers and may hold any bytes: the writer must never throw on them.
void appendCompact(std::string& out, const OrderedJson& j) {
  nlohmann::detail::serializer<OrderedJson> writer(
      nlohmann::detail::output_adapter<char, std::string>(out), ' ',
      OrderedJson::error_handler_t::replace);
  writer.dump(j, false, false, 0);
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
  std::string out = answerHead(id, member);
  appendCompact(out, body);
  out += '}';
  return out;
}

std::string resultAnswer(std::string_view id, const OrderedJson& result) {
  return answer(id, "result", result);
}

std::string errorAnswer(std::string_view id, int code, std::string message) {
  OrderedJson error = OrderedJson::object();
  error["code"] = code;
  error["message"] = std::move(message);
  return answer(id, "error", error);
}

// Nesting and width beyond any real message are refused before parsing, as every level and every
// value costs memory: a 64 MiB line of "[" or of "{}," would otherwise take gigabytes. A tool call
// holds a few dozen values; a million leaves room for any message a client sends.
constexpr base::JsonBounds kMessageBounds{10000, 1000000};

// The number token at `pos`, or nothing when no number starts there.
std::string_view numberAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || (text[pos] != '-' && (text[pos] < '0' || text[pos] > '9'))) return {};
  std::size_t end = pos + 1;
  while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr &&
         text[end] != '\0') {
    ++end;
  }
  return text.substr(pos, end - pos);
}

// Beyond the range of a double, which the JSON library refuses to read.
bool outOfRange(std::string_view number) {
  if (number.size() < 300 && number.find_first_of("eE") == std::string_view::npos) return false;
  return std::isinf(std::strtod(std::string(number).c_str(), nullptr));
}

// The messages clients send are small and plain: ASCII texts without escapes, short integers.
// Such a line is read here into the very value the JSON library would build from it, at a
// fraction of the library's cost; anything else (an escape, a byte outside ASCII, a fraction or
// an exponent, a long or negative zero number, deep nesting, any error) is declined and left to
// the library, which then decides.
class PlainMessageReader : private base::JsonCursor {
 public:
  explicit PlainMessageReader(std::string_view text) : JsonCursor(text) {}

  std::optional<Json> read() {
    Json out;
    if (!value(out, 0)) return std::nullopt;
    space();
    if (pos_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  static constexpr int kMaxDepth = 64;
  static constexpr std::size_t kMaxDigits = 18;  // within both 64-bit integer types

  bool value(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    space();
    switch (peek()) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(Json& out, int depth) {
    out = Json::object();
    std::string key;
    return readObject(
        key, [this](std::string& k) { return string(k); },
        [&](std::string& k) {
          Json member;
          if (!value(member, depth + 1)) return false;
          // A repeated name keeps its last value, as in the library.
          out[std::move(k)] = std::move(member);
          return true;
        });
  }

  bool array(Json& out, int depth) {
    out = Json::array();
    return readArray([&] {
      Json element;
      if (!value(element, depth + 1)) return false;
      out.push_back(std::move(element));
      return true;
    });
  }

  bool string(std::string& out) {
    if (peek() != '"') return false;
    const std::size_t start = ++pos_;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.assign(s_.data() + start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++pos_;
    }
    return false;
  }

  bool number(Json& out) {
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    const std::size_t digits = pos_ - start;
    if (digits == 0 || digits > kMaxDigits || (s_[start] == '0' && (digits > 1 || negative))) {
      return false;
    }
    const char next = peek();
    if (next == '.' || next == 'e' || next == 'E') return false;
    std::uint64_t v = 0;
    for (std::size_t i = start; i < pos_; ++i) v = v * 10 + static_cast<unsigned>(s_[i] - '0');
    if (negative) {
      out = -static_cast<std::int64_t>(v);
    } else {
      out = v;
    }
    return true;
  }
};

// The message, and in `rawId` the text of its id when that is a number: ids go back exactly as
// written, which no number type of the library keeps (1.50, -0, 1E400).
Json parseLine(std::string_view line, std::string_view& rawId) {
  if (base::strayJsonByte(line) != std::string_view::npos) return Json(Json::value_t::discarded);
  const base::JsonShape shape = base::scanJsonShape(line, kMessageBounds, "id");
  if (!shape.withinBounds() || shape.unterminatedString) return Json(Json::value_t::discarded);
  rawId = numberAt(line, shape.memberValue);
  base::JsonRepair repair;
  if (!rawId.empty() && outOfRange(rawId)) {
    // The library only has to see that a number stands there.
    repair.zeroAt = shape.memberValue;
    repair.zeroSize = rawId.size();
  }
  if (std::optional<Json> plain = PlainMessageReader(line).read()) return std::move(*plain);
  // Invalid UTF-8 and lone surrogate escapes are read as U+FFFD rather than refusing the message.
  return base::readRepairedJson(line, repair);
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

// Written here rather than through CallToolResult::toJson to keep "type" before "text".
OrderedJson toolResultJson(const CallToolResult& result) {
  OrderedJson content = OrderedJson::array();
  for (const TextContent& item : result.content) {
    OrderedJson entry = OrderedJson::object();
    entry["type"] = "text";
    entry["text"] = item.text;
    content.push_back(std::move(entry));
  }
  OrderedJson out = OrderedJson::object();
  out["content"] = std::move(content);
  if (result.isError) out["isError"] = true;
  return out;
}

// True when `text` is valid UTF-8, which is all the fast answer writer below handles.
bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t size = 1;
    if (base::decodeUtf8(text, i, size) == 0xFFFD && size == 1) return false;
    i += size;
  }
  return true;
}

// Extra bytes of each byte's escape in the JSON library's form: one for a short form (\" \\ \b
// \t \n \f \r), five for \u00xx, none for a byte written as it is.
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
  std::array<std::uint8_t, 256> extra{};
  for (std::size_t c = 0; c < 0x20; ++c) extra[c] = 5;
  for (const char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) {
    extra[static_cast<unsigned char>(c)] = 1;
  }
  return extra;
}();

std::size_t escapeExtra(char c) { return kEscapeExtra[static_cast<unsigned char>(c)]; }

// Set bits of the sixteen-bit masks of a block, counted a byte at a time.
constexpr std::array<std::uint8_t, 256> kBitsSet = [] {
  std::array<std::uint8_t, 256> bits{};
  for (std::size_t b = 0; b < 256; ++b) bits[b] = static_cast<std::uint8_t>(std::popcount(b));
  return bits;
}();

// How many bytes the escapes of `text` add to it, or nothing when it is not valid UTF-8. One
// pass, sixteen bytes at a time: quotes and backslashes are counted whole, a block holding a
// control character byte by byte.
std::optional<std::size_t> escapedGrowth(std::string_view text) {
  const char* const src = text.data();
  const std::size_t n = text.size();
  std::size_t extra = 0;
  std::uint32_t high = 0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const base::StringBlock block = base::stringBlock(src + i);
    high |= block.high;
    if (block.controls == 0) {
      extra += std::size_t{kBitsSet[block.stops & 0xFFu]} + kBitsSet[block.stops >> 8];
    } else {
      for (std::size_t k = 0; k < 16; ++k) extra += escapeExtra(src[i + k]);
    }
  }
  for (; i < n; ++i) {
    high |= static_cast<unsigned char>(src[i]) & 0x80u;
    extra += escapeExtra(src[i]);
  }
  if (high != 0 && !isValidUtf8(text)) return std::nullopt;
  return extra;
}

// Writes the bytes at `src` one by one in their escaped forms.
char* writeEscapedBytes(char* p, const char* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (kEscapeExtra[c] == 0) {
      *p++ = static_cast<char>(c);
    } else {
      p = base::writeEscapedAscii(p, c);
    }
  }
  return p;
}

// Writes `text` (valid UTF-8) at `p` as the JSON library writes a string, without its quotes:
// quote, backslash and control characters escaped (\u00xx in lower case where no short form
// exists), everything else kept. `p` has room for the text, the escapes escapedGrowth counted and
// sixteen bytes more; returns the end. A block without control characters is stored whole, each
// quote and backslash in it preceded by a backslash.
char* writeLibraryStringBody(char* p, std::string_view text) {
  const char* const src = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const base::StringBlock block = base::stringBlock(src + i);
    if (block.controls != 0) {
      p = writeEscapedBytes(p, src + i, 16);
      continue;
    }
    if (block.stops == 0) {
      std::memcpy(p, src + i, 16);
      p += 16;
      continue;
    }
    // The block and sixteen bytes after it, so that the rest of it from any byte is one store.
    char rest[32] = {};
    std::memcpy(rest, src + i, 16);
    std::size_t from = 0;
    for (std::uint32_t stops = block.stops; stops != 0; stops &= stops - 1) {
      const auto k = static_cast<std::size_t>(std::countr_zero(stops));
      std::memcpy(p, rest + from, 16);
      p += k - from;
      *p++ = '\\';
      *p++ = rest[k];
      from = k + 1;
    }
    std::memcpy(p, rest + from, 16);
    p += 16 - from;
  }
  return writeEscapedBytes(p, src + i, n - i);
}

char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// The answer to a tool call, written directly: the result's texts are most of every answer,
// and building a JSON value of them only to write it out again doubles the work. Its size is
// counted first, so that it is written in place in one piece. Texts that are not valid UTF-8
// take the general writer, which repairs them.
std::string toolResultAnswer(std::string_view id, const CallToolResult& result) {
  static constexpr std::string_view kHead = "{\"jsonrpc\":\"2.0\",\"id\":";
  static constexpr std::string_view kContent = ",\"result\":{\"content\":[";
  static constexpr std::string_view kItem = "{\"type\":\"text\",\"text\":\"";
  static constexpr std::string_view kItemEnd = "\"}";
  static constexpr std::string_view kIsError = ",\"isError\":true";
  static constexpr std::string_view kEnd = "}}";
  std::size_t size = kHead.size() + id.size() + kContent.size() + 1 + kEnd.size();
  if (result.isError) size += kIsError.size();
  for (const TextContent& item : result.content) {
    const std::optional<std::size_t> extra = escapedGrowth(item.text);
    if (!extra) return resultAnswer(id, toolResultJson(result));
    size += 1 + kItem.size() + item.text.size() + *extra + kItemEnd.size();
  }
  if (!result.content.empty()) --size;  // no comma before the first item
  std::string out;
  // Room for the line feed that follows (growing a huge answer by one byte would copy it), and
  // for the whole blocks the writer stores.
  out.resize(size + 16);
  char* p = put(out.data(), kHead);
  p = put(p, id);
  p = put(p, kContent);
  for (std::size_t i = 0; i < result.content.size(); ++i) {
    if (i > 0) *p++ = ',';
    p = put(p, kItem);
    p = writeLibraryStringBody(p, result.content[i].text);
    p = put(p, kItemEnd);
  }
  *p++ = ']';
  if (result.isError) p = put(p, kIsError);
  put(p, kEnd);
  out.resize(size);
  return out;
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
  Json message = parseLine(line, rawId);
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
    if (reply.data.is_null()) return errorAnswer(id, reply.code, std::move(reply.message));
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
    appendCompact(toolsListText_, OrderedJson{{"tools", std::move(list)}});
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
  const base::Result<CallToolResult> result = it->second.call(ctx, request);
  if (!result.ok()) return errorAnswer(id, kInternalError, result.error().message());
  return toolResultAnswer(id, result.value());
}

}  // namespace mcp

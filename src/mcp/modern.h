// The per-request era of the protocol (revision 2026-07-28): no handshake; every request names
// its revision and the client's capabilities in "_meta", every result says what kind it is
// ("resultType"), and list results say how long they may be cached. A request of that era is
// answered from what it carries alone; "initialize" still opens the handshake era, and both may
// come in one process.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "mcp/tool.h"

namespace mcp {

inline constexpr std::string_view kModernProtocolVersion = "2026-07-28";
// Every revision served, newest first: what "server/discover" offers and an unsupported version
// is answered with.
inline constexpr std::array<std::string_view, 3> kSupportedProtocolVersions = {
    kModernProtocolVersion, kLatestProtocolVersion, kOldestProtocolVersion};

// "_meta" keys of the per-request era.
inline constexpr char kProtocolVersionKey[] = "io.modelcontextprotocol/protocolVersion";
inline constexpr char kClientCapabilitiesKey[] = "io.modelcontextprotocol/clientCapabilities";
inline constexpr char kClientInfoKey[] = "io.modelcontextprotocol/clientInfo";
inline constexpr char kLogLevelKey[] = "io.modelcontextprotocol/logLevel";
inline constexpr char kServerInfoKey[] = "io.modelcontextprotocol/serverInfo";

inline constexpr int kUnsupportedProtocolVersion = -32022;

// How long a client may keep the discovery answer and the tool list. Both are fixed for the life
// of the process; the bound is for a cache that outlives it, across an upgrade of the binary.
inline constexpr std::int64_t kListTtlMs = 3600000;

// True when the request is served under the per-request revision: its "_meta" names a revision
// that is not one of the handshake revisions served. "initialize" always opens the handshake
// era, and a request that names no revision is one of the handshake era.
bool isModernRequest(std::string_view method, const Json& params);

// What a request of the per-request era is answered with, before the id is put around it: a
// result, or an error with an optional "data" member. The check cannot see that the JSON values
// move without throwing.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct ModernReply {
  OrderedJson result;
  int code = 0;  // 0 for a result
  std::string message;
  OrderedJson data;  // null: no "data" member
};

// The error answer with a "data" member; `id` is the JSON text of the request's id.
std::string errorAnswerWithData(std::string_view id, int code, const std::string& message,
                                const OrderedJson& data);

}  // namespace mcp

// The per-request era of the protocol (revision 2026-07-28): no handshake; every request names
// its revision and the client's capabilities in "_meta", every result says what kind it is
// ("resultType"), and list results say how long they may be cached. A request of that era is
// answered from what it carries alone; "initialize" still opens the handshake era, and both may
// come in one process. What the two eras share (the tools, their list, the answer writer) is the
// server's; this is only what the per-request era adds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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
// The refusal of a version not served echoes at most this many bytes of it: a version is a date,
// and the request may hold tens of MiB.
inline constexpr std::size_t kEchoedVersionBytes = 64;

// How long a client may keep the discovery answer and the tool list. Both are fixed for the life
// of the process; the bound is for a cache that outlives it, across an upgrade of the binary.
inline constexpr std::int64_t kListTtlMs = 3600000;

// Every result of this era starts with its kind.
inline constexpr std::string_view kCompleteResult = R"("resultType":"complete")";

// True when the request is served under the per-request revision: its "_meta" names a revision
// that is not one of the handshake revisions served, or, naming none, it is a method or carries a
// "_meta" member that only that revision has (and is then refused for the missing version).
// "initialize" always opens the handshake era; any other request is one of the handshake era.
bool isModernRequest(std::string_view method, const Json& params);

// The error answer to a request of this era whose "_meta" names a version not served (-32022,
// with the versions served), is missing or lacks what every request must carry (-32602), or
// holds a reserved member of the wrong shape; nothing when it is sound.
std::optional<std::string> refuseMeta(std::string_view id, const Json& params);

// The members that follow a result's own: with `cached`, the caching hints of an answer that
// stays as it is for the life of the process and is the same for every user; then the server's
// identity in "_meta", as there is no handshake that would have given it.
std::string resultTail(std::string_view name, std::string_view version, bool cached);

// The members of the "server/discover" result between its kind and its tail.
std::string discoverMembers(bool toolCapability);

}  // namespace mcp

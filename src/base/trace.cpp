/*
 * Reads the W3C trace headers of an incoming request and makes those of our own. parseTraceParent
 * checks a "traceparent" and splits it into a TraceContext, leaving traceState empty; a
 * "tracestate" is judged separately by isPassableTraceState before it is stored there. For an
 * outgoing request, newSpanId supplies the span and TraceContext::traceParent joins it to the
 * caller's trace id and flags. The small predicates at the top hold the character and length
 * rules, and nothing is shared between calls.
 */
#include "base/trace.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <random>

namespace base {
namespace {

// Offsets into "00-<trace id>-<parent id>-<flags>": the dashes stand at 2, 35 and 52, the ids
// start at 3 and 36, and the flags fill 53 and 54.
constexpr std::size_t kVersionEnd = 2;
constexpr std::size_t kTraceIdAt = 3;
constexpr std::size_t kTraceIdLength = 32;
constexpr std::size_t kParentIdAt = kTraceIdAt + kTraceIdLength + 1;
constexpr std::size_t kParentIdLength = 16;
constexpr std::size_t kFlagsAt = kParentIdAt + kParentIdLength + 1;
constexpr std::size_t kTraceParentLength = kFlagsAt + 2;  // 55, the whole of version 00
constexpr std::size_t kMaxTraceStateMembers = 32;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allLowerHex(std::string_view text) {
  for (const char c : text) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

// True for the empty text too, so isId refuses that.
bool allZeros(std::string_view text) {
  return text.find_first_not_of('0') == std::string_view::npos;
}

// A hex id field that W3C accepts: lower-case and not all zeros.
bool isId(std::string_view text) { return allLowerHex(text) && !allZeros(text); }

bool isKeyChar(char c) {
  return isLowerAlpha(c) || isDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// `first` tells which characters may open the part; the rest are key characters.
bool isKeyPart(std::string_view part, std::size_t maxLength, bool (*first)(char)) {
  if (part.empty() || part.size() > maxLength || !first(part.front())) return false;
  for (const char c : part.substr(1)) {
    if (!isKeyChar(c)) return false;
  }
  return true;
}

// A simple key, or a multi-tenant one ("tenant@system").
bool isTraceStateKey(std::string_view key) {
  // The split is at the first "@"; a second one falls into the system part and fails there, as "@"
  // is no key character. The longest multi-tenant key is 241 + 1 + 14 = 256 characters, the same
  // as a simple key.
  const std::size_t at = key.find('@');
  if (at == std::string_view::npos) return isKeyPart(key, 256, isLowerAlpha);
  return isKeyPart(key.substr(0, at), 241, [](char c) { return isLowerAlpha(c) || isDigit(c); }) &&
         isKeyPart(key.substr(at + 1), 14, isLowerAlpha);
}

// Printable ASCII but "," and "="; blanks inside only.
bool isTraceStateValue(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  for (const char c : value) {
    // Bytes from 0x80 up fail either way: they are negative where char is signed, and above 0x7e
    // where it is not.
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// A member of the list: empty, or key "=" value with blanks around it.
bool isTraceStateMember(std::string_view member) {
  member = trimBlanks(member);
  if (member.empty()) return true;
  const std::size_t eq = member.find('=');
  return eq != std::string_view::npos && isTraceStateKey(member.substr(0, eq)) &&
         isTraceStateValue(member.substr(eq + 1));
}

}  // namespace

std::string TraceContext::traceParent(std::string_view spanId) const {
  std::string out;
  out.reserve(kTraceParentLength);
  out.append("00-").append(traceId).append("-").append(spanId).append("-").append(flags);
  return out;
}

std::optional<TraceContext> parseTraceParent(std::string_view text) {
  // This comes first because the fixed offsets read below need at least 55 bytes.
  if (text.size() < kTraceParentLength) return std::nullopt;
  const std::string_view version = text.substr(0, kVersionEnd);
  if (!allLowerHex(version) || version == "ff") return std::nullopt;
  if (text[kVersionEnd] != '-' || text[kParentIdAt - 1] != '-' || text[kFlagsAt - 1] != '-') {
    return std::nullopt;
  }
  // Version 00 is exactly its four fields; a later one may add fields after another dash.
  if (version == "00" ? text.size() != kTraceParentLength
                      : text.size() > kTraceParentLength && text[kTraceParentLength] != '-') {
    return std::nullopt;
  }
  TraceContext trace;
  trace.traceId = text.substr(kTraceIdAt, kTraceIdLength);
  trace.parentId = text.substr(kParentIdAt, kParentIdLength);
  trace.flags = text.substr(kFlagsAt, 2);
  if (!isId(trace.traceId) || !isId(trace.parentId) || !allLowerHex(trace.flags)) {
    return std::nullopt;
  }
  return trace;
}

bool isPassableTraceState(std::string_view text) {
  if (text.size() > kMaxTraceStateLength) return false;
  std::size_t members = 0;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view member = text.substr(0, comma);
    if (!isTraceStateMember(member)) return false;
    // Empty members are allowed but not counted: "a=1,,b=2" has two. The 33rd real member ends the
    // check.
    if (!trimBlanks(member).empty() && ++members > kMaxTraceStateMembers) return false;
    // A list of nothing but commas and blanks is refused here.
    if (comma == std::string_view::npos) return members > 0;
    text.remove_prefix(comma + 1);
  }
}

std::string newSpanId() {
  std::uint64_t bits = 0;
  // Zero is not a valid id, so a draw of zero is repeated; after a full read, "continue" comes
  // back to this test.
  while (bits == 0) {
    const ssize_t got = ::getrandom(&bits, sizeof bits, 0);
    if (got == static_cast<ssize_t>(sizeof bits)) continue;
    if (got < 0 && errno == EINTR) continue;
    // A kernel without getrandom: the library's source still reads the system's.
    std::random_device device;
    bits = (static_cast<std::uint64_t>(device()) << 32) | device();
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id(16, '0');
  // Filled from the last digit backwards, so leading zeros stay: 0x1f gives "000000000000001f".
  for (std::size_t i = id.size(); i-- > 0; bits >>= 4) id[i] = kDigits[bits & 0xf];
  return id;
}

}  // namespace base

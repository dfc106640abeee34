// W3C trace context: the "traceparent" a caller hands us and the one our own requests carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The longest "tracestate" passed on; W3C asks to pass on at least this much, and a longer one
// is dropped whole rather than cut into an invalid list.
inline constexpr std::size_t kMaxTraceStateLength = 512;

// A caller's trace: our requests continue its trace under spans of their own.
struct TraceContext {
  std::string traceId;     // 32 lower-case hex digits, not all zeros
  std::string parentId;    // the caller's span: 16 lower-case hex digits, not all zeros
  std::string flags;       // 2 lower-case hex digits, as the caller sent them
  std::string traceState;  // empty: none to pass on

  // The version 00 "traceparent" of a request sent under the span `spanId`.
  std::string traceParent(std::string_view spanId) const;
};

// A "traceparent" of version 00, or of a later version read by its first four fields as W3C
// asks (and passed on as version 00); nothing for any other text.
std::optional<TraceContext> parseTraceParent(std::string_view text);

// Whether `text` is a "tracestate" list that may be passed on as it is: well formed, with 1 to
// 32 members and at most kMaxTraceStateLength bytes.
bool isPassableTraceState(std::string_view text);

// A new span id: 16 lower-case hex digits from the system's random source, not all zeros.
std::string newSpanId();

}  // namespace base

// The caller's W3C trace context, read from a request's "_meta" and handed down with the call.
#pragma once

#include "base/context.h"
#include "mcp/tool.h"

namespace mcp {

// "_meta" keys that carry it.
inline constexpr char kTraceParentKey[] = "traceparent";
inline constexpr char kTraceStateKey[] = "tracestate";

// `ctx` carrying the base::TraceContext of the request's "params._meta" when its "traceparent"
// is valid (with its "tracestate" when that is valid too); `ctx` itself otherwise. Nothing of
// the request is changed, and nothing is refused: a bad value is as good as none.
base::Context withRequestTrace(const base::Context& ctx, const Json& params);

}  // namespace mcp

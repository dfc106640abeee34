/*
 * Steps from params through "_meta" to the parent string, parses it and derives a context holding
 * the result; the first failed step returns early.
 */
#include "mcp/trace_context.h"

#include <optional>
#include <string>
#include <utility>

#include "base/trace.h"

namespace mcp {

base::Context withRequestTrace(const base::Context& ctx, const Json& params) {
  if (!params.is_object()) return ctx;
  const auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return ctx;
  const auto parent = meta->find(kTraceParentKey);
  // The string check must come first: get_ref throws on a value of another type.
  if (parent == meta->end() || !parent->is_string()) return ctx;
  std::optional<base::TraceContext> trace =
      base::parseTraceParent(parent->get_ref<const std::string&>());
  if (!trace) return ctx;
  // Failing here drops only the state; the parsed parent is still attached.
  if (const auto state = meta->find(kTraceStateKey);
      state != meta->end() && state->is_string() &&
      base::isPassableTraceState(state->get_ref<const std::string&>())) {
    trace->traceState = state->get<std::string>();
  }
  return ctx.withValue(std::move(*trace));
}

}  // namespace mcp

// The caller's trace context, read from a request's "_meta" on both protocol eras and handed to
// the tool with its call context.
#include "mcp/trace_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/trace.h"
#include "mcp/modern.h"
#include "mcp/server.h"

namespace {

using mcp::Json;

// The parts between the dashes are a version, the trace id, the parent span id and the flags. The
// tests compare those parts literally, so changing this value means changing kTraceId and the
// parent id and flags expected below.
constexpr char kTraceParent[] = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
constexpr char kTraceId[] = "0af7651916cd43dd8448eb211c80319c";

TEST(RequestTraceTest, ReadsAValidTraceparentAndIgnoresEverythingElse) {
  // The two values are 256 and 252 characters long, and with "k=" and ",j=" the whole comes to 2 +
  // 256 + 3 + 252 = 513. Only the total length is meant to be out of range, since each entry is
  // well formed by itself.
  const Json longState = std::string("k=") + std::string(256, 'v') + ",j=" + std::string(252, 'w');
  const struct {
    const char* name;
    Json params;
    bool traced;
    std::string traceState;  // when traced
  } cases[] = {
      {"no params", Json(), false, ""},
      {"no _meta", {{"name", "t"}}, false, ""},
      {"_meta not an object", {{"_meta", kTraceParent}}, false, ""},
      {"no traceparent", {{"_meta", {{"tracestate", "a=1"}}}}, false, ""},
      {"traceparent not a string", {{"_meta", {{"traceparent", 1}}}}, false, ""},
      {"traceparent an object", {{"_meta", {{"traceparent", {{"v", kTraceParent}}}}}}, false, ""},
      {"traceparent invalid",
       {{"_meta", {{"traceparent", "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01"}}}},
       false,
       ""},
      {"valid", {{"_meta", {{"traceparent", kTraceParent}}}}, true, ""},
      {"valid with tracestate",
       {{"_meta", {{"traceparent", kTraceParent}, {"tracestate", "congo=t61rcWkgMzE"}}}},
       true,
       "congo=t61rcWkgMzE"},
      {"tracestate not a string",
       {{"_meta", {{"traceparent", kTraceParent}, {"tracestate", {"a=1"}}}}},
       true,
       ""},
      {"tracestate over the bound",
       {{"_meta", {{"traceparent", kTraceParent}, {"tracestate", longState}}}},
       true,
       ""},
      {"tracestate malformed",
       {{"_meta", {{"traceparent", kTraceParent}, {"tracestate", "a=1\r\nX: y"}}}},
       true,
       ""},
  };
  // A bad traceparent means no trace at all, while a bad tracestate costs only itself: those rows
  // still expect a trace, with an empty traceState.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Context ctx = mcp::withRequestTrace(base::Context(), c.params);
    const base::TraceContext* trace = ctx.value<base::TraceContext>();
    // This has to be an ASSERT, because past the next line the pointer is dereferenced.
    ASSERT_EQ(trace != nullptr, c.traced);
    if (trace == nullptr) continue;
    EXPECT_EQ(trace->traceId, kTraceId);
    EXPECT_EQ(trace->parentId, "b7ad6b7169203331");
    EXPECT_EQ(trace->flags, "01");
    EXPECT_EQ(trace->traceState, c.traceState);
  }
}

// A server with one tool that notes the trace context its call context carries.
class TracedCallTest : public ::testing::Test {
 protected:
  TracedCallTest() : server_("test-server", "1.0.0", {mcp::withToolCapabilities(true)}) {
    server_.AddTool({mcp::newTool("note", {}),
                     [this](const base::Context& ctx,
                            const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
                       const auto* trace = ctx.value<base::TraceContext>();
                       // The trace is copied because the pointer leads into the context of this
                       // one call. Storing nullopt otherwise means an untraced call wipes what an
                       // earlier call left.
                       seen_ = trace != nullptr ? std::optional(*trace) : std::nullopt;
                       return mcp::newToolResultText("noted");
                     }});
  }

  // A tools/call of "note" in either era, with the members `meta` adds to its "_meta".
  static std::string request(bool modern, const Json& meta) {
    Json m = meta;
    // A per-request era message carries its protocol version and client capabilities in "_meta",
    // so there the trace members sit beside them.
    if (modern) {
      m[mcp::kProtocolVersionKey] = mcp::kModernProtocolVersion;
      m[mcp::kClientCapabilitiesKey] = Json::object();
    }
    Json params = {{"name", "note"}, {"arguments", Json::object()}};
    // Without trace members a handshake era request has no "_meta" at all, while a modern one
    // still has its two.
    if (!m.empty()) params["_meta"] = m;
    // The id is fixed, so two answers can differ only through what the server did with "_meta".
    return Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", params}}.dump();
  }

  mcp::Server server_;
  std::optional<base::TraceContext> seen_;
};

TEST_F(TracedCallTest, BothErasHandTheTraceToTheToolAndAnswerAsWithoutIt) {
  const struct {
    const char* name;
    Json meta;
    bool traced;
  } cases[] = {
      {"valid", {{"traceparent", kTraceParent}, {"tracestate", "a=1"}}, true},
      {"upper-case hex",
       {{"traceparent", "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01"}},
       false},
      {"not a string", {{"traceparent", 42}}, false},
      {"baggage alone", {{"baggage", "k=v"}}, false},
  };
  for (const bool modern : {false, true}) {
    // This untraced answer is the yardstick for its era; each row below must produce the same
    // text, even when its trace members are unusable.
    const std::optional<std::string> plain =
        server_.handleMessage(base::Context(), request(modern, Json::object()));
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(seen_.has_value());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(modern ? "per-request era, " : "handshake era, ") + c.name);
      EXPECT_EQ(server_.handleMessage(base::Context(), request(modern, c.meta)), plain);
      ASSERT_EQ(seen_.has_value(), c.traced);
      if (!seen_) continue;
      EXPECT_EQ(seen_->traceId, kTraceId);
      EXPECT_EQ(seen_->traceState, "a=1");
      // Clearing this keeps a trace from an earlier row from passing for one handed over by a
      // later call that never reached the tool.
      seen_.reset();
    }
  }
}

}  // namespace

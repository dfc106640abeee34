/*
 * Feeds raw JSON-RPC lines to an in-process mcp::Server through handleMessage and checks the
 * answer string, or its absence, with no transport involved. The fixture's server carries three
 * small tools whose handlers echo text, report the state of their context, or return an error, so
 * a line travels from parsing through dispatch into a handler and back out as text. Some tests
 * compare parsed values, where member order is free, while others compare bytes, where ids and
 * escapes must match exactly. The last group builds its own servers and uses the JSON library as
 * the reference for how arguments are read and results written.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "mcp/server.h"

namespace {

using mcp::Json;

// Builds the long inputs of the tables. The reserve gives the full size up front, which matters
// for units repeated up to a million times; with times at zero the result is empty.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Sets a single hint. The expected listing shows only that one for "echo", so hints left unset
// must not appear in the written annotations.
mcp::ToolAnnotations readOnly() {
  mcp::ToolAnnotations a;
  a.readOnlyHint = true;
  return a;
}

// A server with the test tools: "echo" answers its "text" argument, "fail" always fails, and
// "context" tells whether its context is already done.
class DispatchTest : public ::testing::Test {
 protected:
  // The capability flags come back in the initialize answers as "subscribe" and "listChanged". The
  // tools are added in the order echo, context, fail, which differs from the sorted order the
  // listing must have, so a listing in registration order would fail.
  DispatchTest()
      : server_("test-server", "9.8.7",
                {mcp::withToolCapabilities(true), mcp::withResourceCapabilities(true, true)}) {
    // Registered first and replaced below: the later entry with the same name wins.
    server_.AddTool({mcp::newTool("echo", {mcp::withDescription("old")}), nullptr});
    // The replacement must take over the whole entry: the expected listing has the new
    // description, the "text" property and the annotation, and the calls below need this handler
    // instead of the null one.
    server_.AddTool({mcp::newTool("echo", {mcp::withDescription("Echoes text"),
                                           mcp::withString("text", {mcp::description("what")}),
                                           mcp::withToolAnnotation(readOnly())}),
                     [](const base::Context&,
                        const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
                       // The order of the checks matters. Only an object can be asked for a member
                       // by name, and indexing a const value with a missing key is not allowed by
                       // the JSON library, so contains() has to come before the type test. A call
                       // with "text":5 gets as far as the last check; a call without arguments
                       // stops earlier, with the same error.
                       if (!req.arguments.is_object() || !req.arguments.contains("text") ||
                           !req.arguments["text"].is_string()) {
                         // An error returned by a handler becomes a JSON-RPC error with code
                         // -32603 and this text as its message, not a result marked with isError.
                         return base::Error("text must be a string");
                       }
                       // get<std::string>() throws for a value that is not a string, so it relies
                       // on the checks above.
                       return mcp::newToolResultText(req.arguments["text"].get<std::string>());
                     }});
    // Empty annotations are listed as "annotations":{}, which the expected tool lists depend on.
    server_.AddTool({mcp::newTool("context", {mcp::withToolAnnotation(mcp::ToolAnnotations())}),
                     [](const base::Context& ctx,
                        const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
                       // Makes the handler's context visible in the answer: "live" in the big
                       // table, where the caller's context is never cancelled, and "done" in the
                       // test that cancels it first.
                       return mcp::newToolResultText(ctx.done() ? "done" : "live");
                     }});
    server_.AddTool({mcp::newTool("fail", {mcp::withToolAnnotation(mcp::ToolAnnotations())}),
                     [](const base::Context&,
                        const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
                       // The inner error takes the place of %w, giving: failed to search events:
                       // boom "quoted". The quotes are there to prove that an error message is
                       // escaped when it is put into the answer.
                       return base::Error::wrap("failed to search events: %w",
                                                base::Error("boom \"quoted\""));
                     }});
  }

  // GoogleTest constructs a new fixture for each test, so a tool added in one test is not seen by
  // another. Within one test the server is shared by all the table's cases.
  mcp::Server server_;
};

// Sends the cases one after another to the same server. Pings are answered before the first
// initialize case comes up, so the table also relies on requests being served without a preceding
// handshake.
TEST_F(DispatchTest, AnswersEveryKindOfMessage) {
  // The id 1 is part of this text, so a case that uses it has to send id 1. Both listing cases
  // expect the same text because the cursor makes no difference.
  const std::string toolsList =
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
      R"({"name":"context","inputSchema":{"type":"object","properties":{}},"annotations":{}},)"
      R"({"name":"echo","description":"Echoes text","inputSchema":{"type":"object","properties":)"
      R"({"text":{"type":"string","description":"what"}}},"annotations":{"readOnlyHint":true}},)"
      R"({"name":"fail","inputSchema":{"type":"object","properties":{}},"annotations":{}}]}})";
  // Shared by three cases: the version asked for is this one, is an unknown newer one, or is
  // missing because there are no params. Here too the request must carry id 1.
  const std::string init2025 =
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":)"
      R"({"resources":{"subscribe":true,"listChanged":true},"tools":{"listChanged":true}},)"
      R"("serverInfo":{"name":"test-server","version":"9.8.7"}}})";
  // Both parse failures have code -32700, and the message tells the stage: "Parse error" for text
  // refused while reading, "Failed to parse message" for valid JSON that is no message. The limits
  // are pinned from both sides. Containers count as values: 999998 + 1 objects and their array
  // make 1000000, which is read, and one more object makes 1000001, which is refused. Likewise
  // 10000 nested arrays are read and 10001 are not, while brackets inside a string do not count.
  const struct {
    const char* name;
    // A std::string and not a char pointer, because some lines contain a NUL byte that has to
    // reach the server with what follows it.
    std::string line;
    std::string answer;  // empty: no answer
  } cases[] = {
      // Not JSON at all.
      {"not json", "hello",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"empty line", "",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"truncated", R"({"jsonrpc":"2.0","id":1,)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"nested too deep", std::string(10001, '[') + std::string(10001, ']'),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      // Nothing but white space may follow the value or stand before it.
      {"NUL and more after the value",
       std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + '\0' + " junk",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"NUL after the value", std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"} )") + '\0',
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"byte order mark", "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"white space around", " \t{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n ",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      // A million values at most, counted before the document is built.
      {"a million values", "[" + repeat("{},", 999998) + "{}]",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {"one value too many", "[" + repeat("{},", 999999) + "{}]",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"one number too many", "[" + repeat("1,", 999999) + "1]",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"too many values in a message",
       R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"a":[)" + repeat("{},", 1000000) + "{}]}}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      // JSON but no message object.
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {"nested deep", std::string(10000, '[') + std::string(10000, ']'),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {"brackets inside strings",
       R"({"jsonrpc":"2.0","id":"[","method":"ping","params":{"pad":"\\\"x)" +
           std::string(10001, '[') + R"("}})",
       R"({"jsonrpc":"2.0","id":"[","result":{}})"},
      {"number", "42",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {"null", "null",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {"jsonrpc not text", R"({"jsonrpc":2,"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {"method not text", R"({"jsonrpc":"2.0","id":1,"method":7})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {"object id", R"({"jsonrpc":"2.0","id":{},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      // Wrong version, answered with the id it came with.
      {"version 1.0", R"({"jsonrpc":"1.0","id":"v","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"v","error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {"version missing", R"({"id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      // No answer: notifications and the peer's responses.
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
      {"peer result", R"({"jsonrpc":"2.0","id":4,"result":{}})", ""},
      {"peer error", R"({"jsonrpc":"2.0","id":4,"error":{"code":1,"message":"x"}})", ""},
      // Ids come back exactly as sent.
      {"id zero", R"({"jsonrpc":"2.0","id":0,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {"string id", R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      {"2^53+1", R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":9007199254740993,"result":{}})"},
      {"uint64 max", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      {"int64 min", R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})"},
      {"ping with params", R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{}})",
       R"({"jsonrpc":"2.0","id":5,"result":{}})"},
      // initialize: the asked version when known, the latest otherwise.
      {"initialize 2024",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"resources":{"subscribe":true,"listChanged":true},"tools":{"listChanged":true}},"serverInfo":{"name":"test-server","version":"9.8.7"}}})"},
      {"initialize 2025",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       init2025},
      {"initialize newer",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       init2025},
      {"initialize no params", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", init2025},
      // Tools: listed in byte order of their names, no cursor.
      {"tools/list", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", toolsList},
      {"tools/list cursor",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})", toolsList},
      {"call ok",
       R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a<b>&\"c\""}}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"a<b>&\"c\""}]}})"},
      {"call invalid utf-8",
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/"
       "call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"a\xff\xfe\"}}}",
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
       "\"a\xef\xbf\xbd\xef\xbf\xbd\"}]}}"},
      {"lone surrogate escapes",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a\ud800b\udc00\ud83d\ude00\\ud800"}}})",
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
       "\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xf0\x9f\x98\x80\\\\ud800\"}]}}"},
      // Long texts and numbers are read outside the library, to the same effect.
      {"long text with repairs",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
           repeat("a\xff\\ud800\\n", 20000) + "\"}}}",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":)" +
           Json(repeat("a\xef\xbf\xbd\xef\xbf\xbd\n", 20000)).dump() + "}]}}"},
      {"long string id", R"({"jsonrpc":"2.0","method":"ping","id":")" + repeat("i", 70000) + "\"}",
       R"({"jsonrpc":"2.0","id":")" + repeat("i", 70000) + R"(","result":{}})"},
      {"long number in params",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"n":1)" + repeat("0", 70000) + "}}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"long fraction in params",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"n":0.)" + repeat("0", 70000) + "1}}",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"call wrong argument",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{"text":5}}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":"text must be a string"}})"},
      {"call no arguments",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo"}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":"text must be a string"}})"},
      {"call handler failure",
       R"({"jsonrpc":"2.0","id":"f","method":"tools/call","params":{"name":"fail","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":"f","error":{"code":-32603,"message":"failed to search events: boom \"quoted\""}})"},
      {"call unknown tool",
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"tool 'nope' not found: tool not found"}})"},
      {"call params not object", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":[1]})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid params"}})"},
      {"call context live",
       R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"context"}})",
       R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"live"}]}})"},
      // Resources, prompts, logging and everything else.
      {"resources/list", R"({"jsonrpc":"2.0","id":11,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":11,"result":{"resources":[]}})"},
      {"resources/templates/list",
       R"({"jsonrpc":"2.0","id":12,"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":12,"result":{"resourceTemplates":[]}})"},
      {"resources/read",
       R"({"jsonrpc":"2.0","id":13,"method":"resources/read","params":{"uri":"file:///x"}})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32002,"message":"handler not found for resource URI 'file:///x': resource not found"}})"},
      {"prompts/list", R"({"jsonrpc":"2.0","id":14,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":14,"error":{"code":-32601,"message":"prompts not supported"}})"},
      {"prompts/get", R"({"jsonrpc":"2.0","id":15,"method":"prompts/get","params":{"name":"p"}})",
       R"({"jsonrpc":"2.0","id":15,"error":{"code":-32601,"message":"prompts not supported"}})"},
      {"logging/setLevel",
       R"({"jsonrpc":"2.0","id":16,"method":"logging/setLevel","params":{"level":"debug"}})",
       R"({"jsonrpc":"2.0","id":16,"error":{"code":-32601,"message":"logging not supported"}})"},
      {"newer method without its _meta",
       R"({"jsonrpc":"2.0","id":"d-0","method":"server/discover"})",
       R"({"jsonrpc":"2.0","id":"d-0","error":{"code":-32602,"message":"Invalid params: params lacks _meta"}})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":17,"method":"foo/bar","params":{}})",
       R"({"jsonrpc":"2.0","id":17,"error":{"code":-32601,"message":"Method foo/bar not found"}})"},
  };
  // Can be cancelled but never is, so the "context" tool has to answer "live".
  const base::Context stop = base::Context().withCancel();
  for (const auto& c : cases) {
    // Failures are labelled with the short name, since some of the lines are megabytes long.
    SCOPED_TRACE(c.name);
    const std::optional<std::string> answer = server_.handleMessage(stop, c.line);
    if (c.answer.empty()) {
      // The streamed operand is evaluated only when the expectation fails, which is exactly when
      // there is an answer to dereference.
      EXPECT_FALSE(answer.has_value()) << *answer;
      continue;
    }
    // ASSERT leaves the whole test and not just this case; the lines below dereference the answer.
    ASSERT_TRUE(answer.has_value());
    // On MCP's stdio transport a newline ends a message, so a raw one inside an answer would split
    // it in two. The echoed text with repairs contains line breaks, which must therefore come out
    // as escapes.
    EXPECT_EQ(answer->find('\n'), std::string::npos) << "answers are compact";
    // Member order is free; values, ids included, must match exactly.
    EXPECT_EQ(Json::parse(*answer), Json::parse(c.answer)) << *answer;
  }
}

// The list is written once and kept; a tool added later must still show in the next listing.
TEST_F(DispatchTest, ToolsListFollowsToolsAddedAfterAListing) {
  const base::Context ctx;
  // The id is inserted as raw JSON, so the caller passes 1 for a number and a quoted x for a
  // string.
  const auto list = [&](std::string_view id) {
    return server_.handleMessage(
        ctx, R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/list"})");
  };
  // Makes the server write its list before the late tool exists. The later checks cut their
  // expected text out of this answer.
  const std::optional<std::string> first = list("1");
  ASSERT_TRUE(first.has_value());
  // Makes sure the name is absent at first, so that finding it later can only come from the later
  // AddTool.
  EXPECT_EQ(first->find(R"("name":"added")"), std::string::npos);
  // A second listing may differ from the first in its id alone. The expected text is a new head
  // with id "x" followed by everything in the first answer from ,"result" on; if that marker were
  // missing, substr would throw and fail the test.
  EXPECT_EQ(list("\"x\""),
            R"({"jsonrpc":"2.0","id":"x")" + first->substr(first->find(R"(,"result")")));

  // The null handler is enough because this tool is only listed here, never called.
  server_.AddTool({mcp::newTool("added", {mcp::withDescription("Added late"),
                                          mcp::withToolAnnotation(mcp::ToolAnnotations())}),
                   nullptr});
  const std::optional<std::string> second = list("2");
  ASSERT_TRUE(second.has_value());
  // In byte order "added" comes before "context", so the new entry must lead the list. The rest is
  // taken from the first answer, from the "context" entry through the closing brackets, which
  // shows that the old entries are unchanged.
  EXPECT_EQ(*second, R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)"
                     R"({"name":"added","description":"Added late","inputSchema":)"
                     R"({"type":"object","properties":{}},"annotations":{}},)" +
                         first->substr(first->find(R"({"name":"context")")));
}

// Compares bytes, because parsed values would hide the difference: 1.50 and 1.5 are the same
// number once read. An id that went through the library would be rewritten, 1e2 as 100.0, and
// 18446744073709551616, one above the largest uint64, would turn into a rounded double. 1E400 does
// not fit a double at all, yet must come back as an id.
TEST_F(DispatchTest, IdsComeBackAsWritten) {
  // Char pointers will do here, as none of these lines contains a NUL byte.
  const struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":9007199254740993,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1e2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", R"({"jsonrpc":"2.0","id":-0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-1.5e-7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-1.5e-7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1E400,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1E400,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-1E+400,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":-1E+400,"error":{"code":-32601,"message":"Method nope not found"}})"},
      {R"({"jsonrpc":"1.0","id":1.0,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1.0,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      // The top-level member counts, the last one when repeated, whatever its name's escapes.
      {R"({"jsonrpc":"2.0","method":"ping","params":{"id":5},"x":"\"id\":6","id":7.0})",
       R"({"jsonrpc":"2.0","id":7.0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"first","method":"ping","id" : 2.50})",
       R"({"jsonrpc":"2.0","id":2.50,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping","id":"last"})",
       R"({"jsonrpc":"2.0","id":"last","result":{}})"},
      {R"({"jsonrpc":"2.0","\u0069d":3.0,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3.0,"result":{}})"},
      // Texts too, escapes and all: a lone surrogate or a byte that is no UTF-8 would be
      // replaced by U+FFFD if written anew, and the peer could not match the answer.
      {R"({"jsonrpc":"2.0","id":"a\u0041\/","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a\u0041\/","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"\ud800","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"x\udc00\\\"\ud83d\ude00","method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":"x\udc00\\\"\ud83d\ude00","error":{"code":-32602,"message":"tool 'nope' not found: tool not found"}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\xc3\",\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\xc3\",\"result\":{}}"},
      {R"({"jsonrpc":"1.0","id":"\ud800","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"\ud800","error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      // Out of range elsewhere stays unreadable.
      {R"({"jsonrpc":"2.0","id":1E400,"method":"ping","params":{"n":1E400}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
  };
  const base::Context stop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<std::string> answer = server_.handleMessage(stop, c.line);
    ASSERT_TRUE(answer.has_value());
    // Also fixes the member order, jsonrpc, id, then result or error, and the absence of white
    // space.
    EXPECT_EQ(*answer, c.answer);
  }
}

// The counterpart of the "live" case: the context is cancelled before the message is handed over.
// The server must still run the handler and answer, and the handler must see the cancellation.
TEST_F(DispatchTest, HandlerContextFollowsTheStopContext) {
  const base::Context stop = base::Context().withCancel();
  stop.cancel();
  const std::optional<std::string> answer = server_.handleMessage(
      stop, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"context"}})");
  ASSERT_TRUE(answer.has_value());
  // The parsed value is not const, so a missing member reads as null. An answer of another shape,
  // such as an error, then shows up as a failed comparison.
  EXPECT_EQ(Json::parse(*answer)["result"]["content"][0]["text"], "done");
}

// Tool results are written without building a JSON value first: byte for byte what the JSON
// library writes for the same answer, for every kind of character.
// Every value with its kind, so that an unsigned number and a signed one of the same value differ.
std::string kinds(const Json& j) {
  // The number is the library's own type code, so the result serves only for comparing two values.
  // For example [1,"b"] gives 2(6,3,): an array holding an unsigned number and a string, each
  // element followed by a comma.
  std::string out = std::to_string(static_cast<int>(j.type()));
  if (j.is_structured()) {
    out += '(';
    // Iterating over an object yields its values without the keys, so callers that care about the
    // names have to compare dump() as well.
    for (const Json& e : j) out += kinds(e) + ',';
    out += ')';
  }
  return out;
}

// The handler describes the arguments it received, and the test describes the same text as read by
// the library alone. Any difference in value, key, repeated member or number kind makes the two
// descriptions differ.
TEST(ServerTest, ToolArgumentsAreTheValuesTheLibraryReads) {
  mcp::Server server("s", "1");
  server.AddTool({mcp::newTool("args", {}),
                  [](const base::Context&,
                     const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
                    // dump() shows names and values but not the kind of a number. For instance -0
                    // is read as a signed zero and 0 as an unsigned one, and both are dumped as 0;
                    // kinds() tells them apart.
                    return mcp::newToolResultText(req.arguments.dump() + " " +
                                                  kinds(req.arguments));
                  }});
  // Each entry is a complete JSON value, since it is pasted into the request as it stands. The
  // cases go beyond objects to arrays, a bare string and a bare number, and the last one is nested
  // 81 deep. A repeated member keeps its last value, so "a" reads as "last".
  const std::string cases[] = {
      // The usual shapes.
      R"({"severities":"high","limit":10,"page":1})",
      R"({"states":["ACTIVE","RESOLVED"],"tip_of_default_branch":true,"x":false,"y":null})",
      R"({})",
      R"([])",
      R"({"nested":{"a":[1,[2,[]],{"b":{}}]},"n":-42,"z":0,"big":999999999999999999})",
      " {\t\"a\" :\r\n[ 1 , \"b\" ] } ",
      R"({"a":1,"a":"last"})",
      R"("text")",
      R"(7)",
      // Left to the library.
      R"({"a":"q\"uote","b":"\u00e9\ud83d\ude00","c":"\n"})",
      "{\"caf\xc3\xa9\":\"\xc3\xa9\"}",
      R"({"f":1.5,"e":1e3,"E":2E-2,"neg0":-0,"negf":-0.0})",
      R"({"huge":12345678901234567890,"huger":123456789012345678901234,"min":-9223372036854775808})",
      "[" + std::string(80, '[') + std::string(80, ']') + "]",
  };
  for (const std::string& args : cases) {
    SCOPED_TRACE(args);
    // The reference is read on its own, without the surrounding message, so the server's way of
    // reading has no part in it.
    const Json want = Json::parse(args);
    const std::optional<std::string> answer = server.handleMessage(
        base::Context(),
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"args","arguments":)" +
            args + "}}");
    ASSERT_TRUE(answer.has_value());
    const Json got = Json::parse(*answer);
    // Parsing the answer undoes the escaping of the result text, so this compares the handler's
    // description itself and not its escaped form.
    EXPECT_EQ(got["result"]["content"][0]["text"], want.dump() + " " + kinds(want)) << *answer;
  }
  // Lines the library refuses are refused the same way, plain or not.
  for (const std::string line :
       {R"({"jsonrpc":"2.0","id":1,"method":"ping",})", R"({"jsonrpc":"2.0","id":01})",
        R"({"jsonrpc":"2.0","id":1 "method":"ping"})", R"({"jsonrpc":"2.0","id":tru})",
        R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", R"({"jsonrpc":"2.0","id":-})"}) {
    SCOPED_TRACE(line);
    // The id is null even where a valid id stood before the error, as in the line with the
    // trailing comma: a line that cannot be read as a whole yields no id to answer with.
    EXPECT_EQ(server.handleMessage(base::Context(), line),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  }
}

// Each set of texts is combined with each id. The server's answer must equal, byte for byte, what
// the library writes for the same answer built as a JSON value.
TEST(ServerTest, ToolResultsAreWrittenAsTheLibraryWritesThem) {
  std::string controls;
  // Pushed one at a time because the first is NUL, which would end a string built from a literal.
  for (char c = 0; c < 0x20; ++c) controls.push_back(c);
  // Runs of every length up to two words, each ended by another byte that needs an escape.
  std::string runs;
  for (std::size_t k = 0; k < 18; ++k) {
    runs += std::string(k, 'x');
    // Picks one of five bytes in turn by k. For k = 7 the run is seven x followed by the byte at
    // index 2, the newline. The modulo keeps the index off the literal's closing NUL.
    runs += "\"\\\n\x01\x1f"[k % 5];
  }
  // One byte to escape (or a character beyond ASCII) at every place of texts around two words
  // long, and among whole words of plain bytes.
  std::vector<std::string> everyPlace;
  // The last three need no escape in this mode of the library: DEL, a two-byte character and a
  // three-byte one must pass through unchanged, while the others must be escaped.
  for (const std::string stop :
       {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x80\xa8"}) {
    for (std::size_t at = 0; at < 20; ++at) {
      // The first stop moves through offsets 0 to 19, and the second follows after 0 to 8 plain
      // bytes, so the distance between the two varies as well. At 10 the text is ten a, the stop,
      // one z and the stop.
      everyPlace.push_back(std::string(at, 'a') + stop + std::string(at % 9, 'z') + stop);
    }
    // A stop that follows whole eight-byte words and is itself followed by a long plain run, so
    // scanning has to pick up again after the escape.
    everyPlace.push_back(std::string(64, 'p') + stop + std::string(4000, 'q'));
  }
  std::string everyAscii;
  // The counter is an int because a signed char cannot reach 0x80, and the loop would not end.
  for (int c = 0; c < 0x80; ++c) everyAscii.push_back(static_cast<char>(c));
  // Each text becomes one content item, so an empty list must still be written as an empty array.
  // The long texts put their special bytes around offset 65536: after 65535 a, the two bytes of
  // the next character lie at 65535 and 65536. Some literals are split after a hex escape because
  // a following letter such as b would be read as another hex digit.
  const struct {
    const char* name;
    std::vector<std::string> texts;
    bool isError;
  } cases[] = {
      {"plain", {"hello"}, false},
      {"a byte to escape at every place", everyPlace, false},
      {"every ASCII byte at every offset",
       {everyAscii, "x" + everyAscii, "xxx" + everyAscii, "xxxxxxx" + everyAscii + everyAscii},
       false},
      {"quotes only", {std::string(33, '"'), std::string(17, '\\')}, false},
      {"empty", {""}, false},
      {"no content", {}, false},
      {"controls", {controls + "\x7f"}, false},
      {"quotes and backslashes", {R"(a"b\c\\"d\u0041)"}, false},
      {"html characters", {"<a href='x'>&amp;</a>"}, false},
      {"runs between escapes", {runs, runs + "tail"}, false},
      {"words", {"abcdefgh", "abcdefghijklmno\"", "abcdefghijklmnop\\q", "\"bcdefgh"}, false},
      {"non-ASCII", {"\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80\xef\xbf\xbd"}, false},
      {"invalid UTF-8",
       {"a\xff"
        "b\xe2\x82",
        "c\xc0\xaf"},
       false},
      // Texts this long are escaped in pieces: characters, broken sequences and escapes that
      // straddle a piece's end are written as in a text escaped whole.
      {"long texts",
       {std::string(65535, 'a') + "\xc3\xa9" + std::string(70000, '"'),
        std::string(65534, 'b') + "\xf0\x9f\x98\x80" + std::string(65533, 'c') + "\xe2\x82" + "d",
        std::string(65536, 'e') + "\x80\x80\x80\x80\x80\xf4\x90" + std::string(65536, '\n'),
        std::string(65535, 'f') + "\xf0\x9f\x98"},
       false},
      {"error result", {"failed", "twice\n"}, true},
  };
  // The text goes into the request and the value into the expected answer. Ids are echoed as
  // written, so only ids that the library writes in the same form fit here; 1.50 would not match.
  const struct {
    const char* text;
    Json id;
  } ids[] = {{"7", Json(7)}, {R"("x\"y")", Json("x\"y")}, {"-1.5", Json(-1.5)}};
  for (const auto& c : cases) {
    for (const auto& id : ids) {
      SCOPED_TRACE(std::string(c.name) + " id " + id.text);
      // A new server for each combination. The handler refers to the current table entry, which
      // outlives the server.
      mcp::Server server("s", "1");
      server.AddTool({mcp::newTool("t", {}),
                      [&c](const base::Context&,
                           const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
                        mcp::CallToolResult result;
                        for (const std::string& text : c.texts) result.content.push_back({text});
                        result.isError = c.isError;
                        return result;
                      }});
      // The ordered type keeps members in the order they are added. The assignments below
      // therefore set the byte order of the expected answer and must not be rearranged.
      mcp::OrderedJson content = mcp::OrderedJson::array();
      for (const std::string& text : c.texts) {
        content.push_back(mcp::OrderedJson{{"type", "text"}, {"text", text}});
      }
      mcp::OrderedJson result = mcp::OrderedJson::object();
      result["content"] = content;
      // The member is left out for a successful result instead of being written as false.
      if (c.isError) result["isError"] = true;
      mcp::OrderedJson expected = mcp::OrderedJson::object();
      expected["jsonrpc"] = "2.0";
      expected["id"] = mcp::OrderedJson(id.id);
      expected["result"] = result;
      const std::optional<std::string> answer = server.handleMessage(
          base::Context(), std::string(R"({"jsonrpc":"2.0","id":)") + id.text +
                               R"(,"method":"tools/call","params":{"name":"t"}})");
      ASSERT_TRUE(answer.has_value());
      // The arguments ask for compact output, with non-ASCII characters left as UTF-8 and invalid
      // bytes replaced by U+FFFD. With the default error handler, dump would throw on the invalid
      // UTF-8 cases.
      EXPECT_EQ(*answer, expected.dump(-1, ' ', false, mcp::OrderedJson::error_handler_t::replace));
    }
  }
}

TEST(ServerTest, WithoutCapabilityOptionsDeclaresNone) {
  mcp::Server server("s", "1");
  const std::optional<std::string> answer =
      server.handleMessage(base::Context(), R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  ASSERT_TRUE(answer.has_value());
  // The member must be present and empty. If it were missing it would read as null, which is not
  // equal to an empty object.
  EXPECT_EQ(Json::parse(*answer)["result"]["capabilities"], Json::object());
}

}  // namespace

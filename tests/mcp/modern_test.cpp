// Requests of the per-request revision (2026-07-28) through the real message dispatch, with the
// four tools over a fake client; and both eras in one server.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/log.h"
#include "mcp/modern.h"
#include "mcp/server.h"
#include "mcp/tool_answer.h"
#include "tools/fake_client.h"
#include "tools/tools.h"

namespace {

using mcp::Json;

// A bare member without outer braces, so that line() can splice it into params behind other
// members. The three raw pieces join into one text, and the last closes the "_meta" object itself.
constexpr char kMeta[] = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                         R"("io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"},)"
                         R"("io.modelcontextprotocol/clientCapabilities":{}})";
// Also a bare member. Its name and version must equal those the fixture gives server_, since the
// expected texts below are compared with it.
constexpr char kServerInfo[] =
    R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"ostrel-pellux-mcp-server","version":"1.0.0"}})";

// A request line: `params` are the members before "_meta" (without braces), `meta` the "_meta"
// member itself (empty: none).
std::string line(int id, const std::string& method, const std::string& params = "",
                 const std::string& meta = kMeta) {
  // The comma goes in only between two parts: `"cursor":"x"` gives {"cursor":"x","_meta":{...}},
  // no params gives {"_meta":{...}}, and neither gives {}. An empty `meta` is how a test writes a
  // request of the handshake era.
  std::string members = params;
  if (!meta.empty()) members += (members.empty() ? "" : ",") + meta;
  // Method and members are pasted in unescaped, so callers pass text that is already valid JSON.
  // The two closing braces end params and the request.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":{)" + members + "}}";
}

// Expected text of an error without a data member. The message is pasted in as it stands, so one
// that contains double quotes or backslashes must be given in escaped form.
std::string error(int id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":")" + message + R"("}})";
}

// The server as the program builds it: its identity, both capabilities, the four tools.
class ModernTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each TEST_F, so tests don't share a server, but the rows
  // of one table do. The resource capabilities show up as "subscribe" and "listChanged" in the
  // initialize answer, while the discover answer lists tools alone.
  ModernTest()
      : server_("ostrel-pellux-mcp-server", "1.0.0",
                {mcp::withToolCapabilities(true), mcp::withResourceCapabilities(true, true)}) {
    // The tools work on the fixture's own client_: a test sets canned answers on it after this
    // constructor has run and reads from its `calls` which operations were reached.
    server_.AddTool(tools::QueryDataSources(client_, logger_));
    server_.AddTool(tools::QueryResources(client_, logger_));
    server_.AddTool(tools::QueryEvents(client_, logger_));
    server_.AddTool(tools::ListSecretTypes(client_, logger_));
  }

  // An empty optional means the server gave no answer at all, as for a notification, and is
  // distinct from an empty text.
  std::optional<std::string> raw(const std::string& request) {
    return server_.handleMessage(base::Context(), request);
  }
  // For requests that must be answered. A missing answer is recorded with ADD_FAILURE, because the
  // ASSERT macros need a function returning void; the caller then goes on with a default Json.
  Json answer(const std::string& request) {
    const std::optional<std::string> out = raw(request);
    if (!out) {
      ADD_FAILURE() << "no answer to " << request;
      return Json();
    }
    return Json::parse(*out);
  }

  // Declared before server_, so the client and the logger exist when the constructor body builds
  // the tools from them, and they are destroyed after the server.
  tools::FakeClient client_;
  base::Logger logger_{2, base::Level::kError};
  mcp::Server server_;
};

// Compares whole answers as text, so the order of members and the escaping count as well as the
// values. All rows go to one server in table order; a row must not depend on state left by an
// earlier one.
TEST_F(ModernTest, AnswersEveryKindOfRequest) {
  // The shared middle of the version errors: it starts with the comma after the code and ends with
  // the comma after the supported list, so each row only adds "requested" and the closing braces.
  const std::string unsupported = R"(,"message":"Unsupported protocol version","data":)"
                                  R"({"supported":["2026-07-28","2025-03-26","2024-11-05"],)";
  // The capabilities alone, for rows that build a "_meta" lacking some other field, such as the
  // version.
  const std::string caps = R"("io.modelcontextprotocol/clientCapabilities":{})";
  // The two version-length rows fix the echo limit at 64 bytes. With 63 'v' the two-byte é would
  // fill bytes 64 and 65, so the echo stops after the 63 letters; with 62 'v' it ends exactly at
  // byte 64 and is kept. The expected text spells that é as its UTF-8 bytes c3 a9.
  const struct {
    const char* name;
    std::string request;
    std::string answer;  // empty: no answer
  } cases[] = {
      {"discover", line(1, "server/discover"),
       R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete",)"
       R"("supportedVersions":["2026-07-28","2025-03-26","2024-11-05"],)"
       R"("capabilities":{"tools":{}},"ttlMs":3600000,"cacheScope":"public",)" +
           std::string(kServerInfo) + "}}"},
      // Discovery is of the new revision only: without the fields that every request of it
      // carries, it is malformed, as is any request that carries that revision's own members but
      // names no version.
      {"discover without _meta", R"({"jsonrpc":"2.0","id":2,"method":"server/discover"})",
       error(2, -32602, "Invalid params: params lacks _meta")},
      {"_meta not an object", line(3, "server/discover", "", R"("_meta":[])"),
       error(3, -32602, "Invalid params: _meta is not an object")},
      {"discover without a version", line(22, "server/discover", "", "\"_meta\":{" + caps + "}"),
       error(22, -32602, "Invalid params: _meta lacks io.modelcontextprotocol/protocolVersion")},
      {"discover with _meta of the handshake era",
       line(23, "server/discover", "", R"("_meta":{"progressToken":1})"),
       error(23, -32602, "Invalid params: _meta lacks io.modelcontextprotocol/protocolVersion")},
      {"capabilities without a version", line(24, "tools/list", "", "\"_meta\":{" + caps + "}"),
       error(24, -32602, "Invalid params: _meta lacks io.modelcontextprotocol/protocolVersion")},
      {"client info without a version",
       line(25, "tools/call", R"("name":"nope")",
            R"("_meta":{"io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"}})"),
       error(25, -32602, "Invalid params: _meta lacks io.modelcontextprotocol/protocolVersion")},
      // A request of the handshake era may carry a "_meta" of its own.
      {"handshake era with a progress token",
       line(26, "resources/list", "", R"("_meta":{"progressToken":1})"),
       R"({"jsonrpc":"2.0","id":26,"result":{"resources":[]}})"},
      {"version not a string",
       line(4, "tools/list", "", R"("_meta":{"io.modelcontextprotocol/protocolVersion":20260728})"),
       error(4, -32602, "Invalid params: io.modelcontextprotocol/protocolVersion is not a string")},
      {"no capabilities",
       line(5, "tools/list", "",
            R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})"),
       error(5, -32602, "Invalid params: _meta lacks io.modelcontextprotocol/clientCapabilities")},
      {"capabilities not an object",
       line(6, "tools/list", "",
            R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
            R"("io.modelcontextprotocol/clientCapabilities":true})"),
       error(6, -32602,
             "Invalid params: io.modelcontextprotocol/clientCapabilities is not an object")},
      {"client info without a version",
       line(7, "tools/list", "",
            R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)" + caps +
                R"(,"io.modelcontextprotocol/clientInfo":{"name":"t"}})"),
       error(7, -32602,
             "Invalid params: io.modelcontextprotocol/clientInfo is not a name and version")},
      {"unknown log level",
       line(8, "tools/list", "",
            R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)" + caps +
                R"(,"io.modelcontextprotocol/logLevel":"loud"})"),
       error(8, -32602, "Invalid params: io.modelcontextprotocol/logLevel is not a log level")},
      // The version is judged before anything else of the request.
      {"unknown version",
       line(9, "no/such/method", "",
            R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01"})"),
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32022)" + unsupported +
           R"("requested":"2099-01-01"}}})"},
      // Only the start of a long version is echoed, cut before a character.
      {"long version",
       line(20, "tools/list", "",
            R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + std::string(63, 'v') +
                "\u00e9" + std::string(1000, 'w') + R"("})"),
       R"({"jsonrpc":"2.0","id":20,"error":{"code":-32022)" + unsupported + R"("requested":")" +
           std::string(63, 'v') + R"("}}})"},
      {"version of 64 bytes",
       line(21, "tools/list", "",
            R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + std::string(62, 'v') +
                "\u00e9" + R"("})"),
       R"({"jsonrpc":"2.0","id":21,"error":{"code":-32022)" + unsupported + R"("requested":")" +
           std::string(62, 'v') + "\xc3\xa9" + R"("}}})"},
      {"handshake revision not served",
       line(10, "server/discover", "",
            R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18",)" + caps + "}"),
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32022)" + unsupported +
           R"("requested":"2025-06-18"}}})"},
      // A handshake revision that is served, named per request, is served as that revision is.
      {"handshake revision served",
       line(11, "server/discover", "",
            R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2025-03-26",)" + caps + "}"),
       error(11, -32601, "Method server/discover not found")},
      {"ping removed", line(12, "ping"), error(12, -32601, "Method ping not found")},
      {"logging/setLevel removed", line(13, "logging/setLevel", R"("level":"debug")"),
       error(13, -32601, "Method logging/setLevel not found")},
      {"resources not offered", line(14, "resources/list"),
       error(14, -32601, "Method resources/list not found")},
      {"cursor never handed out", line(15, "tools/list", R"("cursor":"x")"),
       error(15, -32602, "Invalid params: unknown cursor")},
      {"unknown tool", line(16, "tools/call", R"("name":"nope")"),
       error(16, -32602, "tool 'nope' not found: tool not found")},
      {"tool name not a text", line(17, "tools/call", R"("name":7)"),
       error(17, -32602, "Invalid params")},
      // A handler's failure is reported as in the handshake era.
      {"tool failure",
       line(18, "tools/call",
            R"("name":"query_ostrel_pellux_events","arguments":{"is_managed_secret":"yes"})"),
       error(18, -32603,
             "failed to get is_managed_secret argument: parameter is_managed_secret is not of "
             "type bool, is string")},
      // "initialize" opens the handshake era whatever its "_meta" says.
      {"initialize", line(19, "initialize", R"("protocolVersion":"2024-11-05")"),
       R"({"jsonrpc":"2.0","id":19,"result":{"protocolVersion":"2024-11-05","capabilities":)"
       R"({"resources":{"subscribe":true,"listChanged":true},"tools":{"listChanged":true}},)"
       R"("serverInfo":{"name":"ostrel-pellux-mcp-server","version":"1.0.0"}}})"},
      {"notification",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,)" +
           std::string(kMeta) + "}}",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> got = raw(c.request);
    // The streamed *got is evaluated only when the check fails, that is, when there is a value, so
    // an empty optional is not dereferenced here.
    if (c.answer.empty()) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences the optional. A failure leaves
      // the whole test, so later rows don't run.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.answer);
    }
  }
  // Only the failing call reached a handler, and it failed before the service.
  EXPECT_TRUE(client_.calls.empty());
}

// Sends the same request in both eras, takes the new members out of the per-request answer and
// requires the remainder to equal the handshake answer. An unexpected extra member therefore fails
// the test too.
TEST_F(ModernTest, ListAndCallsAreTheHandshakeEraAnswersWithTheNewMembers) {
  // No params and so no version: the server treats this as the handshake era, although no
  // initialize came before it.
  const Json legacyList = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"];
  const Json modernList = answer(line(1, "tools/list"));
  ASSERT_TRUE(modernList.contains("result")) << modernList;
  // A copy, because the members checked here are erased from it before the comparison.
  Json rest = modernList["result"];
  EXPECT_EQ(rest["resultType"], "complete");
  // One hour in milliseconds, the same value as in the discover answer.
  EXPECT_EQ(rest["ttlMs"], 3600000);
  EXPECT_EQ(rest["cacheScope"], "public");
  // kServerInfo has no outer braces, so they are added to make it parse, and the "_meta" value is
  // then taken out of the object.
  EXPECT_EQ(rest["_meta"], Json::parse("{" + std::string(kServerInfo) + "}")["_meta"]);
  for (const char* key : {"resultType", "ttlMs", "cacheScope", "_meta"}) rest.erase(key);
  EXPECT_EQ(rest, legacyList) << "the same definitions, in name order";

  // The canned answers must be in place before the loop, which calls each tool twice. One text has
  // <, & and >, so that both eras have to carry such characters unchanged.
  client_.secretTypesAnswer = std::vector<std::string>{"password", "<api&key>"};
  models::DataSource source;
  source.Name = "acme";
  client_.dataSourcesAnswer = std::optional<std::vector<models::DataSource>>({source});
  client_.resourcesAnswer = std::optional<std::vector<models::Resource>>({});
  client_.aggregateAnswer = std::optional<std::string>(R"({"alerts": [{"count": 2}]})");
  // `operation` is the client call each tool must end in. The events row has "group_by", which
  // leads it to AggregateEvents.
  const struct {
    const char* tool;
    const char* arguments;
    const char* operation;
  } calls[] = {
      {"list_ostrel_pellux_secret_types", "{}", "FetchSecretTypes"},
      {"query_ostrel_pellux_data_sources", R"({"data_source_types":"slack"})", "SearchDataSources"},
      {"query_ostrel_pellux_resources", R"({"limit":3})", "SearchResources"},
      {"query_ostrel_pellux_events", R"({"group_by":"severity"})", "AggregateEvents"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.tool);
    // The name is put in quotes but the arguments are not, as they are JSON already:
    // "name":"query_ostrel_pellux_resources","arguments":{"limit":3}.
    const std::string params =
        std::string(R"("name":")") + c.tool + R"(","arguments":)" + c.arguments;
    const Json legacy = answer(line(2, "tools/call", params, ""));
    // Kept as text first, because the position of "resultType" before "content" is checked on the
    // raw bytes. No answer becomes "", which fails the prefix check below.
    const std::string text = raw(line(3, "tools/call", params)).value_or("");
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(
        text.rfind(R"({"jsonrpc":"2.0","id":3,"result":{"resultType":"complete","content":)", 0),
        0u)
        << text;
    const Json modern = Json::parse(text);
    ASSERT_TRUE(modern.contains("result")) << modern;
    Json result = modern["result"];
    EXPECT_EQ(result["_meta"]["io.modelcontextprotocol/serverInfo"]["version"], "1.0.0");
    result.erase("resultType");
    result.erase("_meta");
    EXPECT_EQ(result, legacy["result"]);
    // Entry 0 comes from the handshake call and entry 1 from the per-request call. The ASSERT
    // guards the index used on the next line.
    ASSERT_EQ(client_.calls.size(), 2u);
    EXPECT_EQ(client_.calls[1].operation, c.operation);
    // Without this the second tool would find four recorded calls instead of two.
    client_.calls.clear();
  }
}

// Interleaves the eras on one server to show that the era is chosen by each request and not
// remembered from an earlier one.
TEST_F(ModernTest, BothErasInOneServer) {
  const std::string discover = line(1, "server/discover");
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})";
  // These first answers are the baselines for the repeats below. The repeats compare an optional
  // with a string, and an empty optional equals no string, not even "", so a missing answer can't
  // pass as equal.
  const std::string discovered = raw(discover).value_or("");
  const std::string initialized = raw(initialize).value_or("");
  // Neither era leaves anything behind for the other: after the handshake, the new era answers
  // as before it; after the new era, the handshake does.
  EXPECT_EQ(raw(discover), discovered);
  // The handshake has been done by now, yet a ping that carries the new "_meta" is still refused,
  // while the bare ping after it is answered.
  EXPECT_EQ(answer(line(3, "ping"))["error"]["code"], -32601);
  EXPECT_EQ(raw(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":4,"result":{}})");
  // The same method without and with "_meta", one after the other: only the second answer may have
  // "resultType".
  EXPECT_FALSE(
      answer(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})")["result"].contains("resultType"));
  EXPECT_EQ(answer(line(6, "tools/list"))["result"]["resultType"], "complete");
  EXPECT_EQ(raw(initialize), initialized);
}

// The id and the data are handed over as finished JSON and appear as given, whereas the message is
// plain text that gets escaped: Unsupported "x" comes out as Unsupported \"x\".
TEST(ModernErrorTest, DataGoesAfterTheMessage) {
  EXPECT_EQ(mcp::errorAnswer("\"a\"", -32022, "Unsupported \"x\"", R"({"requested":"1"})"),
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32022,"message":"Unsupported \"x\"",)"
            R"("data":{"requested":"1"}}})");
}

// One road finds, calls and answers a tool in both eras: the per-request answer is the handshake
// answer, byte for byte, with the result's kind first and the server's identity last; a failure
// is the same error in both.
TEST(OneRoadTest, BothErasAnswerACallWithTheSameText) {
  // A server of its own with one tool steered by its arguments, so no client is involved and each
  // row can choose the outcome.
  mcp::Server server("s", "1", {mcp::withToolCapabilities(true)});
  server.AddTool({mcp::newTool("texts", {}),
                  [](const base::Context&,
                     const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
                    // Each entry of "texts" becomes one content item, in order; without "texts"
                    // the content is empty.
                    mcp::CallToolResult result;
                    for (const Json& text : req.arguments.value("texts", Json::array())) {
                      result.content.push_back({text.get<std::string>()});
                    }
                    result.isError = req.arguments.value("isError", false);
                    // "fail" wins over any content gathered above. The 7 must not reach the
                    // answer, which carries -32603 instead.
                    if (req.arguments.contains("fail")) {
                      return base::Error(req.arguments["fail"].get<std::string>(),
                                         base::ErrorKind::kNone, 7);
                    }
                    return result;
                  }});
  // JSON escapes: é straddles the end of the first piece the writer escapes.
  const std::string big = std::string(65535, 'x') + R"(\u00e9\\\"\n)" + std::string(70000, 'y');
  // `result` says whether a row is answered with a result or with an error. The long text decodes
  // to 65535 + 2 + 3 + 70000 = 135540 bytes, with the two bytes of é at offsets 65535 and 65536,
  // on either side of the 64 KiB mark.
  const struct {
    const char* name;
    std::string params;
    bool result;
  } cases[] = {
      {"one text", R"("name":"texts","arguments":{"texts":["a<b>&\"c\"\n"]})", true},
      {"texts and an error flag",
       R"("name":"texts","arguments":{"texts":["a","\u2028\ud800",""],"isError":true})", true},
      {"no content", R"("name":"texts","arguments":{"texts":[]})", true},
      {"a long text", R"("name":"texts","arguments":{"texts":[")" + big + "\"]}", true},
      // A handler's own code is no JSON-RPC code: every failure of a handler is -32603.
      {"handler failure", R"("name":"texts","arguments":{"fail":"boom \"q\""})", false},
      {"unknown tool", R"("name":"nope","arguments":{})", false},
      {"name not a text", R"("name":["texts"])", false},
      {"no name", R"("arguments":{})", false},
  };
  const std::string modernHead = R"("result":{"resultType":"complete",)";
  // After the server's own object, three braces close "_meta", the result and the whole answer.
  const std::string modernTail = R"(,"_meta":{"io.modelcontextprotocol/serverInfo":)"
                                 R"({"name":"s","version":"1"}}}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both requests have the same id and params and differ only in "_meta", so any difference
    // between the answers comes from the era.
    const std::optional<std::string> legacy =
        server.handleMessage(base::Context(), line(1, "tools/call", c.params, ""));
    const std::optional<std::string> modern =
        server.handleMessage(base::Context(), line(1, "tools/call", c.params));
    ASSERT_TRUE(legacy.has_value());
    ASSERT_TRUE(modern.has_value());
    // An error gets neither "resultType" nor "_meta", so the two texts must be identical and there
    // is nothing to rewrite.
    if (!c.result) {
      EXPECT_EQ(*modern, *legacy);
      // Matches the codes -32600 to -32609, which covers both -32602 for a bad call and -32603 for
      // a failed handler.
      EXPECT_NE(legacy->find(R"(,"error":{"code":-3260)"), std::string::npos) << *legacy;
      continue;
    }
    std::string expected = *legacy;
    // Finds the answer's own member: inside a tool's text the quotes would be escaped, so this
    // pattern can't occur there.
    const std::size_t head = expected.find(R"("result":{)");
    ASSERT_NE(head, std::string::npos) << *legacy;
    // Swaps the 10 characters that open the result for the same opening plus "resultType". With no
    // content, {"content":[]} becomes {"resultType":"complete","content":[]}.
    expected.replace(head, std::strlen(R"("result":{)"), modernHead);
    // The last two characters are the braces closing the result and the answer. The tail brings
    // its own, so they are replaced and not kept.
    expected.replace(expected.size() - 2, 2, modernTail);
    EXPECT_EQ(*modern, expected);
  }
}

}  // namespace

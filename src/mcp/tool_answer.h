// The answer lines of both protocol eras, written straight into one string: a tool result's
// texts are most of every answer and may run to tens of MiB, so they never go through a JSON
// value, and an answer is given its whole room before it is written, so that it is never copied
// while it grows. `id` is the JSON text of the request's id. Each answer has room left for the
// line feed that follows it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "mcp/tool.h"

namespace mcp {

// Members that a result carries around its own, each a list of compact JSON members without
// braces (empty: none): the per-request era names the result's kind in `head` and the server
// (and caching hints) in `tail`; the handshake era adds none.
struct ResultFrame {
  std::string_view head;
  std::string_view tail;
};

// {"jsonrpc":"2.0","id":ID,"result":{HEAD,MEMBERS,TAIL}}, `members` being compact JSON members
// without braces.
std::string resultAnswer(std::string_view id, std::string_view members, ResultFrame frame = {});

// {"jsonrpc":"2.0","id":ID,"result":{HEAD,"content":[{"type":"text","text":...},...],
// "isError":true?,TAIL}}, the texts written byte for byte as the JSON library writes them.
std::string toolResultAnswer(std::string_view id, const CallToolResult& result,
                             ResultFrame frame = {});

// {"jsonrpc":"2.0","id":ID,"error":{"code":CODE,"message":MESSAGE,"data":DATA}}, the message
// written as the JSON library writes it; `data` is compact JSON text (empty: no "data" member).
std::string errorAnswer(std::string_view id, int code, std::string_view message,
                        std::string_view data = {});
// The same for a failure whose code() is the JSON-RPC error code.
std::string errorAnswer(std::string_view id, const base::Error& error);

}  // namespace mcp

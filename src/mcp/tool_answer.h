// The answer line to a successful tools/call: the result's texts are most of every answer and may
// run to tens of MiB, so they are written straight into it rather than through a JSON value.
#pragma once

#include <string>
#include <string_view>

#include "mcp/tool.h"

namespace mcp {

// {"jsonrpc":"2.0","id":ID,"result":{"content":[{"type":"text","text":...},...],"isError":true?}}
// byte for byte as the JSON library writes it; `id` is the JSON text of the request's id.
std::string toolResultAnswer(std::string_view id, const CallToolResult& result);

}  // namespace mcp

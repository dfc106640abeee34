#include "mcp/tool_answer.h"

#include "base/json_text.h"

namespace mcp {

std::string toolResultAnswer(std::string_view id, const CallToolResult& result) {
  std::size_t size = id.size() + 64;
  for (const TextContent& item : result.content) size += item.text.size() + 32;
  std::string out;
  // Room for the line feed that follows too: growing a huge answer by one byte would copy it.
  out.reserve(size);
  out += R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += R"(,"result":{"content":[)";
  for (std::size_t i = 0; i < result.content.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"type":"text","text":)";
    base::appendJsonString(out, result.content[i].text, base::JsonEscapes::kLibrary);
    out += '}';
  }
  out += ']';
  if (result.isError) out += R"(,"isError":true)";
  out += "}}";
  return out;
}

}  // namespace mcp

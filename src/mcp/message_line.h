// Reading one message line of the stdio transport.
#pragma once

#include <string_view>

#include "mcp/tool.h"

namespace mcp {

// The message of `line` as the JSON library reads it, or a discarded value when the line is not one
// JSON text or passes the bounds of nesting and width. Invalid UTF-8 and lone surrogate escapes are
// read as U+FFFD rather than refusing the message. `rawId` is set to the text of the top-level
// "id" member when that is a number or a string: ids go back exactly as written, which neither
// the library's number types (1.50, -0, 1E400) nor its strings (escapes, lone surrogates) keep.
Json readMessageLine(std::string_view line, std::string_view& rawId);

}  // namespace mcp

// Our JSON text writer: string escaping and the compaction of raw JSON answers.
//
// No library writes exactly this form: "<", ">", "&", U+2028 and U+2029 are escaped inside
// strings (so the text is safe to embed in HTML or script), everything else non-ASCII is kept
// as it is, and raw answers keep their member order and number spellings token for token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Appends `text` as a JSON string with its quotes. Control characters use \n \r \t \b \f or
// \u00XX; invalid UTF-8 becomes U+FFFD, one per bad byte.
void appendJsonString(std::string& out, std::string_view text);

// The raw JSON text with the white space between tokens removed and the five characters above
// escaped inside strings; tokens, member order and number spellings are kept. An absent text
// gives "null". Invalid UTF-8 inside a string becomes U+FFFD, as in the writer, so the result
// is always valid UTF-8. Text that is not one valid JSON value fails with the position of the
// fault.
base::Result<std::string> compactRawJson(const std::optional<std::string>& raw);
base::Result<std::string> compactRawJsonText(std::string_view raw);

// Why `raw` is not one JSON value, in the words of the compaction ("invalid character '\x00'
// after top-level value at offset 2"); empty when it is one.
std::string jsonTextProblem(std::string_view raw);

}  // namespace base

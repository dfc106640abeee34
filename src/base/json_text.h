// JSON text of our own: the string escaper with the two forms the output needs, and the one pass
// over the grammar that compacts raw answers and checks texts before the library reads them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// How a string is escaped. Both write the quote and the backslash as \" and \\, the control
// characters as \b \f \n \r \t or else \u00xx, and keep every other character as it is.
enum class JsonEscapes {
  // Service records, compacted answers and the token cache: "<", ">", "&", U+2028 and U+2029 as
  // \uXXXX too, so the text is safe to embed in HTML or script. Each invalid UTF-8 byte becomes
  // U+FFFD.
  kEmbeddable,
  // Tool answers, as the JSON library writes them: invalid UTF-8 becomes one U+FFFD for each
  // broken sequence (its longest valid start) or stray byte.
  kLibrary,
};

// Appends `text` as a JSON string with its quotes, in the embeddable form.
void appendJsonString(std::string& out, std::string_view text);
void appendJsonString(std::string& out, std::string_view text, JsonEscapes escapes);

// Every value and every level of nesting costs memory once read (a 64 MiB line of "{}," would
// take gigabytes), so texts beyond these are refused before they are read.
struct JsonBounds {
  std::size_t maxDepth = static_cast<std::size_t>(-1);
  std::size_t maxValues = static_cast<std::size_t>(-1);
  // Number tokens of at least this many bytes are noted: the library holds a number several times
  // over while it reads it.
  std::size_t longNumber = static_cast<std::size_t>(-1);
};

// What one pass over a text found. The pass stops at the first fault or at the first bound
// passed, whichever comes first.
struct JsonScan {
  // Why the text is not one JSON value, in the words of the compaction ("invalid character
  // '\x00' after top-level value at offset 2"); empty when it is, or when a bound stopped the pass.
  std::string problem;
  bool tooDeep = false;
  bool tooManyValues = false;
  // Where the value of the last top-level member with the asked name starts.
  std::size_t memberValue = std::string_view::npos;
  // The long number tokens, in their order.
  std::vector<std::string_view> longNumbers;

  bool ok() const { return problem.empty() && !tooDeep && !tooManyValues; }
};

// The grammar is RFC 8259's: numbers of any size, any bytes of 0x80 and above inside strings (they
// are repaired when read or written), escapes judged by their form only.
JsonScan scanJson(std::string_view text, JsonBounds bounds, std::string_view member = {});

// The raw JSON text with the white space between tokens removed and the embeddable escapes
// applied inside strings; tokens, member order, number spellings and escapes already present are
// kept. An absent text gives "null". Invalid UTF-8 inside a string becomes U+FFFD, as in the
// escaper, so the result is always valid UTF-8. Text that is not one JSON value fails with the
// position of the fault.
base::Result<std::string> compactRawJson(const std::optional<std::string>& raw);
base::Result<std::string> compactRawJsonText(std::string_view raw);

// Why `raw` is not one JSON value, as scanJson words it; empty when it is one.
std::string jsonTextProblem(std::string_view raw);

}  // namespace base

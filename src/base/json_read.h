// Checks on a JSON text before the JSON library builds a document from it.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace base {

// Every value and every level of nesting costs memory once read (a 64 MiB line of "{}," would
// take gigabytes), so texts beyond these are refused before the document is built.
struct JsonBounds {
  std::size_t maxDepth = 10000;
  std::size_t maxValues = 0;
};

struct JsonShape {
  bool tooDeep = false;
  bool tooManyValues = false;
  // A string runs to the end of the text: the library refuses it, after copying all of it twice.
  bool unterminatedString = false;
  // Where the value of the last member with the asked name in the top-level object starts.
  std::size_t memberValue = std::string_view::npos;

  bool withinBounds() const { return !tooDeep && !tooManyValues; }
};

// One pass over `text`, which need not be valid JSON: the library judges that afterwards, and the
// offset found is only meaningful for a text it accepts.
JsonShape scanJsonShape(std::string_view text, JsonBounds bounds, std::string_view member = {});

// The offset of a byte that the JSON library passes over although no JSON text may hold it: a NUL
// byte, which it takes for the end of its input, or a leading byte order mark, which it skips.
// npos when there is none.
std::size_t strayJsonByte(std::string_view text);

// How `readRepairedJson` reads a text beyond what the JSON library does.
struct JsonRepair {
  // Strings of at least this many bytes are decoded here, straight into the document: the
  // library's reader holds two more copies of every string while it reads it.
  std::size_t longString = std::size_t{64} * 1024;
  // Numbers of at least this many bytes likewise. So many digits fit no integer: the library
  // reads them as the nearest double.
  std::size_t longNumber = std::size_t{64} * 1024;
  // A number token read as 0 (its offset and size): one the library cannot hold.
  std::size_t zeroAt = std::string_view::npos;
  std::size_t zeroSize = 0;
};

// The document of `text` as the JSON library reads it, except that invalid UTF-8 and lone UTF-16
// surrogate escapes (a high half without its low half, or a low half alone) are read as U+FFFD
// where the library would refuse the whole text. A discarded value when the text is refused.
nlohmann::json readRepairedJson(std::string_view text, const JsonRepair& repair = {});

}  // namespace base

// Checks on a JSON text before the JSON library builds a document from it.
#pragma once

#include <cstddef>
#include <string_view>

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

}  // namespace base

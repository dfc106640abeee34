// Where the JSON library parses a text that needs no repair: nearly every text this server reads.
// It is a file of its own because GCC inlines the library's per-byte lexer calls only in a small
// unit, which halves the cost of a parse; the input's iterator is a type of this file, so that the
// linker cannot take another unit's out-of-line copy of the lexer instead. Repaired texts are
// parsed in json_parse_repaired.cpp for the same reason: in one unit, neither lexer is inlined.
// scripts/check-parse-units (a test) fails when anything else is added to either file.
#include <cstddef>
#include <iterator>

#include "base/json_parse.h"

namespace base {
namespace {

class Bytes {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  explicit Bytes(const char* at) : at_(at) {}
  const char& operator*() const { return *at_; }
  Bytes& operator++() {
    ++at_;
    return *this;
  }
  Bytes operator++(int) {
    Bytes before = *this;
    ++at_;
    return before;
  }
  bool operator==(const Bytes& other) const { return at_ == other.at_; }

 private:
  const char* at_;
};

}  // namespace

bool readJsonText(std::string_view text, JsonSax& handler) {
  return nlohmann::json::sax_parse(Bytes(text.data()), Bytes(text.data() + text.size()), &handler);
}

}  // namespace base

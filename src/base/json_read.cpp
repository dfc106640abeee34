#include "base/json_read.h"

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace base {
namespace {

// `quoted` is a member name with its quotes; escaped names are rare enough to decode the slow way.
bool nameIs(std::string_view quoted, bool escaped, std::string_view name) {
  if (!escaped) return quoted.substr(1, quoted.size() - 2) == name;
  const nlohmann::json decoded = nlohmann::json::parse(quoted, nullptr, false);
  return decoded.is_string() && decoded.get_ref<const std::string&>() == name;
}

}  // namespace

JsonShape scanJsonShape(std::string_view text, JsonBounds bounds, std::string_view member) {
  JsonShape shape;
  const std::size_t n = text.size();
  std::size_t depth = 0;
  // Each container counts one value for its first element (taken back when it is empty) and
  // each comma one more, so the count is exact for valid text. Only a comma's count is checked
  // on the way, as the innermost container may yet be empty; the depth bounds the rest.
  std::size_t values = 1;
  bool topIsObject = false;
  bool atName = false;         // in the top-level object where a member name comes next
  bool nameMatches = false;    // the last top-level member name is `member`
  bool atMemberValue = false;  // the value of such a member comes next
  char last = 0;               // the last structural character outside strings
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        continue;
      case '"': {
        const std::size_t start = i;
        bool escaped = false;
        for (++i; i < n && text[i] != '"'; ++i) {
          if (text[i] == '\\') {
            escaped = true;
            ++i;
          }
        }
        if (i >= n) return shape;  // unterminated: the library refuses it
        if (depth == 1 && atName) {
          nameMatches =
              !member.empty() && nameIs(text.substr(start, i + 1 - start), escaped, member);
          atName = false;
        } else if (atMemberValue) {
          shape.memberValue = start;
          atMemberValue = false;
        }
        last = '"';
        continue;
      }
      case '{':
      case '[':
        if (atMemberValue) {
          shape.memberValue = i;
          atMemberValue = false;
        }
        if (++depth > bounds.maxDepth) {
          shape.tooDeep = true;
          return shape;
        }
        ++values;
        if (depth == 1) {
          topIsObject = c == '{';
          atName = topIsObject;
        }
        break;
      case '}':
      case ']':
        if (last == '{' || last == '[') --values;
        if (depth > 0) --depth;
        break;
      case ',':
        if (++values > bounds.maxValues) {
          shape.tooManyValues = true;
          return shape;
        }
        if (depth == 1) atName = topIsObject;
        break;
      case ':':
        if (depth == 1 && topIsObject) {
          atMemberValue = nameMatches;
          nameMatches = false;
        }
        break;
      default:
        if (atMemberValue) {
          shape.memberValue = i;
          atMemberValue = false;
        }
        break;
    }
    last = c;
  }
  shape.tooManyValues = values > bounds.maxValues;
  return shape;
}

std::size_t strayJsonByte(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return 0;
  if (text.empty()) return std::string_view::npos;
  const void* nul = std::memchr(text.data(), '\0', text.size());
  if (nul == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
}

}  // namespace base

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

// One pass over the text, one step for each structural character.
class ShapeScanner {
 public:
  ShapeScanner(std::string_view text, JsonBounds bounds, std::string_view member)
      : text_(text), bounds_(bounds), member_(member) {}

  JsonShape run() {
    for (; i_ < text_.size(); ++i_) {
      const char c = text_[i_];
      switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
          continue;
        case '"':
          if (!string()) return shape_;  // unterminated: the library refuses it
          break;
        case '{':
        case '[':
          if (!open(c)) return shape_;
          break;
        case '}':
        case ']':
          if (last_ == '{' || last_ == '[') --values_;
          if (depth_ > 0) --depth_;
          break;
        case ',':
          if (!comma()) return shape_;
          break;
        case ':':
          if (depth_ == 1 && topIsObject_) {
            atMemberValue_ = nameMatches_;
            nameMatches_ = false;
          }
          break;
        default:
          valueStartsAt(i_);
          break;
      }
      last_ = c;
    }
    shape_.tooManyValues = values_ > bounds_.maxValues;
    return shape_;
  }

 private:
  void valueStartsAt(std::size_t at) {
    if (!atMemberValue_) return;
    shape_.memberValue = at;
    atMemberValue_ = false;
  }

  bool string() {
    const std::size_t start = i_;
    bool escaped = false;
    for (++i_; i_ < text_.size() && text_[i_] != '"'; ++i_) {
      if (text_[i_] == '\\') {
        escaped = true;
        ++i_;
      }
    }
    if (i_ >= text_.size()) return false;
    if (depth_ == 1 && atName_) {
      nameMatches_ =
          !member_.empty() && nameIs(text_.substr(start, i_ + 1 - start), escaped, member_);
      atName_ = false;
    } else {
      valueStartsAt(start);
    }
    return true;
  }

  bool open(char c) {
    valueStartsAt(i_);
    if (++depth_ > bounds_.maxDepth) {
      shape_.tooDeep = true;
      return false;
    }
    ++values_;
    if (depth_ == 1) {
      topIsObject_ = c == '{';
      atName_ = topIsObject_;
    }
    return true;
  }

  bool comma() {
    if (++values_ > bounds_.maxValues) {
      shape_.tooManyValues = true;
      return false;
    }
    if (depth_ == 1) atName_ = topIsObject_;
    return true;
  }

  const std::string_view text_;
  const JsonBounds bounds_;
  const std::string_view member_;
  JsonShape shape_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  // Each container counts one value for its first element (taken back when it is empty) and
  // each comma one more, so the count is exact for valid text. Only a comma's count is checked
  // on the way, as the innermost container may yet be empty; the depth bounds the rest.
  std::size_t values_ = 1;
  bool topIsObject_ = false;
  bool atName_ = false;         // in the top-level object where a member name comes next
  bool nameMatches_ = false;    // the last top-level member name is `member`
  bool atMemberValue_ = false;  // the value of such a member comes next
  char last_ = 0;               // the last structural character outside strings
};

}  // namespace

JsonShape scanJsonShape(std::string_view text, JsonBounds bounds, std::string_view member) {
  return ShapeScanner(text, bounds, member).run();
}

std::size_t strayJsonByte(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return 0;
  if (text.empty()) return std::string_view::npos;
  const void* nul = std::memchr(text.data(), '\0', text.size());
  if (nul == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
}

}  // namespace base

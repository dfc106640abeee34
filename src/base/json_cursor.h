// A position in a JSON text, for the hand-written readers on the per-call path: white space, one
// expected character, a literal word, the members of an object, the elements of an array.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : s_(text) {}

 protected:
  // The character at the position, or NUL at the end (no JSON text holds a NUL outside strings).
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Passes over white space and then `c`, if that is what comes.
  bool eat(char c) {
    space();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // An object at the position: `name(key)` reads each member name into `key`, `member(key)` its
  // value; the white space around them is passed over here.
  template <typename Key, typename Name, typename Member>
  bool readObject(Key& key, Name name, Member member) {
    if (!eat('{')) return false;
    space();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      space();
      if (!name(key)) return false;
      if (!eat(':')) return false;
      space();
      if (!member(key)) return false;
      space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      return eat('}');
    }
  }

  // An array at the position: `element()` reads each element; the white space around them is
  // passed over here.
  template <typename Element>
  bool readArray(Element element) {
    if (!eat('[')) return false;
    space();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      space();
      if (!element()) return false;
      space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      return eat(']');
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace base

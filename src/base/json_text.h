// Our JSON text writer: string escaping and the compaction of raw JSON answers.
//
// No library writes exactly this form: "<", ">", "&", U+2028 and U+2029 are escaped inside
// strings (so the text is safe to embed in HTML or script), everything else non-ASCII is kept
// as it is, and raw answers keep their member order and number spellings token for token.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Appends `text` as a JSON string with its quotes. Control characters use \n \r \t \b \f or
// \u00XX; invalid UTF-8 becomes U+FFFD, one per bad byte.
void appendJsonString(std::string& out, std::string_view text);

// Writes the escape of an ASCII byte at `p` and returns its end: the short form (\" \\ \n \r \t \b
// \f) where one exists, else \u00xx in lower case.
char* writeEscapedAscii(char* p, unsigned char c);

// Writes a JSON text at the end of `out` through a pointer, in place of one string operation per
// piece: the string grows in steps (its new bytes hold nothing until written) and is cut to what
// was written when the writer goes away. Nothing else may touch `out` meanwhile.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out), size_(out.size()) {}
  ~JsonWriter() { out_.resize(size_); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Room for `n` more bytes, at least.
  void reserve(std::size_t n) { (void)room(n); }
  void raw(char c) { *room(1) = c, ++size_; }
  void raw(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    size_ += text.size();
  }
  // A text whose size is known where it is written, such as a member name with its quotes.
  template <std::size_t N>
  void raw(const char (&text)[N]) {
    std::memcpy(room(N - 1), text, N - 1);
    size_ += N - 1;
  }
  // `"name":`, after a comma unless it is the first member: one of our own member names, which
  // need no escape.
  template <std::size_t N>
  void name(const char (&name)[N], bool first) {
    char* p = room(N + 3);
    *p = ',';
    p += first ? 0 : 1;
    *p++ = '"';
    std::memcpy(p, name, N - 1);
    p += N - 1;
    *p++ = '"';
    *p++ = ':';
    size_ = static_cast<std::size_t>(p - out_.data());
  }
  // `text` as appendJsonString writes it.
  void string(std::string_view text);

 private:
  char* room(std::size_t n) {
    if (out_.size() - size_ < n) grow(n);
    return out_.data() + size_;
  }
  void grow(std::size_t n);
  void escapedRest(std::string_view text, std::size_t from);

  std::string& out_;
  std::size_t size_;  // the bytes written; the rest of `out_` is room
};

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

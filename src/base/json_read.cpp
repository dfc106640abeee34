#include "base/json_read.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"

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
          if (!string()) {
            shape_.unterminatedString = true;
            return shape_;
          }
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

using Json = nlohmann::json;

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool isHex4(std::string_view s, std::size_t pos) {
  if (pos + 4 > s.size()) return false;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(s[i])) == 0) return false;
  }
  return true;
}

unsigned hex4(std::string_view s, std::size_t pos) {
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    v = v * 16 + static_cast<unsigned>(hexDigitValue(s[i]));
  }
  return v;
}

bool isHighSurrogate(unsigned cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool isLowSurrogate(unsigned cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// At a "\u" escape of a high surrogate at `pos`: its low half follows.
bool pairedAt(std::string_view s, std::size_t pos) {
  return pos + 12 <= s.size() && s[pos + 6] == '\\' && s[pos + 7] == 'u' && isHex4(s, pos + 8) &&
         isLowSurrogate(hex4(s, pos + 8));
}

std::size_t digitsAt(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  return end - pos;
}

// The whole of `s` is a number as JSON writes it.
bool isJsonNumber(std::string_view s) {
  std::size_t i = s.substr(0, 1) == "-" ? 1 : 0;
  const std::size_t whole = digitsAt(s, i);
  if (whole == 0 || (whole > 1 && s[i] == '0')) return false;
  i += whole;
  if (i < s.size() && s[i] == '.') {
    const std::size_t fraction = digitsAt(s, i + 1);
    if (fraction == 0) return false;
    i += 1 + fraction;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent = digitsAt(s, i);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == s.size();
}

// Gathers short pieces before appending them to a text: appending three bytes at a time costs
// more than decoding them.
class Appender {
 public:
  explicit Appender(std::string& out) : out_(out) {}
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender() { flush(); }

  void add(const char* bytes, std::size_t size) {
    if (size > sizeof buf_ - used_) {
      flush();
      if (size > sizeof buf_ / 2) {
        out_.append(bytes, size);
        return;
      }
    }
    std::memcpy(buf_ + used_, bytes, size);
    used_ += size;
  }
  void addCodePoint(char32_t cp) {
    std::string bytes;
    appendUtf8(bytes, cp);
    add(bytes.data(), bytes.size());
  }

 private:
  void flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }

  std::string& out_;
  char buf_[4096];
  std::size_t used_ = 0;
};

// The value of the string between a pair of quotes, as the library decodes it after the repairs.
// False where the library refuses the string.
bool decodeString(std::string_view body, std::string& out) {
  // Every byte of the body yields at most three bytes of the value (an invalid one U+FFFD).
  out.reserve(base::isAscii(body) ? body.size() : 3 * body.size());
  Appender to(out);
  const std::size_t n = body.size();
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c >= 0x20 && c < 0x80 && c != '\\') {
      std::size_t end = i + 1;
      while (end < n && static_cast<unsigned char>(body[end]) >= 0x20 &&
             static_cast<unsigned char>(body[end]) < 0x80 && body[end] != '\\') {
        ++end;
      }
      to.add(body.data() + i, end - i);
      i = end;
      continue;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      std::size_t size = 1;
      if (decodeUtf8(body, i, size) == 0xFFFD && size == 1) {
        to.add(kReplacement, 3);
      } else {
        to.add(body.data() + i, size);
      }
      i += size;
      continue;
    }
    if (i + 1 >= n) return false;
    const char escape = body[i + 1];
    const char* plain = std::strchr("\"\\/", escape);
    if (plain != nullptr && escape != '\0') {
      to.add(&escape, 1);
      i += 2;
      continue;
    }
    static constexpr std::string_view kShort = "b\bf\fn\nr\rt\t";
    const std::size_t at = kShort.find(escape);
    if (at != std::string_view::npos && at % 2 == 0) {
      to.add(&kShort[at + 1], 1);
      i += 2;
      continue;
    }
    if (escape != 'u' || !isHex4(body, i + 2)) return false;
    char32_t cp = hex4(body, i + 2);
    if (isHighSurrogate(cp) && pairedAt(body, i)) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(body, i + 8) - 0xDC00);
      i += 12;
    } else {
      if (isHighSurrogate(cp) || isLowSurrogate(cp)) cp = 0xFFFD;
      i += 6;
    }
    to.addCodePoint(cp);
  }
  return true;
}

// The text as the library is given it: invalid UTF-8 as U+FFFD, lone surrogate escapes as
// "\ufffd", the number to drop as 0, and each long string as "" (its value waits in `long_` for
// the document builder, which takes it with the next string the library reads: this one).
class RepairingSource {
 public:
  RepairingSource(std::string_view text, const JsonRepair& repair) : text_(text), repair_(repair) {
    refill();
  }

  bool atEnd() const { return left_ == 0; }
  char current() const { return *out_; }
  void advance() {
    ++out_;
    if (--left_ == 0) refill();
  }

  void takeLongString(std::string& into) {
    if (!hasLong_) return;
    into = std::move(long_);
    long_ = std::string();
    hasLong_ = false;
  }

 private:
  void emit(const char* bytes, std::size_t size) {
    out_ = bytes;
    left_ = size;
  }

  bool special(std::size_t i) const {
    const auto c = static_cast<unsigned char>(text_[i]);
    return c == '"' || c == '\\' || c >= 0x80 || i == repair_.zeroAt ||
           (!inString_ && (c == '-' || (c >= '0' && c <= '9')));
  }

  void refill() {
    const std::size_t n = text_.size();
    if (pos_ >= n) {
      left_ = 0;
      return;
    }
    const std::size_t start = pos_;
    if (pos_ == repair_.zeroAt) {
      pos_ += repair_.zeroSize;
      emit("0", 1);
      return;
    }
    const char c = text_[pos_];
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t size = 1;
      if (decodeUtf8(text_, pos_, size) == 0xFFFD && size == 1) {
        emit(kReplacement, 3);
      } else {
        emit(text_.data() + pos_, size);
      }
      pos_ += size;
      return;
    }
    if (c == '"') {
      if (!inString_ && longString()) return;
      inString_ = !inString_;
      ++pos_;
      emit(text_.data() + start, 1);
      return;
    }
    if (c == '\\' && inString_) {
      escape();
      return;
    }
    if (!inString_ && (c == '-' || (c >= '0' && c <= '9'))) {
      number();
      return;
    }
    // A run of bytes passed on as they are.
    ++pos_;
    while (pos_ < n && !special(pos_)) ++pos_;
    emit(text_.data() + start, pos_ - start);
  }

  void escape() {
    const std::size_t start = pos_;
    if (pos_ + 1 >= text_.size() || static_cast<unsigned char>(text_[pos_ + 1]) >= 0x80) {
      // The library refuses the escape whatever follows.
      ++pos_;
    } else if (text_[pos_ + 1] != 'u' || !isHex4(text_, pos_ + 2)) {
      pos_ += 2;
    } else {
      const unsigned cp = hex4(text_, pos_ + 2);
      if (isHighSurrogate(cp) && pairedAt(text_, pos_)) {
        pos_ += 12;
      } else {
        pos_ += 6;
        if (isHighSurrogate(cp) || isLowSurrogate(cp)) {
          emit("\\ufffd", 6);
          return;
        }
      }
    }
    emit(text_.data() + start, pos_ - start);
  }

  // At the start of a number: passes it on, or reads it here when it is long, as the library
  // would hold two more copies of it.
  void number() {
    const std::size_t n = text_.size();
    const std::size_t start = pos_;
    std::size_t end = pos_;
    while (end < n && std::strchr("0123456789+-.eE", text_[end]) != nullptr && text_[end] != '\0') {
      ++end;
    }
    pos_ = end;
    if (end - start < repair_.longNumber) {
      emit(text_.data() + start, end - start);
      return;
    }
    const std::string_view number = text_.substr(start, end - start);
    if (!isJsonNumber(number)) {
      emit("-", 1);  // a sign without digits, which the library refuses
      return;
    }
    const double value = std::strtod(std::string(number).c_str(), nullptr);
    // Out of range, the library refuses the text; in range, the same double in few digits.
    const int size = std::isinf(value) ? std::snprintf(number_, sizeof number_, "1e999")
                                       : std::snprintf(number_, sizeof number_, "%.17e", value);
    emit(number_, static_cast<std::size_t>(size));
  }

  // At the opening quote of a string: decodes it here when it is long.
  bool longString() {
    const std::size_t n = text_.size();
    std::size_t end = pos_ + 1;
    while (end < n && text_[end] != '"')
      end += text_[end] == '\\' ? std::size_t{2} : std::size_t{1};
    if (end >= n || end - pos_ - 1 < repair_.longString) return false;
    long_.clear();
    if (decodeString(text_.substr(pos_ + 1, end - pos_ - 1), long_)) {
      hasLong_ = true;
      emit("\"\"", 2);
    } else {
      long_ = std::string();
      emit("\"\\!\"", 4);  // an escape the library refuses
    }
    pos_ = end + 1;
    return true;
  }

  std::string_view text_;
  JsonRepair repair_;
  std::size_t pos_ = 0;
  const char* out_ = nullptr;
  std::size_t left_ = 0;
  bool inString_ = false;
  std::string long_;
  bool hasLong_ = false;
  char number_[32] = {};
};

// What the JSON library's reader takes: one byte at a time from the source.
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SourceIterator() = default;
  explicit SourceIterator(RepairingSource* source) : source_(source) {}

  char operator*() const { return source_->current(); }
  SourceIterator& operator++() {
    source_->advance();
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const SourceIterator& other) const { return atEnd() == other.atEnd(); }
  bool operator!=(const SourceIterator& other) const { return !(*this == other); }

 private:
  bool atEnd() const { return source_ == nullptr || source_->atEnd(); }
  RepairingSource* source_ = nullptr;
};

// Builds the document as the library's own builder does (a later member of the same name
// replaces an earlier one), but moves each string into it rather than copying it.
class DocumentBuilder {
 public:
  DocumentBuilder(Json& root, RepairingSource& source) : root_(root), source_(source) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return put(v); }
  bool string(Json::string_t& v) {
    source_.takeLongString(v);
    return put(std::move(v));
  }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t /*size*/) {
    put(Json::value_t::object);
    open_.push_back(last_);
    return true;
  }
  bool key(Json::string_t& name) {
    source_.takeLongString(name);
    member_ = &(*open_.back())[std::move(name)];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) {
    put(Json::value_t::array);
    open_.push_back(last_);
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const Exception& /*error*/) {
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }

 private:
  template <typename Value>
  bool put(Value&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(v));
      last_ = &root_;
    } else if (open_.back()->is_array()) {
      open_.back()->emplace_back(std::forward<Value>(v));
      last_ = &open_.back()->back();
    } else {
      *member_ = Json(std::forward<Value>(v));
      last_ = member_;
    }
    return true;
  }

  Json& root_;
  RepairingSource& source_;
  std::vector<Json*> open_;  // the containers being filled, innermost last
  Json* member_ = nullptr;   // the member whose value comes next
  Json* last_ = nullptr;     // the value put last
  bool failed_ = false;
};

}  // namespace

Json readRepairedJson(std::string_view text, const JsonRepair& repair) {
  Json root;
  RepairingSource source(text, repair);
  DocumentBuilder builder(root, source);
  const bool read = Json::sax_parse(SourceIterator(&source), SourceIterator(), &builder,
                                    Json::input_format_t::json, true, false);
  if (!read || builder.failed()) return Json(Json::value_t::discarded);
  return root;
}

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

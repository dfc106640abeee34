#include "base/json_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/text.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes that a string can carry through unchanged: printable ASCII other than the quote, the
// backslash and the three characters escaped for embedding.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = makePlainTable();

bool isPlain(char c) { return kPlain[static_cast<unsigned char>(c)]; }

char* writeUnicodeEscape(char* p, unsigned code) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(code >> 12) & 0xFu];
  p[3] = kHex[(code >> 8) & 0xFu];
  p[4] = kHex[(code >> 4) & 0xFu];
  p[5] = kHex[code & 0xFu];
  return p + 6;
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  char buf[6];
  writeUnicodeEscape(buf, code);
  out.append(buf, sizeof buf);
}

// Writes the UTF-8 sequence at `pos` (a byte >= 0x80) and returns its length; separators are
// escaped and invalid bytes replaced.
std::size_t writeNonAscii(char*& p, std::string_view s, std::size_t pos) {
  std::size_t size = 1;
  const char32_t cp = base::decodeUtf8(s, pos, size);
  if (cp == 0xFFFD && size == 1) {
    std::memcpy(p, kReplacement.data(), kReplacement.size());
    p += kReplacement.size();
  } else if (cp == 0x2028 || cp == 0x2029) {
    p = writeUnicodeEscape(p, static_cast<unsigned>(cp));
  } else {
    std::memcpy(p, s.data() + pos, size);
    p += size;
  }
  return size;
}

// Appends the UTF-8 sequence at `pos` (a byte >= 0x80) and returns its length, as above.
std::size_t appendNonAscii(std::string& out, std::string_view s, std::size_t pos) {
  char buf[6];
  char* p = buf;
  const std::size_t size = writeNonAscii(p, s, pos);
  out.append(buf, static_cast<std::size_t>(p - buf));
  return size;
}

// Compacts one raw JSON value without recursion, so deep nesting costs heap, not stack.
class Compactor {
 public:
  explicit Compactor(std::string_view in) : in_(in) { out_.reserve(in.size()); }

  base::Result<std::string> run() {
    if (!compact()) return base::Error(fmt::format("invalid raw JSON: {}", problem_));
    return std::move(out_);
  }
  std::string problem() {
    if (compact()) return "";
    return std::move(problem_);
  }

 private:
  enum class Step { kFailed, kDone, kNeedValue };

  bool compact() {
    bool wantValue = true;
    for (;;) {
      skipSpace();
      if (wantValue) {
        const Step step = value();
        if (step == Step::kFailed) return false;
        wantValue = step == Step::kNeedValue;
        continue;
      }
      // After a value: the end, or what its container allows next.
      if (stack_.empty()) {
        if (pos_ != in_.size()) return fail("after top-level value");
        return true;
      }
      if (pos_ == in_.size()) return endOfInput();
      const char c = in_[pos_];
      const char open = stack_.back();
      if (c == ',') {
        out_.push_back(',');
        ++pos_;
        if (open == '{' && !key()) return false;
        wantValue = true;
      } else if ((open == '{' && c == '}') || (open == '[' && c == ']')) {
        out_.push_back(c);
        ++pos_;
        stack_.pop_back();
      } else {
        return fail(open == '{' ? "after object key:value pair" : "after array element");
      }
    }
  }

  // A scalar (done), an empty container (done), or the opening of a container whose first
  // value comes next (for an object, after its first key).
  Step value() {
    if (pos_ == in_.size()) {
      endOfInput();
      return Step::kFailed;
    }
    const char c = in_[pos_];
    bool ok = false;
    switch (c) {
      case '{':
      case '[':
        out_.push_back(c);
        ++pos_;
        skipSpace();
        if (pos_ < in_.size() && in_[pos_] == (c == '{' ? '}' : ']')) {
          out_.push_back(in_[pos_]);
          ++pos_;
          return Step::kDone;
        }
        stack_.push_back(c);
        if (c == '{' && !key()) return Step::kFailed;
        return Step::kNeedValue;
      case '"':
        ok = string();
        break;
      case 't':
        ok = literal("true");
        break;
      case 'f':
        ok = literal("false");
        break;
      case 'n':
        ok = literal("null");
        break;
      default:
        ok = c == '-' || (c >= '0' && c <= '9') ? number() : fail("looking for beginning of value");
        break;
    }
    return ok ? Step::kDone : Step::kFailed;
  }

  // An object key and its colon.
  bool key() {
    skipSpace();
    if (pos_ == in_.size()) return endOfInput();
    if (in_[pos_] != '"') return fail("looking for beginning of object key string");
    if (!string()) return false;
    skipSpace();
    if (pos_ == in_.size()) return endOfInput();
    if (in_[pos_] != ':') return fail("after object key");
    out_.push_back(':');
    ++pos_;
    return true;
  }

  bool string() {
    out_.push_back('"');
    ++pos_;
    std::size_t start = pos_;
    for (;;) {
      while (pos_ < in_.size() && isPlain(in_[pos_])) ++pos_;
      out_.append(in_.data() + start, pos_ - start);
      if (pos_ == in_.size()) return endOfInput();
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        out_.push_back('"');
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20) {
        return fail("in string literal");
      } else if (c < 0x80) {
        appendUnicodeEscape(out_, c);  // < > &
        ++pos_;
      } else {
        pos_ += appendNonAscii(out_, in_, pos_);
      }
      start = pos_;
    }
  }

  // An escape is kept as written; only its form is checked.
  bool escape() {
    const std::size_t begin = pos_;
    ++pos_;
    if (pos_ == in_.size()) return endOfInput();
    const char c = in_[pos_];
    if (c == 'u') {
      for (int i = 0; i < 4; ++i) {
        ++pos_;
        if (pos_ == in_.size()) return endOfInput();
        if (!isHex(in_[pos_])) return fail("in \\u hexadecimal character escape");
      }
    } else if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) {
      return fail("in string escape code");
    }
    ++pos_;
    out_.append(in_.substr(begin, pos_ - begin));
    return true;
  }

  bool number() {
    const std::size_t begin = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (pos_ == in_.size()) return endOfInput();
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(in_[pos_])) {
      skipDigits();
    } else {
      return fail("in numeric literal");
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (pos_ == in_.size()) return endOfInput();
      if (!isDigit(in_[pos_])) return fail("after decimal point in numeric literal");
      skipDigits();
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ == in_.size()) return endOfInput();
      if (!isDigit(in_[pos_])) return fail("in exponent of numeric literal");
      skipDigits();
    }
    out_.append(in_.substr(begin, pos_ - begin));
    return true;
  }

  bool literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ == in_.size()) return endOfInput();
      if (in_[pos_] != word[i]) {
        return fail(fmt::format("in literal {} (expecting '{}')", word, word[i]));
      }
    }
    out_.append(word);
    return true;
  }

  void skipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  void skipDigits() {
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool endOfInput() {
    problem_ = "unexpected end of JSON input";
    return false;
  }
  bool fail(std::string_view where) {
    const auto c = static_cast<unsigned char>(in_[pos_]);
    const std::string shown = c >= 0x20 && c < 0x7F
                                  ? fmt::format("'{}'", static_cast<char>(c))
                                  : fmt::format("'\\x{:02x}'", static_cast<unsigned>(c));
    problem_ = fmt::format("invalid character {} {} at offset {}", shown, where, pos_);
    return false;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
  std::vector<char> stack_;  // the open containers, '{' or '['
  std::string problem_;
};

}  // namespace

char* writeEscapedAscii(char* p, unsigned char c) {
  char second = 0;
  switch (c) {
    case '"':
    case '\\':
      second = static_cast<char>(c);
      break;
    case '\n':
      second = 'n';
      break;
    case '\r':
      second = 'r';
      break;
    case '\t':
      second = 't';
      break;
    case '\b':
      second = 'b';
      break;
    case '\f':
      second = 'f';
      break;
    default:
      return writeUnicodeEscape(p, c);
  }
  p[0] = '\\';
  p[1] = second;
  return p + 2;
}

void appendJsonString(std::string& out, std::string_view s) {
  JsonWriter w(out);
  w.string(s);
}

void JsonWriter::grow(std::size_t n) {
  // Within the capacity first, so that no byte is copied, but a step at a time: the new bytes are
  // set before they are written, and a short text added to a long string must not pay for all of
  // its spare room. Beyond the capacity the string doubles.
  constexpr std::size_t kStep = 4096;
  out_.resize(std::max(size_ + n, std::min(out_.capacity(), size_ + n + kStep)));
}

void JsonWriter::string(std::string_view s) {
  // Most texts hold only bytes kept as they are: they are copied eight at a time into room for
  // that case, and only the first byte to escape asks for room for the worst.
  const char* const src = s.data();
  const std::size_t n = s.size();
  char* const begin = room(n + 2);
  char* p = begin;
  *p++ = '"';
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = loadWord(src + i);
    storeWord(p, w);
    const std::size_t k = firstUnplainByte(w);
    p += k;
    if (k < 8) {
      i += k;
      break;
    }
  }
  while (i < n && kPlain[static_cast<unsigned char>(src[i])]) *p++ = src[i++];
  if (i == n) {
    *p++ = '"';
    size_ += static_cast<std::size_t>(p - begin);
    return;
  }
  size_ += static_cast<std::size_t>(p - begin);
  escapedRest(s, i);
  raw('"');
}

void JsonWriter::escapedRest(std::string_view s, std::size_t i) {
  // Each byte takes six at most (\u00XX; a bad byte three, a separator's three six); long texts
  // are written a piece at a time so that the room asked for stays near what is used. A piece
  // may end up to three bytes past its end, inside the last character.
  constexpr std::size_t kPiece = 4096;
  constexpr std::size_t kMostPerByte = 6;
  while (i < s.size()) {
    const std::size_t end = std::min(s.size(), i + kPiece);
    char* const begin = room(kMostPerByte * (end - i + 3));
    char* p = begin;
    while (i < end) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (kPlain[c]) {
        *p++ = static_cast<char>(c);
        ++i;
      } else if (c < 0x80) {
        p = writeEscapedAscii(p, c);
        ++i;
      } else {
        i += writeNonAscii(p, s, i);
      }
    }
    size_ += static_cast<std::size_t>(p - begin);
  }
}

base::Result<std::string> compactRawJsonText(std::string_view raw) { return Compactor(raw).run(); }

std::string jsonTextProblem(std::string_view raw) { return Compactor(raw).problem(); }

base::Result<std::string> compactRawJson(const std::optional<std::string>& raw) {
  if (!raw) return std::string("null");
  return compactRawJsonText(*raw);
}

}  // namespace base

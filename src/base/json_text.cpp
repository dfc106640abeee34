#include "base/json_text.h"

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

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

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char buf[6] = {'\\',
                       'u',
                       kHex[(code >> 12) & 0xFu],
                       kHex[(code >> 8) & 0xFu],
                       kHex[(code >> 4) & 0xFu],
                       kHex[code & 0xFu]};
  out.append(buf, sizeof buf);
}

// An ASCII byte that is not plain: quote, backslash, < > & or a control character.
void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    case '\b':
      out.append("\\b");
      break;
    case '\f':
      out.append("\\f");
      break;
    default:
      appendUnicodeEscape(out, c);
      break;
  }
}

// Appends the UTF-8 sequence at `pos` (a byte >= 0x80) and returns its length; separators are
// escaped and invalid bytes replaced.
std::size_t appendNonAscii(std::string& out, std::string_view s, std::size_t pos) {
  std::size_t size = 1;
  const char32_t cp = base::decodeUtf8(s, pos, size);
  if (cp == 0xFFFD && size == 1) {
    out.append(kReplacement);
  } else if (cp == 0x2028 || cp == 0x2029) {
    appendUnicodeEscape(out, static_cast<unsigned>(cp));
  } else {
    out.append(s.substr(pos, size));
  }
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

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (isPlain(s[i])) {
      ++i;
      continue;
    }
    out.append(s.data() + start, i - start);
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendEscapedAscii(out, c);
      ++i;
    } else {
      i += appendNonAscii(out, s, i);
    }
    start = i;
  }
  out.append(s.data() + start, i - start);
  out.push_back('"');
}

base::Result<std::string> compactRawJsonText(std::string_view raw) { return Compactor(raw).run(); }

std::string jsonTextProblem(std::string_view raw) { return Compactor(raw).problem(); }

base::Result<std::string> compactRawJson(const std::optional<std::string>& raw) {
  if (!raw) return std::string("null");
  return compactRawJsonText(*raw);
}

}  // namespace base

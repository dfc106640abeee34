#include "base/json_text.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/text.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What each byte becomes inside a string: 0 for itself, the letter of its short escape, 'u' for
// \u00xx, or kNonAscii where a character of 0x80 and above starts.
constexpr char kNonAscii = 1;
constexpr std::array<char, 256> escapeTable(JsonEscapes escapes) {
  std::array<char, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = 'u';
  for (std::size_t c = 0x80; c < 0x100; ++c) table[c] = kNonAscii;
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  if (escapes == JsonEscapes::kEmbeddable) table['<'] = table['>'] = table['&'] = 'u';
  return table;
}
constexpr std::array<char, 256> kEmbeddableTable = escapeTable(JsonEscapes::kEmbeddable);
constexpr std::array<char, 256> kLibraryTable = escapeTable(JsonEscapes::kLibrary);

// The longest that one character of a string becomes: \u00xx, or \u2028 for three bytes.
constexpr std::size_t kLongestEscape = 6;

char* writeUnicodeEscape(char* w, char32_t code) {
  *w++ = '\\';
  *w++ = 'u';
  *w++ = kHex[(code >> 12) & 0xFu];
  *w++ = kHex[(code >> 8) & 0xFu];
  *w++ = kHex[(code >> 4) & 0xFu];
  *w++ = kHex[code & 0xFu];
  return w;
}

void appendUnicodeEscape(std::string& out, char32_t code) {
  char escape[kLongestEscape];
  out.append(escape, writeUnicodeEscape(escape, code));
}

// The bytes at `pos`, where no valid UTF-8 character starts, that the JSON library replaces with
// one U+FFFD: the longest start of a character that the next byte breaks or the end cuts short, or
// a stray byte alone.
std::size_t brokenSequenceSize(std::string_view s, std::size_t pos) {
  const Utf8Lead lead = utf8Lead(static_cast<unsigned char>(s[pos]));
  std::size_t size = 1;
  while (size <= lead.follow && pos + size < s.size() &&
         lead.takes(size, static_cast<unsigned char>(s[pos + size]))) {
    ++size;
  }
  return size;
}

// Writes the character at `pos`, a byte of 0x80 or above, as a string of the given form holds it
// (at most kLongestEscape bytes), and sets `taken` to how many bytes of `s` it took.
char* writeNonAscii(char* w, std::string_view s, std::size_t pos, JsonEscapes escapes,
                    std::size_t& taken) {
  std::size_t size = 1;
  const char32_t cp = decodeUtf8(s, pos, size);
  if (cp == 0xFFFD && size == 1) {
    taken = escapes == JsonEscapes::kLibrary ? brokenSequenceSize(s, pos) : 1;
    return std::copy(kReplacement.begin(), kReplacement.end(), w);
  }
  taken = size;
  if ((cp == 0x2028 || cp == 0x2029) && escapes == JsonEscapes::kEmbeddable) {
    return writeUnicodeEscape(w, cp);
  }
  return std::copy_n(s.data() + pos, size, w);
}

std::size_t appendNonAscii(std::string& out, std::string_view s, std::size_t pos,
                           JsonEscapes escapes) {
  char written[kLongestEscape];
  std::size_t taken = 0;
  out.append(written, writeNonAscii(written, s, pos, escapes, taken));
  return taken;
}

// One pass over the grammar of a JSON text, without recursion, so that deep nesting costs heap,
// not stack. Given somewhere to write, it writes the compact form; it counts the values and the
// levels of nesting against the bounds, and notes where the value of a top-level member starts.
class Scanner {
 public:
  Scanner(std::string_view in, std::string* out, JsonBounds bounds, std::string_view member)
      : in_(in), out_(out), bounds_(bounds), member_(member) {
    if (out_ != nullptr) out_->reserve(in.size());
  }

  JsonScan run() {
    (void)compact();
    return std::move(scan_);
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
        emit(',');
        ++pos_;
        if (open == '{' && !key()) return false;
        wantValue = true;
      } else if ((open == '{' && c == '}') || (open == '[' && c == ']')) {
        emit(c);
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
    if (++values_ > bounds_.maxValues) {
      scan_.tooManyValues = true;
      return Step::kFailed;
    }
    if (atMemberValue_) {
      scan_.memberValue = pos_;
      atMemberValue_ = false;
    }
    const char c = in_[pos_];
    bool ok = false;
    switch (c) {
      case '{':
      case '[':
        if (stack_.size() >= bounds_.maxDepth) {
          scan_.tooDeep = true;
          return Step::kFailed;
        }
        emit(c);
        ++pos_;
        skipSpace();
        if (pos_ < in_.size() && in_[pos_] == (c == '{' ? '}' : ']')) {
          emit(in_[pos_]);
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
        ok = c == '-' || isDigit(c) ? number() : fail("looking for beginning of value");
        break;
    }
    return ok ? Step::kDone : Step::kFailed;
  }

  // An object key and its colon.
  bool key() {
    skipSpace();
    if (pos_ == in_.size()) return endOfInput();
    if (in_[pos_] != '"') return fail("looking for beginning of object key string");
    const std::size_t start = pos_;
    if (!string()) return false;
    const bool named = stack_.size() == 1 && !member_.empty() && isMember(start);
    skipSpace();
    if (pos_ == in_.size()) return endOfInput();
    if (in_[pos_] != ':') return fail("after object key");
    emit(':');
    ++pos_;
    atMemberValue_ = named;
    return true;
  }

  // Whether the key string that starts at `start` and ends before the position names `member_`.
  // Escaped names are rare enough to be decoded by the library.
  bool isMember(std::size_t start) const {
    const std::string_view quoted = in_.substr(start, pos_ - start);
    if (quoted.find('\\') == std::string_view::npos) {
      return quoted.substr(1, quoted.size() - 2) == member_;
    }
    const nlohmann::json name = readJsonDocument(quoted, kNoRepairs).value;
    return name.is_string() && name.get_ref<const std::string&>() == member_;
  }

  bool string() {
    emit('"');
    ++pos_;
    std::size_t start = pos_;
    for (;;) {
      while (pos_ < in_.size() && static_cast<unsigned char>(in_[pos_]) < 0x80 &&
             kEmbeddableTable[static_cast<unsigned char>(in_[pos_])] == 0) {
        ++pos_;
      }
      emit(in_.substr(start, pos_ - start));
      if (pos_ == in_.size()) return endOfInput();
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        emit('"');
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20) {
        return fail("in string literal");
      } else if (out_ == nullptr) {
        ++pos_;
      } else if (c < 0x80) {
        appendUnicodeEscape(*out_, c);  // < > &
        ++pos_;
      } else {
        pos_ += appendNonAscii(*out_, in_, pos_, JsonEscapes::kEmbeddable);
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
        if (hexDigitValue(in_[pos_]) < 0) return fail("in \\u hexadecimal character escape");
      }
    } else if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) {
      return fail("in string escape code");
    }
    ++pos_;
    emit(in_.substr(begin, pos_ - begin));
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
    const std::string_view token = in_.substr(begin, pos_ - begin);
    if (token.size() >= bounds_.longNumber) scan_.longNumbers.push_back(token);
    emit(token);
    return true;
  }

  bool literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ == in_.size()) return endOfInput();
      if (in_[pos_] != word[i]) {
        return fail(fmt::format("in literal {} (expecting '{}')", word, word[i]));
      }
    }
    emit(word);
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

  void emit(char c) {
    if (out_ != nullptr) *out_ += c;
  }
  void emit(std::string_view text) {
    if (out_ != nullptr) *out_ += text;
  }

  bool endOfInput() {
    scan_.problem = "unexpected end of JSON input";
    return false;
  }
  bool fail(std::string_view where) {
    const auto c = static_cast<unsigned char>(in_[pos_]);
    const std::string shown = c >= 0x20 && c < 0x7F
                                  ? fmt::format("'{}'", static_cast<char>(c))
                                  : fmt::format("'\\x{:02x}'", static_cast<unsigned>(c));
    scan_.problem = fmt::format("invalid character {} {} at offset {}", shown, where, pos_);
    return false;
  }

  const std::string_view in_;
  std::string* const out_;
  const JsonBounds bounds_;
  const std::string_view member_;
  JsonScan scan_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;
  bool atMemberValue_ = false;  // the value of a top-level member named `member_` comes next
  std::vector<char> stack_;     // the open containers, '{' or '['
};

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  appendJsonString(out, text, JsonEscapes::kEmbeddable);
}

void appendJsonString(std::string& out, std::string_view s, JsonEscapes escapes) {
  const std::array<char, 256>& table =
      escapes == JsonEscapes::kEmbeddable ? kEmbeddableTable : kLibraryTable;
  // Written in place. The room is the text's size and a margin; an escape that would eat into
  // the room the bytes still to come need grows it first, so that plain bytes never check.
  const char* in = s.data();
  const char* const end = in + s.size();
  std::size_t at = out.size();
  out.resize(at + s.size() + 2 + 4 * kLongestEscape);
  char* w = out.data() + at;
  char* room = out.data() + out.size();
  *w++ = '"';
  while (in != end) {
    const char escape = table[static_cast<unsigned char>(*in)];
    if (escape == 0) {
      *w++ = *in++;
      continue;
    }
    const auto c = static_cast<unsigned char>(*in);
    const auto left = static_cast<std::size_t>(end - in);
    if (static_cast<std::size_t>(room - w) < left + kLongestEscape + 1) {
      at = static_cast<std::size_t>(w - out.data());
      out.resize(out.size() + std::max(out.size() - at, left) + kLongestEscape);
      w = out.data() + at;
      room = out.data() + out.size();
    }
    if (escape == kNonAscii) {
      std::size_t taken = 0;
      w = writeNonAscii(w, s, static_cast<std::size_t>(in - s.data()), escapes, taken);
      in += taken;
    } else {
      if (escape == 'u') {
        w = writeUnicodeEscape(w, c);
      } else {
        *w++ = '\\';
        *w++ = escape;
      }
      ++in;
    }
  }
  *w++ = '"';
  out.resize(static_cast<std::size_t>(w - out.data()));
}

JsonScan scanJson(std::string_view text, JsonBounds bounds, std::string_view member) {
  return Scanner(text, nullptr, bounds, member).run();
}

base::Result<std::string> compactRawJsonText(std::string_view raw) {
  std::string out;
  JsonScan scan = Scanner(raw, &out, JsonBounds{}, {}).run();
  if (!scan.problem.empty()) return base::Error("invalid raw JSON: " + scan.problem);
  return out;
}

std::string jsonTextProblem(std::string_view raw) { return scanJson(raw, JsonBounds{}).problem; }

base::Result<std::string> compactRawJson(const std::optional<std::string>& raw) {
  if (!raw) return std::string("null");
  return compactRawJsonText(*raw);
}

}  // namespace base

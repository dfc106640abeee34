#include "oauth2/redact.h"

#include <cstdint>
#include <unordered_set>

#include "base/text.h"

namespace oauth2 {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

using base::readHex;

// "\uXXXX" at `pos`, joined with a following low surrogate when it is a high one; a lone half is
// no escape here.
std::size_t decodeJsonUnicode(std::string_view text, std::size_t pos, std::string& out) {
  const base::UnicodeEscape unicode = base::readUnicodeEscape(text, pos);
  if (unicode.size == 0 || unicode.loneSurrogate()) return 0;
  base::appendUtf8(out, unicode.code);
  return unicode.size;
}

std::size_t decodeBackslash(std::string_view text, std::size_t pos, std::string& out) {
  if (pos + 1 >= text.size()) return 0;
  const char e = text[pos + 1];
  static constexpr std::string_view kFrom = "\"\\/'bfnrt";
  static constexpr std::string_view kTo = "\"\\/'\b\f\n\r\t";
  if (const std::size_t i = kFrom.find(e); i != kNone) {
    out.push_back(kTo[i]);
    return 2;
  }
  if (e == 'u') return decodeJsonUnicode(text, pos, out);
  if (e == 'x') {
    const long byte = readHex(text, pos + 2, 2);
    if (byte < 0) return 0;
    out.push_back(static_cast<char>(byte));
    return 4;
  }
  return 0;
}

std::size_t decodeEntity(std::string_view text, std::size_t pos, std::string& out) {
  const std::size_t semi = text.find(';', pos);
  if (semi == kNone || semi - pos > 10) return 0;
  const std::string_view name = text.substr(pos + 1, semi - pos - 1);
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"quot", '"'}, {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}};
  for (const auto& [n, c] : kNamed) {
    if (name == n) {
      out.push_back(c);
      return semi - pos + 1;
    }
  }
  if (name.size() < 2 || name[0] != '#') return 0;
  char32_t cp = 0;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  for (const char c : digits) {
    const int d = hex ? base::hexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return 0;
    cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
    if (cp > 0x10FFFF) return 0;
  }
  base::appendUtf8(out, cp);
  return semi - pos + 1;
}

// The bytes that the escape starting at `pos` stands for, and its length (0: no escape there).
std::size_t decodeEscape(std::string_view text, std::size_t pos, std::string& out) {
  switch (text[pos]) {
    case '+':
      out.push_back(' ');
      return 1;
    case '%': {
      const long byte = readHex(text, pos + 1, 2);
      if (byte < 0) return 0;
      out.push_back(static_cast<char>(byte));
      return 3;
    }
    case '\\':
      return decodeBackslash(text, pos, out);
    case '&':
      return decodeEntity(text, pos, out);
    default:
      return 0;
  }
}

class EchoFinder {
 public:
  EchoFinder(std::string_view text, std::string_view secret) : text_(text), secret_(secret) {}

  // The end of an echo of secret[s..] that starts at text[t], or kNone.
  std::size_t match(std::size_t t, std::size_t s) {
    if (s == secret_.size()) return t;
    if (t >= text_.size()) return kNone;
    // A character that is both itself and the start of an escape allows two readings; failures
    // are remembered so that a text built to make them branch costs no more than one pass each.
    const std::uint64_t key = static_cast<std::uint64_t>(t) * (secret_.size() + 1) + s;
    if (s > 0 && failed_.count(key) != 0) return kNone;
    std::size_t end = kNone;
    if (text_[t] == secret_[s]) end = match(t + 1, s + 1);
    if (end == kNone) {
      std::string decoded;
      const std::size_t used = decodeEscape(text_, t, decoded);
      if (used > 0 && secret_.compare(s, decoded.size(), decoded) == 0) {
        end = match(t + used, s + decoded.size());
      }
    }
    if (end == kNone && s > 0) failed_.insert(key);
    return end;
  }

 private:
  std::string_view text_;
  std::string_view secret_;
  std::unordered_set<std::uint64_t> failed_;
};

}  // namespace

std::string redactSecretEchoes(std::string_view text, std::string_view secret,
                               std::string_view mark) {
  if (secret.empty()) return std::string(text);
  EchoFinder finder(text, secret);
  std::string out;
  out.reserve(text.size());
  std::size_t t = 0;
  while (t < text.size()) {
    const std::size_t end = finder.match(t, 0);
    if (end != kNone) {
      out += mark;
      t = end;
    } else {
      out.push_back(text[t++]);
    }
  }
  return out;
}

}  // namespace oauth2

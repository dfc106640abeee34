/*
 * Decodes, encodes, quotes and folds text byte by byte, without regard to the locale except for
 * the system's error texts. decodeUtf8 is the base of sanitizeUtf8 and appendQuoted: both step
 * through the text by the size it reports, and both take U+FFFD with size 1 as the sign of a bad
 * byte. The hex helpers build on each other in the same way, from one digit through a run of
 * digits to a JSON escape with its surrogate pair.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace base {

char32_t decodeUtf8(std::string_view s, std::size_t pos, std::size_t& size) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  size = 1;
  if (b0 < 0x80) return b0;
  const Utf8Lead lead = utf8Lead(b0);
  // Also refuses a sequence cut off by the end of the text: a lead at 5 that asks for 2 bytes
  // needs index 7, which a text of 7 bytes does not have.
  if (lead.follow == 0 || pos + lead.follow >= s.size()) return 0xFFFD;
  // The lead keeps 5, 4 or 3 bits for 1, 2 or 3 bytes after it.
  char32_t cp = b0 & (0x7Fu >> (lead.follow + 1));
  for (std::size_t i = 1; i <= lead.follow; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (!lead.takes(i, b)) return 0xFFFD;
    // For E2 82 AC the lead leaves 0x2, the next byte makes it 0x82 and the last 0x20AC.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Set only on success, so a genuine U+FFFD in the text reports size 3 and can be told from a bad
  // byte.
  size = lead.follow + 1;
  return cp;
}

// The caller must pass a valid code point: nothing is checked here, and a surrogate would come out
// as three bytes that decodeUtf8 refuses.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Valid stretches are copied whole; only a bad byte breaks one.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t size = 0;
    const char32_t cp = decodeUtf8(text, i, size);
    // The scan resumes one byte after the bad one, so a cut-off E2 82 at the end gives two
    // replacements.
    if (cp == 0xFFFD && size == 1) {
      out.append(text.data() + start, i - start);
      out.append("\xEF\xBF\xBD");
      start = i + 1;
    }
    i += size;
  }
  out.append(text.data() + start, i - start);
  return out;
}

namespace {
// Go's unicode.IsPrint, closely enough for log and message texts: controls, the C1 block, the
// separators U+2028/U+2029, surrogates and non-characters are not printable.
bool isPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  // The private use area of the basic plane.
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  return true;
}

// The short backslash escape of a character that has one, or null.
const char* shortEscape(char32_t cp) {
  switch (cp) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

// A character that is no invalid byte: as it is when it can be printed, else as a hex escape.
void appendQuotedCharacter(std::string& out, char32_t cp) {
  if (const char* escape = shortEscape(cp)) {
    out += escape;
    return;
  }
  if (isPrintable(cp)) {
    appendUtf8(out, cp);
    return;
  }
  // The longest form, \U with eight digits, takes 11 bytes with its terminator.
  char buf[16];
  const auto code = static_cast<unsigned>(cp);
  if (cp < 0x80) {
    std::snprintf(buf, sizeof buf, "\\x%02x", code);
  } else if (cp < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", code);
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", code);
  }
  out += buf;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  // Bytes of 0x80 and above fail one of the two bounds whether char is signed or not, and so reach
  // the decoder.
  const auto standsAsIs = [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
  while (i < text.size()) {
    if (standsAsIs(text[i])) {
      std::size_t j = i + 1;
      while (j < text.size() && standsAsIs(text[j])) ++j;
      out.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    std::size_t size = 0;
    const char32_t cp = decodeUtf8(text, i, size);
    // The raw byte is shown, not the replacement character, so the original can still be read from
    // the log.
    if (cp == 0xFFFD && size == 1) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
    } else {
      appendQuotedCharacter(out, cp);
    }
    i += size;
  }
  out += '"';
}

// The result points into the caller's text and must not outlive it; a text of white space alone
// gives an empty view.
std::string_view trimSpace(std::string_view text) {
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Folds ASCII letters only; the bytes of other characters stay as they are, so the length never
// changes and equalFold can compare sizes first.
std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLower(a) == toLower(b);
}

void appendPercentEncoded(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

long readHex(std::string_view text, std::size_t pos, std::size_t digits) {
  // The first test keeps the subtraction in the second from wrapping around.
  if (pos > text.size() || digits > text.size() - pos) return -1;
  long value = 0;
  for (std::size_t i = pos; i < pos + digits; ++i) {
    const int digit = hexDigitValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// `pos` may equal the size of the text, which gives size 0, but not exceed it: substr would throw.
UnicodeEscape readUnicodeEscape(std::string_view text, std::size_t pos) {
  if (text.substr(pos, 2) != "\\u") return {};
  const long first = readHex(text, pos + 2, 4);
  if (first < 0) return {};
  // readHex has found four digits by now, so pos + 6 is at most the size and substr cannot throw.
  if (first >= 0xD800 && first <= 0xDBFF && text.substr(pos + 6, 2) == "\\u") {
    const long second = readHex(text, pos + 8, 4);
    if (second >= 0xDC00 && second <= 0xDFFF) {
      return {12, static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00))};
    }
  }
  // A high half without a low half after it is reported alone; the escape that follows is left for
  // the next call.
  return {6, static_cast<char32_t>(first)};
}

std::string shellQuote(std::string_view text, Shell shell, Quoting quoting) {
  const auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  };
  // An empty text must not stay bare, since the shell would see no word at all; it becomes ''.
  if (quoting == Quoting::kWhenNeeded && !text.empty() &&
      std::all_of(text.begin(), text.end(), safe)) {
    return std::string(text);
  }
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' && shell == Shell::kPosix) {
      out += "'\\''";  // close, an escaped quote, reopen
    } else if ((c == '\'' || c == '\\') && shell == Shell::kFish) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // The second letter decides: two capitals in a row are taken for an acronym and kept, while a
  // lone capital is lowered.
  if (!text.empty() && upper(text[0]) && !(text.size() > 1 && upper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace base

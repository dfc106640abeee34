// Small text helpers shared by several layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid
// subsequence, as Go's decoder does: one per bad byte).
std::string sanitizeUtf8(std::string_view text);

// What a byte that starts a character of two or more bytes asks of the bytes after it: how many
// follow, and the range of the first of them, which rules out overlong forms, surrogates and code
// points above U+10FFFF (every later one lies in 0x80..0xBF). Any other byte of 0x80 and above
// starts no character: it is asked for no byte.
struct Utf8Lead {
  unsigned char follow = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;

  // Whether `byte` may stand `i` bytes (from 1) after the lead.
  constexpr bool takes(std::size_t i, unsigned char byte) const {
    return i == 1 ? byte >= low && byte <= high : byte >= 0x80 && byte <= 0xBF;
  }
};

// The well-formed UTF-8 sequences, by lead byte.
constexpr Utf8Lead utf8Lead(unsigned char lead) {
  constexpr struct {
    unsigned char first, last;
    Utf8Lead lead;
  } kLeads[] = {
      {0xC2, 0xDF, {1, 0x80, 0xBF}}, {0xE0, 0xE0, {2, 0xA0, 0xBF}}, {0xE1, 0xEC, {2, 0x80, 0xBF}},
      {0xED, 0xED, {2, 0x80, 0x9F}}, {0xEE, 0xEF, {2, 0x80, 0xBF}}, {0xF0, 0xF0, {3, 0x90, 0xBF}},
      {0xF1, 0xF3, {3, 0x80, 0xBF}}, {0xF4, 0xF4, {3, 0x80, 0x8F}},
  };
  for (const auto& range : kLeads) {
    if (lead >= range.first && lead <= range.last) return range.lead;
  }
  return {};
}

// Decodes one code point at `pos`; on invalid input returns U+FFFD with `size` 1.
char32_t decodeUtf8(std::string_view text, std::size_t pos, std::size_t& size);

void appendUtf8(std::string& out, char32_t cp);

// Go's %q: the text in double quotes, with backslash escapes for quotes, backslashes, invalid
// bytes (\xNN) and characters that cannot be printed (\n, \t, \u2028, ...).
std::string quote(std::string_view text);
void appendQuoted(std::string& out, std::string_view text);

// Leading and trailing white space (space, \t, \n, \v, \f, \r) removed.
std::string_view trimSpace(std::string_view text);

std::string toLower(std::string_view text);
bool equalFold(std::string_view a, std::string_view b);

// Appends "%XX", the byte in upper-case hex digits, as URLs and forms escape it.
void appendPercentEncoded(std::string& out, unsigned char byte);
// The value of a hex digit of either case, or -1.
int hexDigitValue(char c);
// The value of the `digits` hex digits at `pos`, or -1 when there are not that many there.
long readHex(std::string_view text, std::size_t pos, std::size_t digits);

// A JSON "\uXXXX" escape at `pos` (its backslash), joined with the "\uXXXX" after it when the
// two are a surrogate pair.
struct UnicodeEscape {
  std::size_t size = 0;  // 12 for a pair, 6 for one escape, 0 when no escape is at `pos`
  char32_t code = 0;     // the character, or the half of a lone surrogate
  bool loneSurrogate() const { return size == 6 && code >= 0xD800 && code <= 0xDFFF; }
};
UnicodeEscape readUnicodeEscape(std::string_view text, std::size_t pos);

// Shells whose single quotes differ: a POSIX shell (sh, bash, zsh) takes no escape inside them,
// fish takes \' and \\.
enum class Shell { kPosix, kFish };
enum class Quoting { kWhenNeeded, kAlways };

// `text` as one word of the shell. With kWhenNeeded a non-empty word made only of letters, digits
// and "_@%+=:,./-" stays bare; anything else goes inside single quotes.
std::string shellQuote(std::string_view text, Shell shell = Shell::kPosix,
                       Quoting quoting = Quoting::kWhenNeeded);

// The operating system's text for an errno value in the lower case of our other messages
// ("permission denied"); a text that starts with an acronym keeps it.
std::string errnoText(int err);

}  // namespace base

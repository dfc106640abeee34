// Small text helpers shared by several layers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid
// subsequence, as Go's decoder does: one per bad byte).
std::string sanitizeUtf8(std::string_view text);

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

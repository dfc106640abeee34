// What the fuzz targets share: the invariant check and a reader of raw member texts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fuzz {

// A broken invariant is a finding: stop with the reason, so libFuzzer saves the input.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size() < 4000 ? detail.size() : 4000), detail.data());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// The reference every reader is held to: the library's verdict, except for what it passes over
// that no valid JSON text holds: it stops at a NUL byte and skips a leading byte order mark.
inline bool jsonAccepts(std::string_view text) {
  return text.find('\0') == std::string_view::npos && text.substr(0, 3) != "\xEF\xBB\xBF" &&
         nlohmann::json::accept(text);
}

namespace detail {

// `text` with each lone UTF-16 surrogate escape written as \ufffd. Escapes are found by their
// backslash alone: outside strings a backslash is a fault either way.
inline std::string withoutLoneSurrogates(std::string_view text) {
  const auto hex4 = [&](std::size_t at) -> long {
    if (at + 4 > text.size()) return -1;
    const std::string digits(text.substr(at, 4));
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
    return std::strtol(digits.c_str(), nullptr, 16);
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    const long cp = text[i + 1] == 'u' ? hex4(i + 2) : -1;
    const bool high = cp >= 0xD800 && cp <= 0xDBFF;
    const long next = high && text.substr(i + 6, 2) == "\\u" ? hex4(i + 8) : -1;
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      out += text.substr(i, 12);
      i += 12;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
    } else {
      out += text.substr(i, 2);
      i += 2;
    }
  }
  return out;
}

// Takes the library's values and keeps its first failure: where it stopped, on which token, and
// the failure's number.
struct FailureCatcher {
  std::size_t position = 0;
  std::string token;
  int id = 0;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& last, const Exception& e) {
    position = at;
    token = last;
    id = e.id;
    return false;
  }
};

inline void skipSpace(std::string_view t, std::size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

inline void skipString(std::string_view t, std::size_t& i) {
  for (++i; i < t.size() && t[i] != '"'; ++i) {
    if (t[i] == '\\') ++i;
  }
  ++i;
}

inline void skipValue(std::string_view t, std::size_t& i) {
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    do {
      if (t[i] == '"') {
        skipString(t, i);
        continue;
      }
      if (t[i] == '{' || t[i] == '[') ++depth;
      if (t[i] == '}' || t[i] == ']') --depth;
      ++i;
    } while (depth > 0 && i < t.size());
    return;
  }
  while (i < t.size() && std::string_view(",}] \t\r\n").find(t[i]) == std::string_view::npos) ++i;
}

}  // namespace detail

// The value of `text` by RFC 8259's grammar alone, as the library reads it where it can: a lone
// UTF-16 surrogate escape as U+FFFD and a number beyond a double as 0.0, which the library would
// refuse. Nothing when the text is not one JSON value.
inline std::optional<nlohmann::json> grammarValue(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.substr(0, 3) == "\xEF\xBB\xBF") {
    return std::nullopt;
  }
  std::string readable = detail::withoutLoneSurrogates(text);
  for (;;) {
    detail::FailureCatcher failure;
    if (nlohmann::json::sax_parse(readable, &failure)) return nlohmann::json::parse(readable);
    constexpr int kNumberOverflow = 406;
    if (failure.id != kNumberOverflow || failure.token.size() > failure.position) {
      return std::nullopt;
    }
    // The library stopped right after the number it cannot hold, a whole number token: what
    // stopped it may follow an exponent's digits but no other part of a number, so a number with
    // an exponent takes its place without joining what follows ("1E400E5" must stay two tokens).
    readable.replace(failure.position - failure.token.size(), failure.token.size(), "0E0");
  }
}

// The exact text of the member `key` of the object that `text` holds, when it holds exactly one
// such member. `text` must be valid JSON (jsonAccepts).
inline std::optional<std::string_view> memberText(std::string_view text, std::string_view key) {
  using namespace detail;
  std::size_t i = 0;
  skipSpace(text, i);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  int seen = 0;
  for (;;) {
    skipSpace(text, i);
    if (i >= text.size() || text[i] != '"') break;
    const std::size_t keyStart = i;
    skipString(text, i);
    const std::string name =
        nlohmann::json::parse(text.substr(keyStart, i - keyStart)).get<std::string>();
    skipSpace(text, i);
    ++i;  // ':'
    skipSpace(text, i);
    const std::size_t valueStart = i;
    skipValue(text, i);
    if (name == key) {
      ++seen;
      found = text.substr(valueStart, i - valueStart);
    }
    skipSpace(text, i);
    if (i >= text.size() || text[i] != ',') break;
    ++i;
  }
  if (seen != 1) return std::nullopt;
  return found;
}

}  // namespace fuzz

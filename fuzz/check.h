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

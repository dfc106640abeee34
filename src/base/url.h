// A URL by RFC 3986, parsed once and handed on as a value: the platform's base URLs, the token
// URL and each request's URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // the rest of "scheme:opaque" forms without "//"
  std::optional<std::string> Username;
  std::optional<std::string> Password;
  std::string Host;      // host or host:port ("[v6]:port" for IPv6)
  std::string Path;      // decoded
  std::string RawPath;   // the path as written, when that differs from the plain encoding
  std::string RawQuery;  // without "?"
  std::string Fragment;  // decoded, without "#"

  std::string Hostname() const;       // Host without port and brackets
  std::string Port() const;           // the port digits, or empty
  std::string PortOrDefault() const;  // Port(), else "80" for http and "443" for https, else ""
  std::string EscapedPath() const;
  std::string String() const;
  // String() with the password, if any, replaced by "xxxxx".
  std::string Redacted() const;

  bool operator==(const URL&) const = default;
};

// URL::String() and URL::Redacted(), remembered for the last URL each thread asked about: a
// program sends most of its requests to the same few URLs.
std::string StringOf(const URL& url);
std::string RedactedOf(const URL& url);

// Parses an absolute URL or a relative reference; the empty text is the empty URL. Failures read
// `parse "<text>": <reason>`.
Result<URL> ParseURL(std::string_view text);

// Lexical clean-up of a slash-separated path (a URL's or a file's): repeated and trailing
// separators, "." and ".." resolved; ".." at the root stays at the root; "" gives ".".
std::string cleanPath(std::string_view path);

// The URL of `text` as URL::Redacted writes it; the text unchanged when it does not parse.
std::string RedactedURLText(std::string_view text);

}  // namespace base

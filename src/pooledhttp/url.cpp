/*
 * Splits a URL text into scheme, user information, host, port and an untouched remainder, and uses
 * that split to mask a password. parseURL first checks the whole text for control characters and
 * malformed escapes, then moves one position past the scheme and the authority; whatever follows
 * it becomes the remainder. Escapes are checked but not decoded, so the recorded password offsets
 * fit the original text, which redactPassword relies on.
 */
#include "pooledhttp/url.h"

#include <cctype>

#include "base/text.h"

namespace pooledhttp {
namespace {

// The cast matters because isxdigit is undefined for negative values other than EOF, which a
// signed char can hold.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

base::Error parseError(std::string_view text, const std::string& reason) {
  return base::Error("parse " + base::quote(text) + ": " + reason);
}

}  // namespace

std::string URL::effectivePort() const {
  if (!port.empty()) return port;
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

base::Result<URL> parseURL(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and be rejected
    // as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return parseError(text, "net/url: invalid control character in URL");
    }
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
      // Quotes at most three characters, fewer when the text ends inside the escape.
      const std::size_t n = std::min<std::size_t>(3, text.size() - i);
      return parseError(text, "invalid URL escape " + base::quote(text.substr(i, n)));
    }
  }
  URL url;
  std::size_t pos = 0;
  // A scheme is a letter followed by letters, digits, "+", "-" or "." up to the first ":".
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isalpha(static_cast<unsigned char>(c)) != 0) continue;
    if (i > 0 &&
        (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseError(text, "missing protocol scheme");
      url.scheme = base::toLower(text.substr(0, i));
      pos = i + 1;
    }
    break;
  }
  if (text.substr(pos, 2) == "//") {
    url.hasAuthority = true;
    pos += 2;
    std::size_t end = text.find_first_of("/?#", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(pos, end - pos);
    // The last "@" ends the user information, so in "u:p@q@h" the password is "p@q" and the host
    // is "h".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      const std::size_t colon = userinfo.find(':');
      url.user = std::string(userinfo.substr(0, colon));
      if (colon != std::string_view::npos) {
        url.password = std::string(userinfo.substr(colon + 1));
        url.passwordPos = pos + colon + 1;
        url.passwordLen = userinfo.size() - colon - 1;
      }
      authority = authority.substr(at + 1);
    }
    std::string_view portPart;
    if (!authority.empty() && authority[0] == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) {
        return parseError(text, "missing ']' in host");
      }
      url.host = std::string(authority.substr(1, close - 1));
      // Whatever follows the bracket must be empty or a colon with digits; "[::1]:443" leaves
      // ":443" here.
      portPart = authority.substr(close + 1);
    } else {
      const std::size_t colon = authority.rfind(':');
      url.host = std::string(authority.substr(0, colon));
      if (colon != std::string_view::npos) portPart = authority.substr(colon);
    }
    if (!portPart.empty()) {
      bool valid = portPart[0] == ':';
      for (std::size_t i = 1; valid && i < portPart.size(); ++i) {
        valid = std::isdigit(static_cast<unsigned char>(portPart[i])) != 0;
      }
      if (!valid) return parseError(text, "invalid port " + base::quote(portPart) + " after host");
      url.port = std::string(portPart.substr(1));
    }
    for (char c : url.host) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
          c == '\\' || c == '^' || c == '`') {
        return parseError(text,
                          "invalid character " + base::quote(std::string(1, c)) + " in host name");
      }
    }
    pos = end;
  } else if (url.scheme.empty()) {
    const std::size_t colon = text.find(':');
    const std::size_t slash = text.find('/');
    // With no slash, find returns npos, the largest value, so "1a:b" fails here while "a/b:c"
    // passes.
    if (colon != std::string_view::npos && colon < slash) {
      return parseError(text, "first path segment in URL cannot contain colon");
    }
  }
  url.rest = std::string(text.substr(pos));
  return url;
}

std::string redactPassword(const std::string& text) {
  if (text.find('@') == std::string::npos) return text;  // no user information: nothing to hide
  base::Result<URL> url = parseURL(text);
  if (!url || !url->password) return text;
  std::string out = text;
  // An empty but present password, as in "u:@h", has length 0, so the mask is inserted there.
  out.replace(url->passwordPos, url->passwordLen, "xxxxx");
  return out;
}

}  // namespace pooledhttp

/*
 * Splits URL text into the fields of URL and joins them again. ParseURL cuts off the fragment,
 * then parse takes the scheme, the query, the authority and the path in that order, each step
 * working on what the one before left over. Mode tells escape and unescape which component's rules
 * apply. Going back, format writes the fields in order and takes the path from EscapedPath, which
 * prefers the spelling first read. StringOf and RedactedOf keep their last result per thread, so
 * they need no lock.
 */
#include "base/url.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace base {
namespace {

enum class Mode { kPath, kHost, kUserinfo, kFragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a byte must be percent-encoded in the given component.
bool shouldEscape(unsigned char c, Mode mode) {
  const auto in = [c](std::string_view set) {
    return set.find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (isAlnum(c) || in("-_.~")) return false;
  // Sub-delimiters, the port colon, IPv6 brackets, and what zone identifiers may hold.
  if (mode == Mode::kHost && in("!$&'()*+,;=:[]<>\"")) return false;
  // Reserved characters stay as they are where they cannot be mistaken for a separator. In a path
  // only "?" would end it; in the userinfo "@", "/", "?" and ":" would end it or split the name
  // from the password.
  if (in("$&+,/:;=?@")) {
    if (mode == Mode::kPath) return c == '?';
    if (mode == Mode::kUserinfo) return in("@/?:");
    return false;
  }
  // What is left, such as a blank, "%", "#" or a non-ASCII byte, is encoded, apart from four marks
  // a fragment may show plainly.
  return !(mode == Mode::kFragment && in("!()*"));
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, mode)) {
      appendPercentEncoded(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Decodes "%" pairs and copies other bytes as they are; a "+" stays a "+", as this is not form
// decoding.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The length test must come first, since both digits are read after it: "%4" at the end of
      // the text fails here, while "%41" gives 4 * 16 + 1 = 65, an "A".
      if (i + 2 >= s.size() || hexDigitValue(s[i + 1]) < 0 || hexDigitValue(s[i + 2]) < 0) {
        return Error(fmt::format("invalid URL escape {}", quote(s.substr(i, 3))));
      }
      out.push_back(static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2])));
      i += 2;
      continue;
    }
    // A raw ASCII character that a host would have to encode, such as a blank, is an error rather
    // than silently accepted. Bytes from 0x80 up pass unchanged.
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 &&
        shouldEscape(static_cast<unsigned char>(c), Mode::kHost)) {
      return Error(
          fmt::format("invalid character {} in host name", quote(std::string_view(&s[i], 1))));
    }
    out.push_back(c);
  }
  return out;
}

// Accepts nothing at all, or ":" followed by zero or more digits. The number itself is not held to
// a range.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Runs on the text before decoding, so "%" must be allowed. "@" may appear as well, because
// parseAuthority splits at the last one.
bool validUserinfo(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(ch) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Checks the port but leaves it in the result, as URL::Host holds both. In a bracketed IPv6
// address only the text after the last "]" can be a port, so the colons of "[::1]" are not taken
// for one.
Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Error(fmt::format("invalid port {} after host", quote(colonPort)));
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Error(fmt::format("invalid port {} after host", quote(colonPort)));
    }
  }
  return unescape(host, Mode::kHost);
}

Status parseAuthority(std::string_view authority, URL& u) {
  // The last "@" ends the userinfo: "a@b@host" has the userinfo "a@b" and the host "host".
  const std::size_t at = authority.rfind('@');
  Result<std::string> host =
      parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.Host = std::move(host.value());
  if (at == std::string_view::npos) return okStatus();
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  // The split comes before decoding, so an encoded colon ("%3A") stays part of the name or the
  // password.
  const std::size_t colon = userinfo.find(':');
  Result<std::string> user = unescape(userinfo.substr(0, colon), Mode::kUserinfo);
  if (!user) return user.error();
  u.Username = std::move(user.value());
  // "user" leaves Password unset, while "user:" sets it to the empty text; userinfoText writes the
  // colon back only in the second case.
  if (colon != std::string_view::npos) {
    Result<std::string> password = unescape(userinfo.substr(colon + 1), Mode::kUserinfo);
    if (!password) return password.error();
    u.Password = std::move(password.value());
  }
  return okStatus();
}

// Fills `u` step by step and may leave it half filled on failure; ParseURL then drops it.
Status parse(std::string_view raw, URL& u) {
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return Error("net/url: invalid control character in URL");
  }
  if (raw.empty()) return okStatus();

  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  std::string_view rest = raw;
  // Any other character before a ":" means there is no scheme, and `rest` stays the whole text. So
  // "/a:b" is a plain path, and "1a:b" stops at its leading digit and is refused further down for
  // its colon.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      u.Scheme = toLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }

  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme and no leading slash, as in "mailto:a@b", the rest is kept undecoded and there
  // is no host or path. Without a scheme, a colon in the first segment is refused because the text
  // could be read as having one; "a/b:c" is fine.
  if (rest.empty() || rest.front() != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return okStatus();
    }
    const std::size_t colon = rest.find(':');
    const std::size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  // Holds with or without a scheme, so "//h:80/p" gives the host "h:80" and the path "/p". The
  // slash stays with the path; with no slash the path is empty.
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (Status s = parseAuthority(authority, u); !s) return s;
  }

  Result<std::string> path = unescape(rest, Mode::kPath);
  if (!path) return path.error();
  u.Path = std::move(path.value());
  // Decoding can lose how the path was written: "/a%2Fb" decodes to "/a/b", whose plain encoding
  // is "/a/b" again. The original spelling is kept for such cases.
  if (escape(u.Path, Mode::kPath) != rest) u.RawPath = std::string(rest);
  return okStatus();
}

// Gives "name@", "name:password@", or nothing when no name is set. The parts are encoded again, so
// a ":" or "@" inside them cannot be read as a separator.
std::string userinfoText(const URL& u, bool redact) {
  if (!u.Username) return "";
  std::string out = escape(*u.Username, Mode::kUserinfo);
  if (u.Password)
    out += ":" + (redact ? std::string("xxxxx") : escape(*u.Password, Mode::kUserinfo));
  return out + "@";
}

std::string format(const URL& u, bool redact) {
  std::string out;
  if (!u.Scheme.empty()) out += u.Scheme + ":";
  if (!u.Opaque.empty()) {
    out += u.Opaque;
  } else {
    if (!u.Scheme.empty() || !u.Host.empty() || u.Username) {
      out += "//" + userinfoText(u, redact) + escape(u.Host, Mode::kHost);
    }
    const std::string path = u.EscapedPath();
    // Keeps a path without a leading slash from running into the host: "h" and "a" give "h/a".
    if (!path.empty() && path.front() != '/' && !u.Host.empty()) out += "/";
    out += path;
  }
  if (!u.RawQuery.empty()) out += "?" + u.RawQuery;
  if (!u.Fragment.empty()) out += "#" + escape(u.Fragment, Mode::kFragment);
  return out;
}

}  // namespace

// For "[::1]:80" the closing bracket is at 4, so three characters from 1 on give "::1". Without
// brackets the text ends at the last colon, or is the whole Host when there is none.
std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    const std::size_t close = h.find(']');
    return std::string(
        h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(h.substr(0, h.rfind(':')));
}

std::string URL::Port() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    const std::size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    // Skips the bracketed address, whose colons would otherwise be taken for the one before the
    // port.
    h = h.substr(close + 1);
  }
  const std::size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string URL::PortOrDefault() const {
  std::string port = Port();
  if (!port.empty()) return port;
  // Compared as lower case, which ParseURL ensures; a URL filled in by hand must do the same.
  if (Scheme == "http") return "80";
  if (Scheme == "https") return "443";
  return "";
}

std::string URL::EscapedPath() const {
  // RawPath counts only while it still decodes to Path. Code that changes Path alone therefore
  // gets the encoding of the new path, not the stale spelling.
  if (!RawPath.empty()) {
    Result<std::string> decoded = unescape(RawPath, Mode::kPath);
    if (decoded && decoded.value() == Path) return RawPath;
  }
  return escape(Path, Mode::kPath);
}

std::string URL::String() const { return format(*this, false); }
std::string URL::Redacted() const { return format(*this, true); }

namespace {

// One remembered URL with its text; `set` keeps a fresh slot from matching the empty URL.
struct LastText {
  URL url;
  std::string text;
  bool set = false;
};

// Calls `write` only when some field of the URL differs from the last call's, and returns a copy
// of the text, so a later call cannot change what a caller holds.
std::string remembered(LastText& last, const URL& url, std::string (URL::*write)() const) {
  if (!last.set || !(last.url == url)) {
    last.text = (url.*write)();
    last.url = url;
    last.set = true;
  }
  return last.text;
}

}  // namespace

std::string StringOf(const URL& url) {
  // A slot of its own, apart from the one in RedactedOf: with a shared slot, a redacted text could
  // be returned for the full one or the reverse.
  thread_local LastText last;
  return remembered(last, url, &URL::String);
}

std::string RedactedOf(const URL& url) {
  thread_local LastText last;
  return remembered(last, url, &URL::Redacted);
}

Result<URL> ParseURL(std::string_view text) {
  URL u;
  std::string_view rest = text;
  std::string fragment;
  // The fragment goes first, so a "?" or "/" after the "#" is not taken for a query or a path.
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    Result<std::string> f = unescape(text.substr(hash + 1), Mode::kFragment);
    if (!f) {
      return Error::wrap(fmt::format("parse {}: %w", quote(text)), f.error());
    }
    fragment = std::move(f.value());
    rest = text.substr(0, hash);
  }
  if (Status s = parse(rest, u); !s) {
    return Error::wrap(fmt::format("parse {}: %w", quote(text)), s.error());
  }
  u.Fragment = std::move(fragment);
  return u;
}

std::string RedactedURLText(std::string_view text) {
  Result<URL> u = ParseURL(text);
  return u ? u->Redacted() : std::string(text);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // The segments kept so far, as views into `path`. For "/a/../../b", "a" is added and removed,
  // the second ".." is dropped at the root, and "b" remains, giving "/b".
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // In a relative path a leading ".." has nothing to cancel and is kept, and a later ".." must
      // not remove it: "../../a/.." gives "../..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  // Everything may cancel out, as in "a/..", and the result is then "." rather than an empty path.
  return out.empty() ? "." : out;
}

}  // namespace base

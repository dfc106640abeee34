// The parts of a URL text that the transport and the retrying client need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pooledhttp {

struct URL {
  std::string scheme;  // lower case
  std::string user;
  std::optional<std::string> password;
  std::string host;  // without brackets for IPv6 literals
  std::string port;  // "" when absent
  // Everything after the authority: path, query and fragment, unchanged.
  std::string rest;
  bool hasAuthority = false;
  // Offsets of the password within the original text, for redaction.
  std::size_t passwordPos = 0;
  std::size_t passwordLen = 0;

  // The port, or the scheme's default (80, 443), or "" when unknown.
  std::string effectivePort() const;
};

// Parses an absolute or relative URL; failures read like `parse "::": missing protocol scheme`.
base::Result<URL> parseURL(std::string_view text);

// The text with the password of its user information replaced by "xxxxx" (unchanged when the
// text has no password or does not parse).
std::string redactPassword(const std::string& text);

}  // namespace pooledhttp

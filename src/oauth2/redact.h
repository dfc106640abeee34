// Hiding a secret that a remote party may echo back in some encoding of its own.
#pragma once

#include <string>
#include <string_view>

namespace oauth2 {

// `text` with every echo of `secret` replaced by `mark`. An echo may spell any character of the
// secret raw or encoded the ways providers write what they received, each character its own way:
// percent-encoded in either letter case ("+" for a blank), JSON-escaped ("\"", "\\", "\/", "\n",
// "\u00e9" in either case, surrogate pairs), "\xHH", or as an HTML entity ("&quot;", "&#233;",
// "&#xE9;"). An empty secret changes nothing.
std::string redactSecretEchoes(std::string_view text, std::string_view secret,
                               std::string_view mark);

}  // namespace oauth2

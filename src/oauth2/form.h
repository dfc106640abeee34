// Form encoding (application/x-www-form-urlencoded) and base64, as the token endpoint needs them.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace oauth2 {

// Form values; a std::map so that the encoding lists keys in ascending order.
using FormValues = std::map<std::string, std::string, std::less<>>;

// Percent-encodes everything but ALPHA / DIGIT / "-" / "." / "_" / "~"; a space becomes "+".
std::string queryEscape(std::string_view text);
// Reverses queryEscape; false on a malformed escape.
bool queryUnescape(std::string_view text, std::string& out);

// "k1=v1&k2=v2" with keys in ascending order.
std::string encodeForm(const FormValues& values);
// Splits on "&" (pairs that do not decode are skipped); the first value of a key wins.
FormValues parseForm(std::string_view text);

std::string base64Encode(std::string_view data);

}  // namespace oauth2

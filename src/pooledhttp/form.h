// Form encoding (application/x-www-form-urlencoded) and base64, for form bodies and HTTP Basic
// authentication.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pooledhttp {

// Form values; a std::map so that the encoding lists keys in ascending order.
using FormValues = std::map<std::string, std::string, std::less<>>;

// Percent-encodes everything but ALPHA / DIGIT / "-" / "." / "_" / "~"; a space becomes "+".
std::string queryEscape(std::string_view text);
// Reverses queryEscape; false on a malformed escape.
bool queryUnescape(std::string_view text, std::string& out);

// "k1=v1&k2=v2" with keys in ascending order.
std::string encodeForm(const FormValues& values);
// The same for a list that may name a key more than once: sorted by key, stable among equals.
std::string encodeFormPairs(std::vector<std::pair<std::string, std::string>> values);
// Splits on "&" (pairs that do not decode are skipped); the first value of a key wins.
FormValues parseForm(std::string_view text);

std::string base64Encode(std::string_view data);

}  // namespace pooledhttp

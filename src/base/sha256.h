// SHA-256 (FIPS 180-4), for fingerprints that identify a value without showing it; not for
// anything that must resist an attacker's timing.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The digest of `data` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

}  // namespace base

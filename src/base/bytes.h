// Eight bytes at a time through the texts every call reads and writes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace base {

// The index (0 to 7) of the first of the eight bytes at `p` that ends a run of bytes a JSON
// string holds as they are: a quote, a backslash or a control character; 8 when none does.
inline std::size_t firstJsonStringStop(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  const auto zeroBytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Each mask is exact up to its own first byte found, so the lowest bit of all three is exact.
  const std::uint64_t stops = zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\')) |
                              ((w - kOnes * 0x20) & ~w & kHigh);
  if (stops == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(stops)) / 8;
  } else {
    for (std::size_t i = 0; i < 8; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == '"' || c == '\\' || c < 0x20) return i;
    }
    return 8;
  }
}

}  // namespace base

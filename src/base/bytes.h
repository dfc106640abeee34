// Eight or sixteen bytes at a time through the texts every call reads and writes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base {

constexpr std::uint64_t kByteOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kByteHighs = 0x8080808080808080ULL;
constexpr std::uint64_t kByteLows = 0x7F7F7F7F7F7F7F7FULL;

// The eight bytes at `p` as one word, the first byte lowest on every machine.
inline std::uint64_t loadWord(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Stores `w` as loadWord read it.
inline void storeWord(char* p, std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  std::memcpy(p, &w, 8);
}

// Exact byte masks of a word: the high bit of each byte where that byte of `w` equals `c`, or
// is below `limit` (at most 0x80). No carry crosses a byte, so every byte is told apart, not only
// the first, and the bits can be counted.
constexpr std::uint64_t bytesEqual(std::uint64_t w, unsigned char c) {
  const std::uint64_t v = w ^ (kByteOnes * c);
  return ~(((v & kByteLows) + kByteLows) | v) & kByteHighs;
}
constexpr std::uint64_t bytesBelow(std::uint64_t w, unsigned char limit) {
  return ~(((w & kByteLows) + kByteOnes * (0x80u - limit)) | w) & kByteHighs;
}
// How many bytes a mask of the two above marks.
constexpr std::size_t markedBytes(std::uint64_t mask) {
  return static_cast<std::size_t>(((mask >> 7) * kByteOnes) >> 56);
}
// The index of the first byte a mask marks (not zero).
constexpr std::size_t firstMarkedByte(std::uint64_t mask) {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

// The high bit of each byte of `w` that is zero, exact up to the first such byte (a borrow may
// mark a later byte too): enough to find the first, not to count them.
constexpr std::uint64_t firstZeroBytes(std::uint64_t w) {
  return (w - kByteOnes) & ~w & kByteHighs;
}

// The index (0 to 7) of the first of the eight bytes at `p` that ends a run of bytes a JSON
// string holds as they are: a quote, a backslash or a control character; 8 when none does.
inline std::size_t firstJsonStringStop(const char* p) {
  const std::uint64_t w = loadWord(p);
  // Each mask is exact up to its own first byte found, so the lowest bit of all three is exact.
  const std::uint64_t stops = firstZeroBytes(w ^ (kByteOnes * '"')) |
                              firstZeroBytes(w ^ (kByteOnes * '\\')) |
                              ((w - kByteOnes * 0x20) & ~w & kByteHighs);
  return stops == 0 ? 8 : firstMarkedByte(stops);
}

// The index (0 to 7) of the first byte of `w` (read by loadWord) that our JSON writer does not
// copy as it is: a quote, a backslash, "<", ">", "&", a control character or a byte of a
// multi-byte character; 8 when none is.
inline std::size_t firstUnplainByte(std::uint64_t w) {
  const std::uint64_t stops =
      firstZeroBytes(w ^ (kByteOnes * '"')) | firstZeroBytes(w ^ (kByteOnes * '\\')) |
      firstZeroBytes(w ^ (kByteOnes * '<')) | firstZeroBytes(w ^ (kByteOnes * '>')) |
      firstZeroBytes(w ^ (kByteOnes * '&')) | ((w - kByteOnes * 0x20) & ~w & kByteHighs) |
      (w & kByteHighs);
  return stops == 0 ? 8 : firstMarkedByte(stops);
}

// The bytes of a block of sixteen that end a run a JSON string holds as it is, bit i for byte i.
struct StringBlock {
  std::uint32_t stops;     // quotes, backslashes and control characters
  std::uint32_t controls;  // control characters alone
  std::uint32_t high;      // bytes of multi-byte characters
};

// The same from the word masks, on any machine.
inline StringBlock portableStringBlock(const char* p) {
  // The high bits of a word mask, one per byte, packed into the low eight bits.
  const auto packed = [](std::uint64_t mask) {
    return static_cast<std::uint32_t>(((mask >> 7) * 0x0102040810204080ULL) >> 56);
  };
  StringBlock block{0, 0, 0};
  for (std::size_t half = 0; half < 2; ++half) {
    const std::uint64_t w = loadWord(p + 8 * half);
    const std::uint64_t controls = bytesBelow(w, 0x20);
    const std::uint32_t shift = 8 * static_cast<std::uint32_t>(half);
    block.stops |= packed(bytesEqual(w, '"') | bytesEqual(w, '\\') | controls) << shift;
    block.controls |= packed(controls) << shift;
    block.high |= packed(w & kByteHighs) << shift;
  }
  return block;
}

// Sixteen bytes at a time: with SSE2 (which every x86-64 has) in a few instructions.
inline StringBlock stringBlock(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i controls =
      _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i stops = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      controls);
  return {static_cast<std::uint32_t>(_mm_movemask_epi8(stops)),
          static_cast<std::uint32_t>(_mm_movemask_epi8(controls)),
          static_cast<std::uint32_t>(_mm_movemask_epi8(v))};
#else
  return portableStringBlock(p);
#endif
}

}  // namespace base

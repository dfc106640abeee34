#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/text.h"

namespace base {
namespace {

// Both ways of marking a block of sixteen bytes (the machine's vector instructions where it has
// them, the word masks elsewhere) must mark what the byte-by-byte rule marks.
TEST(BytesTest, StringBlocksMarkEachByteByItsOwnRule) {
  const auto byByte = [](const char* p) {
    StringBlock want{0, 0, 0};
    for (std::uint32_t i = 0; i < 16; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == '"' || c == '\\' || c < 0x20) want.stops |= 1u << i;
      if (c < 0x20) want.controls |= 1u << i;
      if (c >= 0x80) want.high |= 1u << i;
    }
    return want;
  };
  std::vector<std::string> blocks;
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at = 0; at < 16; ++at) {
      // Beside bytes one apart from it, which a borrow between bytes would mark as well.
      for (const char filler : {'a', static_cast<char>(b + 1), static_cast<char>(b - 1)}) {
        std::string block(16, filler);
        block[at] = static_cast<char>(b);
        blocks.push_back(block);
      }
    }
  }
  std::mt19937 random(7);
  for (int k = 0; k < 20000; ++k) {
    std::string block(16, ' ');
    for (char& c : block) c = static_cast<char>(random() % 256);
    blocks.push_back(block);
  }
  for (const std::string& block : blocks) {
    const StringBlock want = byByte(block.data());
    for (const StringBlock got : {stringBlock(block.data()), portableStringBlock(block.data())}) {
      ASSERT_EQ(got.stops, want.stops) << testing::PrintToString(block);
      ASSERT_EQ(got.controls, want.controls) << testing::PrintToString(block);
      ASSERT_EQ(got.high, want.high) << testing::PrintToString(block);
    }
  }
}

TEST(TextTest, ErrnoTextIsLowerCasedButKeepsAnAcronym) {
  const struct {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"}, {EACCES, "permission denied"},
      {ECONNREFUSED, "connection refused"},  {EIO, "input/output error"},
      {EDOTDOT, "RFS specific error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(errnoText(c.err), c.want);
  }
}

}  // namespace
}  // namespace base

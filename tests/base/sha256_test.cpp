#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// The standard test vectors: the empty message, one block, a 448-bit message whose padding
// spills into a second block, and a million bytes.
TEST(Sha256Test, KnownDigests) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    EXPECT_EQ(sha256Hex(c.in), c.out);
  }
}

}  // namespace
}  // namespace base

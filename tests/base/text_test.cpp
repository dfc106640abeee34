#include <cerrno>

#include <gtest/gtest.h>

#include "base/text.h"

namespace base {
namespace {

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

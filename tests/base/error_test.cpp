/*
 * Checks that a wrapped error carries its cause's text inside its own and still answers for the
 * cause's kind and innermost message.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace base {
namespace {

TEST(ErrorTest, WrapKeepsEveryPrefixAndTheCause) {
  Error inner = cancelledError();
  Error mid = Error::wrap("failed to make HTTP POST request to http://x/y: %w, ", inner);
  Error outer = Error::wrap("failed to search events: %w", mid);
  EXPECT_EQ(outer.message(),
            "failed to search events: failed to make HTTP POST request to http://x/y: context "
            "canceled, ");
  EXPECT_TRUE(outer.is(ErrorKind::kCancelled));
  EXPECT_FALSE(outer.is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(outer.innermost().message(), "context canceled");
  // Without %w in the format, the cause's message follows after a colon and a space.
  EXPECT_EQ(Error::wrap("no marker", Error("cause")).message(), "no marker: cause");
}

}  // namespace
}  // namespace base

/*
 * Orders instants by seconds, then nanoseconds, and shifts one by whole seconds, leaving its
 * nanoseconds alone.
 */
#include "oauth2/token.h"

#include <tuple>

namespace oauth2 {

bool timeBefore(const base::Time& a, const base::Time& b) {
  return std::tie(a.unixSeconds, a.nanos) < std::tie(b.unixSeconds, b.nanos);
}

base::Time addSeconds(base::Time t, std::int64_t seconds) {
  t.unixSeconds += seconds;
  return t;
}

}  // namespace oauth2

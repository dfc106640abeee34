#include "base/clock.h"

namespace base {
namespace {
class RealClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& systemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace base

#include "base/clock.h"

#include <vector>

namespace base {
namespace {

class RealClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
};

class RealSteadyClock final : public SteadyClock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 SteadyTime until) const override {
    cv.wait_until(lock, until);
  }
};

}  // namespace

const Clock& systemClock() {
  static const RealClock clock;
  return clock;
}

const SteadyClock& steadyClock() {
  static const RealSteadyClock clock;
  return clock;
}

SteadyTime ManualSteadyClock::now() const {
  std::lock_guard lock(timeMu_);
  return now_;
}

void ManualSteadyClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                  SteadyTime until) const {
  if (jumpToWaits_) {
    std::lock_guard time(timeMu_);
    if (now_ < until) now_ = until;
    return;
  }
  std::uint64_t id = 0;
  {
    std::lock_guard guard(waitersMu_);
    id = nextWaiter_++;
    waiters_.emplace(id, Waiter{lock.mutex(), &cv});
  }
  waitersCv_.notify_all();
  // Registered while holding the caller's lock, so an advance() from here on either is seen by
  // this check or notifies `cv` once the caller sleeps in it.
  if (now() < until) cv.wait(lock);
  // An advance() may still hold a copy of this waiter: let it finish before the caller's state
  // can go away, without holding the caller's lock, which advance() takes.
  lock.unlock();
  {
    std::unique_lock guard(waitersMu_);
    waiters_.erase(id);
    waitersCv_.wait(guard, [this] { return notifying_ == 0; });
  }
  lock.lock();
}

void ManualSteadyClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard time(timeMu_);
    now_ += std::chrono::duration_cast<SteadyTime::duration>(d);
  }
  std::vector<Waiter> woken;
  {
    std::lock_guard guard(waitersMu_);
    for (const auto& [id, w] : waiters_) woken.push_back(w);
    ++notifying_;
  }
  for (const Waiter& w : woken) {
    std::lock_guard wake(*w.mu);
    w.cv->notify_all();
  }
  {
    std::lock_guard guard(waitersMu_);
    --notifying_;
  }
  waitersCv_.notify_all();
}

void ManualSteadyClock::awaitWaiters(std::size_t n) const {
  std::unique_lock guard(waitersMu_);
  waitersCv_.wait(guard, [&] { return waiters_.size() >= n; });
}

}  // namespace base

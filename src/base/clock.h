// Time behind interfaces, so that expiry rules, deadlines and waits can be tested with a clock
// that moves only when the test says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace base {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// Wall time: token expiry, dates in headers.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
};

// The real clock.
const Clock& systemClock();

// A clock that stands still until told to move; for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start) : now_(start) {}
  SystemTime now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void set(SystemTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  SystemTime now_;
};

// Monotonic time: deadlines, timeouts and the waits for them.
class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual SteadyTime now() const = 0;
  // Blocks in `cv` with `lock` held on entry and on return, until `cv` is notified or `until`
  // has come on this clock. It may return early; callers check their condition and the time.
  virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         SteadyTime until) const = 0;
};

// The real monotonic clock.
const SteadyClock& steadyClock();

// A monotonic clock for tests. By hand, time moves only through advance(), which wakes every
// waiter; with `jumpToWaits`, a wait moves the clock to its end at once, so code that waits
// runs without waiting.
class ManualSteadyClock final : public SteadyClock {
 public:
  explicit ManualSteadyClock(bool jumpToWaits = false) : jumpToWaits_(jumpToWaits) {}
  ManualSteadyClock(const ManualSteadyClock&) = delete;
  ManualSteadyClock& operator=(const ManualSteadyClock&) = delete;

  SteadyTime now() const override;
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 SteadyTime until) const override;

  void advance(std::chrono::nanoseconds d);
  // Blocks until at least `n` threads are inside waitUntil: the point where a test knows its
  // waiter has checked the time and sleeps.
  void awaitWaiters(std::size_t n) const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
  };

  const bool jumpToWaits_;
  mutable std::mutex timeMu_;     // guards now_; taken last, never held while taking another
  mutable SteadyTime now_{};      // moved by waits too, when jumpToWaits_
  mutable std::mutex waitersMu_;  // never held while taking a waiter's mutex
  mutable std::condition_variable waitersCv_;
  mutable std::map<std::uint64_t, Waiter> waiters_;
  mutable std::uint64_t nextWaiter_ = 0;
  mutable int notifying_ = 0;  // advance() calls still touching copied waiters
};

}  // namespace base

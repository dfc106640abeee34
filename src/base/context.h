// Cancellation and deadline handed down a call, in the manner of Go's context.Context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  // The background context: never done, no deadline. Its deadlines and waits, and those of
  // every context made from it, go by `clock`.
  Context();
  explicit Context(const SteadyClock& clock);

  // A child that is done when this one is, when it is cancelled itself, or (for the deadline
  // forms) when its deadline passes. The earlier of the parent's and the child's deadline holds.
  Context withCancel() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  // Cancels this context and its children. A no-op on the background context.
  void cancel() const;

  bool done() const;
  // "context canceled" (kCancelled) or "context deadline exceeded" (kDeadlineExceeded) once done.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // The current time on the clock that this context's deadline is measured by.
  Clock::time_point now() const { return clock_->now(); }

  // Blocks until the context is done or the timeout has passed; returns done().
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // Runs `fn` once when the context is cancelled (directly or through a parent), or at once when
  // it already is. A passing deadline is not announced this way: pollers see it through done().
  // The callback runs on the cancelling thread and must not block.
  CallbackId onCancel(std::function<void()> fn) const;
  // After it returns, the callback does not run and is not running (unless it is the caller).
  void removeOnCancel(CallbackId id) const;

  struct State;

 private:
  Context(std::shared_ptr<State> state, const SteadyClock* clock)
      : state_(std::move(state)), clock_(clock) {}
  std::shared_ptr<State> state_;  // null for the background context
  const SteadyClock* clock_;
};

Error cancelledError();
Error deadlineExceededError();

}  // namespace base

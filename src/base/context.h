// Cancellation and deadline handed down a call, in the manner of Go's context.Context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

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

  // This context carrying `value` as well, found again by its type through value<T>() here and
  // in every context made from this one. It shares this one's cancellation and deadline. Values
  // never change once set, so any thread may read them.
  template <typename T>
  Context withValue(T value) const {
    Context out = *this;
    out.values_ = std::make_shared<const Value>(
        Value{&kValueKey<T>, std::make_shared<const T>(std::move(value)), values_});
    return out;
  }

  // The latest value of type T set on this context or an ancestor, or nullptr.
  template <typename T>
  const T* value() const {
    for (const Value* v = values_.get(); v != nullptr; v = v->next.get()) {
      if (v->key == &kValueKey<T>) return static_cast<const T*>(v->value.get());
    }
    return nullptr;
  }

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
  // One value of withValue(), in front of those set before it.
  struct Value {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const Value> next;
  };
  // Its address tells the values of one type from those of another.
  template <typename T>
  static constexpr char kValueKey = 0;

  Context(std::shared_ptr<State> state, const SteadyClock* clock,
          std::shared_ptr<const Value> values)
      : state_(std::move(state)), clock_(clock), values_(std::move(values)) {}
  std::shared_ptr<State> state_;  // null for the background context
  const SteadyClock* clock_;
  std::shared_ptr<const Value> values_;  // null: no values
};

Error cancelledError();
Error deadlineExceededError();

}  // namespace base

#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace base {

struct Context::State {
  explicit State(const SteadyClock& c) : clock(c) {}

  const SteadyClock& clock;
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId nextId = 1;
  // The callback being run by cancel(), so that removing it can wait for its end.
  CallbackId runningId = 0;
  std::thread::id runningThread;

  bool expired() const { return deadline && clock.now() >= *deadline; }

  // Done through this state or any ancestor.
  bool isDone() {
    for (State* s = this; s != nullptr; s = s->parent.get()) {
      std::lock_guard lock(s->mu);
      if (s->cancelled || s->expired()) return true;
    }
    return false;
  }

  bool isCancelled() {
    for (State* s = this; s != nullptr; s = s->parent.get()) {
      std::lock_guard lock(s->mu);
      if (s->cancelled) return true;
    }
    return false;
  }

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
    }
    cv.notify_all();
    // One at a time, taken out under the lock: a callback removed before its turn never runs.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        runningId = first->first;
        runningThread = std::this_thread::get_id();
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      fn();
      {
        std::lock_guard lock(mu);
        runningId = 0;
      }
      cv.notify_all();
    }
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel();
    }
  }
};

Error cancelledError() { return Error("context canceled", ErrorKind::kCancelled); }
Error deadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

Context::Context() : clock_(&steadyClock()) {}
Context::Context(const SteadyClock& clock) : clock_(&clock) {}

Context Context::withCancel() const {
  auto child = std::make_shared<State>(*clock_);
  child->parent = state_;
  if (state_) {
    child->deadline = deadline();
    bool parentCancelled = false;
    {
      std::lock_guard lock(state_->mu);
      parentCancelled = state_->cancelled;
      if (!parentCancelled) {
        // Ended children are dropped whenever the list is about to grow: a context that outlives
        // many short ones (the server's makes one per call) keeps about as many as are alive.
        std::vector<std::weak_ptr<State>>& kids = state_->children;
        if (kids.size() == kids.capacity()) {
          std::erase_if(kids, [](const std::weak_ptr<State>& kid) { return kid.expired(); });
        }
        kids.push_back(child);
      }
    }
    if (parentCancelled || state_->isCancelled()) child->cancelled = true;
  }
  return Context(child, clock_, values_);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  std::lock_guard lock(child.state_->mu);
  if (!child.state_->deadline || deadline < *child.state_->deadline) {
    child.state_->deadline = deadline;
  }
  return child;
}

Context Context::withTimeout(Clock::duration timeout) const {
  return withDeadline(clock_->now() + timeout);
}

void Context::cancel() const {
  if (state_) state_->cancel();
}

bool Context::done() const { return state_ && state_->isDone(); }

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  if (state_->isCancelled()) return cancelledError();
  if (state_->isDone()) return deadlineExceededError();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Clock::duration timeout) const {
  const Clock::time_point until = clock_->now() + timeout;
  if (!state_) {
    // The background context is never done: the whole timeout passes.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    while (clock_->now() < until) clock_->waitUntil(lock, cv, until);
    return false;
  }
  // Cancellation of an ancestor reaches this state through the children lists, so waiting on
  // this state's own condition is enough; deadlines are handled by the bounded wait.
  std::unique_lock lock(state_->mu);
  while (!state_->cancelled && !state_->expired()) {
    Clock::time_point wake = until;
    if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
    if (clock_->now() >= until) break;
    clock_->waitUntil(lock, state_->cv, wake);
  }
  lock.unlock();
  return done();
}

void Context::wait() const {
  if (!state_) {
    // The background context is never done.
    std::mutex mu;
    std::unique_lock lock(mu);
    std::condition_variable().wait(lock, [] { return false; });
  }
  while (!waitFor(std::chrono::hours(24))) {
  }
}

Context::CallbackId Context::onCancel(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      const CallbackId id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeOnCancel(CallbackId id) const {
  if (!state_ || id == 0) return;
  std::unique_lock lock(state_->mu);
  state_->callbacks.erase(id);
  // A callback running on another thread may still use what its owner frees after this call.
  state_->cv.wait(lock, [&] {
    return state_->runningId != id || state_->runningThread == std::this_thread::get_id();
  });
}

}  // namespace base

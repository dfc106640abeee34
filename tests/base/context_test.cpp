#include "base/context.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/heap.h"

namespace base {
namespace {

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  Context root = Context().withCancel();
  Context child = root.withTimeout(std::chrono::hours(1));
  int fired = 0;
  child.onCancel([&] { ++fired; });
  EXPECT_FALSE(child.done());
  root.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(fired, 1);
  ASSERT_TRUE(child.err().has_value());
  EXPECT_EQ(child.err()->message(), "context canceled");
  // A child made after the cancel is born done.
  EXPECT_TRUE(root.withCancel().done());
  EXPECT_FALSE(Context().done());
  EXPECT_FALSE(Context().err().has_value());
}

TEST(ContextTest, ALongLivedContextDoesNotKeepItsEndedChildren) {
  // The server's context lives as long as the server and each tool call makes a child of it:
  // ended children must not pile up in it.
  Context root = Context().withCancel();
  const auto makeAndEnd = [&root](int n) {
    for (int i = 0; i < n; ++i) {
      Context call = i % 2 == 0 ? root.withCancel() : root.withTimeout(std::chrono::hours(1));
      if (i % 3 == 0) call.cancel();
    }
  };
  makeAndEnd(100);
  const std::size_t before = testsupport::heapInUse();
  makeAndEnd(10000);
  const std::size_t after = testsupport::heapInUse();
  // Kept, each child would hold a few hundred bytes: megabytes for these.
  EXPECT_LT(after, before + 64 * 1024) << "grew by " << after - before << " bytes";

  // A child still alive is reached by the cancel.
  Context live = root.withCancel();
  root.cancel();
  EXPECT_TRUE(live.done());
}

TEST(ContextTest, DeadlinePassesAndWakesWaiters) {
  ManualSteadyClock clock;
  Context ctx = Context(clock).withTimeout(std::chrono::milliseconds(20));
  EXPECT_EQ(ctx.deadline(), clock.now() + std::chrono::milliseconds(20));
  clock.advance(std::chrono::milliseconds(19));
  EXPECT_FALSE(ctx.done());
  // A timeout far beyond the deadline: only the deadline can end this wait.
  std::thread waiter([&] { EXPECT_TRUE(ctx.waitFor(std::chrono::hours(1))); });
  clock.awaitWaiters(1);
  clock.advance(std::chrono::milliseconds(1));
  waiter.join();
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_TRUE(ctx.err()->is(ErrorKind::kDeadlineExceeded));
  // Children measure their own timeouts by the same clock.
  Context child = Context(clock).withCancel().withTimeout(std::chrono::seconds(1));
  EXPECT_FALSE(child.done());
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(child.done());
}

TEST(ContextTest, BackgroundWaitLetsTheWholeTimeoutPass) {
  ManualSteadyClock clock;
  const SteadyTime start = clock.now();
  std::thread waiter([&] { EXPECT_FALSE(Context(clock).waitFor(std::chrono::milliseconds(20))); });
  clock.awaitWaiters(1);
  clock.advance(std::chrono::milliseconds(19));
  clock.advance(std::chrono::milliseconds(1));
  waiter.join();
  EXPECT_GE(clock.now() - start, std::chrono::milliseconds(20));

  // A clock that jumps to the end of each wait lets code that waits run at once.
  ManualSteadyClock jumping(true);
  EXPECT_FALSE(Context(jumping).waitFor(std::chrono::hours(1)));
  EXPECT_EQ(jumping.now() - SteadyTime{}, std::chrono::hours(1));
  EXPECT_TRUE(Context(jumping).withTimeout(std::chrono::seconds(5)).waitFor(std::chrono::hours(1)));
  EXPECT_EQ(jumping.now() - SteadyTime{}, std::chrono::hours(1) + std::chrono::seconds(5));
}

TEST(ContextTest, CancelFromAnotherThreadWakesWait) {
  // The clock never moves: only the cancel can end the wait.
  ManualSteadyClock clock;
  Context ctx = Context(clock).withCancel();
  std::thread t([&] {
    clock.awaitWaiters(1);
    ctx.cancel();
  });
  EXPECT_TRUE(ctx.waitFor(std::chrono::seconds(5)));
  t.join();
}

// The stdio loop frees what its cancel callback writes to once the callback is removed: removing
// must wait for a callback that another thread is running.
TEST(ContextTest, RemovingACallbackWaitsForItsRunToEnd) {
  const Context ctx = Context().withCancel();
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  const Context::CallbackId id = ctx.onCancel([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread canceller([&] { ctx.cancel(); });
  started.get_future().wait();
  std::future<bool> finishedWhenRemoved = std::async(std::launch::async, [&] {
    ctx.removeOnCancel(id);
    return finished.load();
  });
  // Without the wait, removal returns at once, while the callback still runs.
  (void)finishedWhenRemoved.wait_for(std::chrono::milliseconds(200));
  release.set_value();
  EXPECT_TRUE(finishedWhenRemoved.get());
  canceller.join();
  // A callback may remove itself while it runs.
  const Context other = Context().withCancel();
  Context::CallbackId self = 0;
  self = other.onCancel([&] { other.removeOnCancel(self); });
  other.cancel();
}

}  // namespace
}  // namespace base

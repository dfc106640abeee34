#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "support/heap.h"
#include "support/writes.h"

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
  EXPECT_EQ(Error::wrap("no marker", Error("cause")).message(), "no marker: cause");
}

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

TEST(TextTest, QuoteLikeGo) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"runs ~ around\x7f\"and\\ends", R"("runs ~ around\x7f\"and\\ends")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(TextTest, SanitizeReplacesEachInvalidByte) {
  EXPECT_EQ(sanitizeUtf8("ok"), "ok");
  EXPECT_EQ(sanitizeUtf8("a\xff"
                         "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(sanitizeUtf8("\xe2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(sanitizeUtf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(sanitizeUtf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST(LogTest, ValueQuoting) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"abc-1.2_x/y@z^w+v", "abc-1.2_x/y@z^w+v"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"2026-12-15T10:00:00Z", R"("2026-12-15T10:00:00Z")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\n", R"("line\n")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there", R"("tab\there")"},
      {"bad\xff", R"("bad\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(formatLogValue(c.in), c.want);
  }
}

TEST(LogTest, LineHasTimeLevelMessageAndSortedFields) {
  setenv("TZ", "UTC", 1);
  tzset();
  const SystemTime t = Time{1765800000, 0, 0}.toSystem();
  EXPECT_EQ(formatLogLine(t, Level::kError, "Failed to list data sources",
                          {{"zeta", "1"}, {"error", "boom here"}}),
            "time=\"2025-12-15T12:00:00Z\" level=error msg=\"Failed to list data sources\" "
            "error=\"boom here\" zeta=1\n");
  EXPECT_EQ(formatLogLine(t, Level::kInfo, "", {}), "time=\"2025-12-15T12:00:00Z\" level=info\n");
  EXPECT_EQ(localDateTimePrefix(t), "2025/12/15 12:00:00");
  EXPECT_EQ(localDateTimePrefix(Time{915246245, 0, 0}.toSystem()), "1999/01/02 03:04:05");
}

TEST(LogTest, HeldLinesLeaveTogetherInOneWriteAndInOrder) {
  using Strings = std::vector<std::string>;
  testsupport::Writes a;
  testsupport::Writes b;
  Logger structured(a.fd(), Level::kInfo);
  PlainLogger plain(a.fd(), "p: ", false);
  PlainLogger other(b.fd(), "o: ", false);
  {
    const LineHold hold;
    plain.print("one");
    structured.debug("below the level");
    plain.print("two\n");
    {
      const LineHold inner;
      plain.print("three");
    }
    EXPECT_EQ(a.take(), Strings{}) << "a hold inside a hold changes nothing";
    std::thread([&plain] { plain.print("another thread"); }).join();
    EXPECT_EQ(a.take(), Strings{"p: another thread\n"}) << "holds are per thread";

    plain.print("four");
    other.print("elsewhere");
    EXPECT_EQ(a.take(), Strings{"p: one\np: two\np: three\np: four\n"})
        << "held lines go first when another descriptor's come";
    EXPECT_EQ(b.take(), Strings{});
    releaseHeldLines();
    EXPECT_EQ(b.take(), Strings{"o: elsewhere\n"});

    plain.print("five");
    plain.print("six");
    EXPECT_EQ(a.take(), (Strings{"p: five\n", "p: six\n"})) << "a release ends the hold";
  }
  {
    const LineHold hold;
    structured.info("seven");
    plain.print("eight");
    EXPECT_EQ(a.take(), Strings{});
  }
  const Strings atEnd = a.take();
  ASSERT_EQ(atEnd.size(), 1U);
  EXPECT_NE(atEnd[0].find(" level=info msg=seven\np: eight\n"), std::string::npos) << atEnd[0];

  plain.print("nine");
  plain.print("ten");
  EXPECT_EQ(a.take(), (Strings{"p: nine\n", "p: ten\n"})) << "without a hold, a write per line";
}

TEST(TimeTest, Rfc3339RoundTripKeepsOffsetAndTrimsFraction) {
  const struct {
    std::string in;
    std::string wantNano;
  } cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.500+02:00", "2024-01-02T03:04:05.5+02:00"},
      {"2024-01-02T03:04:05.123456789-07:30", "2024-01-02T03:04:05.123456789-07:30"},
      {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.000000001+23:59", "9999-12-31T23:59:59.000000001+23:59"},
      {"1970-01-01T00:00:00-00:01", "1970-01-01T00:00:00-00:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(formatRFC3339(*t, true), c.wantNano);
  }
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
  EXPECT_EQ(formatRFC3339(Time{}, true), "0001-01-01T00:00:00Z");
  // Years of more than four digits, or before year zero, are written in full.
  EXPECT_EQ(formatRFC3339(Time{253402300800, 0, 0}, true), "10000-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339(Time{-62198755200, 0, 0}, true), "-001-01-01T00:00:00Z");
  for (const char* bad :
       {"", "2024-01-02", "2024-01-02 03:04:05Z", "2024-13-02T03:04:05Z", "2024-01-02T03:04:05",
        "2024-01-02T03:04:05.Z", "x2024-01-02T03:04:05Z", "2023-02-29T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseRFC3339(bad).has_value());
  }
}

}  // namespace
}  // namespace base

// W3C trace context texts, and the values a context carries down a call.
#include "base/trace.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"

namespace base {
namespace {

// Lower-case hexadecimal of 32 and 16 digits, the widths the parser takes; faulty forms are
// derived from these two.
constexpr char kTraceId[] = "0af7651916cd43dd8448eb211c80319c";
constexpr char kParentId[] = "b7ad6b7169203331";

// Joins the fields unchecked, so that cases can build malformed texts with it.
std::string parent(const std::string& version, const std::string& traceId,
                   const std::string& parentId, const std::string& flags) {
  return version + "-" + traceId + "-" + parentId + "-" + flags;
}

// A version 00 text has 2 + 32 + 16 + 2 digits and three dashes, 55 bytes. Some faulty cases keep
// that length so that it alone cannot refuse them: the parent id of 17 digits goes with flags of
// one digit, and the leading blank takes the place of a digit. Flags may be 00 or ff alike and are
// kept as they came.
TEST(TraceParentTest, OnlyWellFormedIdsAreTaken) {
  const std::string valid = parent("00", kTraceId, kParentId, "01");
  const struct {
    const char* name;
    std::string text;
    bool taken;
    std::string flags;  // when taken
  } cases[] = {
      {"version 00", valid, true, "01"},
      {"flags kept as sent", parent("00", kTraceId, kParentId, "ff"), true, "ff"},
      {"not sampled", parent("00", kTraceId, kParentId, "00"), true, "00"},
      {"upper-case trace id", parent("00", "0AF7651916CD43DD8448EB211C80319C", kParentId, "01"),
       false, ""},
      {"upper-case parent id", parent("00", kTraceId, "B7AD6B7169203331", "01"), false, ""},
      {"upper-case flags", parent("00", kTraceId, kParentId, "0A"), false, ""},
      {"all-zero trace id", parent("00", std::string(32, '0'), kParentId, "01"), false, ""},
      {"all-zero parent id", parent("00", kTraceId, std::string(16, '0'), "01"), false, ""},
      {"version ff", parent("ff", kTraceId, kParentId, "01"), false, ""},
      {"upper-case version", parent("0A", kTraceId, kParentId, "01"), false, ""},
      {"version not hex", parent("0x", kTraceId, kParentId, "01"), false, ""},
      {"version 00 with another field", valid + "-00", false, ""},
      {"version 00 one byte too long", valid + "0", false, ""},
      {"one byte short", valid.substr(0, valid.size() - 1), false, ""},
      {"trace id one digit short", parent("00", std::string(kTraceId).substr(1), kParentId, "01"),
       false, ""},
      {"parent id one digit long", parent("00", kTraceId, std::string(kParentId) + "a", "0"), false,
       ""},
      {"not hex", parent("00", kTraceId, "b7ad6b716920333g", "01"), false, ""},
      {"blank around it", " " + valid.substr(1), false, ""},
      {"underscores for dashes", "00_" + std::string(kTraceId) + "_" + kParentId + "_01", false,
       ""},
      {"empty", "", false, ""},
      // A later version is read by its first four fields and continued as version 00.
      {"later version alone", parent("01", kTraceId, kParentId, "01"), true, "01"},
      {"later version with more fields", parent("cc", kTraceId, kParentId, "03") + "-what-ever",
       true, "03"},
      {"later version, flags not followed by a dash", parent("01", kTraceId, kParentId, "01") + "x",
       false, ""},
      {"later version with an all-zero trace id",
       parent("01", std::string(32, '0'), kParentId, "01"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TraceContext> got = parseTraceParent(c.text);
    ASSERT_EQ(got.has_value(), c.taken) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->traceId, kTraceId);
    EXPECT_EQ(got->parentId, kParentId);
    EXPECT_EQ(got->flags, c.flags);
    // The parser is given only the parent text, so the state stays empty here.
    EXPECT_EQ(got->traceState, "");
    // Continuing the trace puts the new span id where the parent id stood and keeps trace id and
    // flags. The version written is 00 whatever came in, so a cc text goes on as 00, without its
    // further fields.
    EXPECT_EQ(got->traceParent("00f067aa0ba902b7"),
              parent("00", kTraceId, "00f067aa0ba902b7", c.flags));
  }
}

// A list is passed or refused as a whole. The bounds shown are 32 members, 256 bytes a value and
// 512 bytes in all: k= with 256 bytes is 258, and ,j= with 251 more makes 512, one byte less than
// the refused case.
TEST(TraceStateTest, OnlyAWellFormedBoundedListIsPassedOn) {
  std::string members32;
  std::string members33;
  for (int i = 0; i < 33; ++i) {
    std::string& list = i < 32 ? members32 : members33;
    // The longer list starts as a copy of the finished one with k0 to k31 and gains k32. At 187
    // bytes it is far below the bound on length, so only the count can refuse it.
    if (i == 32) list = members32;
    list += (list.empty() ? "k" : ",k") + std::to_string(i) + "=v";
  }
  const std::string longValue = "k=" + std::string(256, 'v');
  const struct {
    const char* name;
    std::string text;
    bool passed;
  } cases[] = {
      {"one member", "congo=t61rcWkgMzE", true},
      {"two members with blanks", "rojo=00f067aa0ba902b7 ,\tcongo=t61rcWkgMzE", true},
      {"multi-tenant key", "fw529a3039@dt=abc,a-b_c*d/e=x y", true},
      {"empty members between", "a=1,,  ,b=2", true},
      {"32 members", members32, true},
      {"33 members", members33, false},
      {"value of 256", "k=" + std::string(256, 'v'), true},
      {"value of 257", longValue + "v", false},
      {"exactly the bound", longValue + ",j=" + std::string(251, 'w'), true},
      {"one past the bound", longValue + ",j=" + std::string(252, 'w'), false},
      {"nothing but commas", ",,", false},
      {"empty", "", false},
      {"line break in a value", "a=1\r\nX-Injected: yes", false},
      {"control byte", std::string("a=1\x01"), false},
      {"non-ASCII", "a=caf\xc3\xa9", false},
      {"upper-case key", "Congo=1", false},
      {"key opening with a digit", "1a=1", false},
      {"no value", "a=", false},
      {"no equals sign", "a", false},
      {"equals sign in the value", "a=b=c", false},
      {"blank before the equals sign", "a =1", false},
      {"system id too long", "t@abcdefghijklmno=1", false},
      {"tenant id opening with a digit", "1t@sys=1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPassableTraceState(c.text), c.passed) << c.text.size() << " bytes";
  }
}

TEST(SpanIdTest, SixteenLowerCaseHexDigitsNeverRepeated) {
  std::string last;
  for (int i = 0; i < 64; ++i) {
    const std::string id = newSpanId();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // parseTraceParent refuses an all-zero parent id, so a trace continued with such an id would
    // be dropped by its reader.
    EXPECT_NE(id, std::string(16, '0'));
    // Each id is compared with the one just before it; the first meets an empty string.
    EXPECT_NE(id, last);
    last = id;
  }
}

// Its type is the key under which a context stores it.
struct Tag {
  std::string name;
};

TEST(ContextValueTest, ValuesReachEveryContextMadeFromTheOneCarryingThem) {
  const Context root = Context().withCancel();
  EXPECT_EQ(root.value<Tag>(), nullptr);
  // withValue gives a new context and leaves root without the value.
  const Context tagged = root.withValue(Tag{"a"});
  EXPECT_EQ(root.value<Tag>(), nullptr);
  // An hour is long enough that the deadline does not end the context before cancel() below does.
  const Context child = tagged.withCancel().withTimeout(std::chrono::hours(1));
  ASSERT_NE(child.value<Tag>(), nullptr);
  EXPECT_EQ(child.value<Tag>()->name, "a");
  // Another type is another slot; the latest value of a type hides the earlier one.
  const Context both = child.withValue(7).withValue(Tag{"b"});
  EXPECT_EQ(*both.value<int>(), 7);
  EXPECT_EQ(both.value<Tag>()->name, "b");
  EXPECT_EQ(child.value<Tag>()->name, "a");
  EXPECT_EQ(child.value<int>(), nullptr);
  // A value rides along without a cancellation of its own.
  EXPECT_FALSE(both.done());
  // Cancelling root reaches the contexts made from it, also those that withValue made.
  root.cancel();
  EXPECT_TRUE(tagged.done());
  EXPECT_TRUE(both.done());
  // Read on another thread, from a copy that outlives the one it was made from.
  std::string seen;
  // The lambda holds its own context, and join comes before seen is read, so writing and reading
  // cannot overlap.
  std::thread([&seen, ctx = Context().withValue(Tag{"c"})] {
    seen = ctx.value<Tag>()->name;
  }).join();
  EXPECT_EQ(seen, "c");
}

}  // namespace
}  // namespace base

/*
 * Checks the text form of log lines and the holding back of lines so that they leave in one write.
 * Loggers write to descriptors from testsupport::Writes, whose take() gives the writes since the
 * last call, one string for each, so both order and grouping can be compared. Held lines belong to
 * the thread that printed them.
 */
#include "base/log.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "support/writes.h"

namespace base {
namespace {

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
  // localDateTimePrefix writes local time, so the zone is fixed for the wanted texts; tzset makes
  // the C library take up the change.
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
    // Under kInfo this is dropped, so it is missing from the held lines too.
    structured.debug("below the level");
    plain.print("two\n");
    {
      const LineHold inner;
      plain.print("three");
    }
    EXPECT_EQ(a.take(), Strings{}) << "a hold inside a hold changes nothing";
    // This thread has no hold, so its line overtakes the three held ones.
    std::thread([&plain] { plain.print("another thread"); }).join();
    EXPECT_EQ(a.take(), Strings{"p: another thread\n"}) << "holds are per thread";

    plain.print("four");
    // A line for b's descriptor pushes out what is held for a and is then held itself.
    other.print("elsewhere");
    EXPECT_EQ(a.take(), Strings{"p: one\np: two\np: three\np: four\n"})
        << "held lines go first when another descriptor's come";
    EXPECT_EQ(b.take(), Strings{});
    // Writes the line and ends the hold although the LineHold object lives on.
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
  // The structured line opens with the current time, so only its end is compared.
  EXPECT_NE(atEnd[0].find(" level=info msg=seven\np: eight\n"), std::string::npos) << atEnd[0];

  plain.print("nine");
  plain.print("ten");
  EXPECT_EQ(a.take(), (Strings{"p: nine\n", "p: ten\n"})) << "without a hold, a write per line";
}

}  // namespace
}  // namespace base

/*
 * Table-driven checks that a raw version text splits into base and label and joins with metadata
 * for display, plus a test pinning the values this build reports.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace {

TEST(VersionTest, ParsesRawTexts) {
  // The first hyphen splits, so "2.3.4-rc-2" gives label "rc-2"; a trailing hyphen gives an empty
  // label and vanishes from the human form.
  const struct {
    const char* raw;
    const char* metadata;
    const char* base;
    const char* label;
    const char* human;
  } cases[] = {
      {"1.0.0\n", "", "1.0.0", "", "1.0.0"},
      {"2.3.4-beta.1\n", "", "2.3.4", "beta.1", "2.3.4-beta.1"},
      {"2.3.4-beta.1\n", "abc'd", "2.3.4", "beta.1", "2.3.4-beta.1+abcd"},
      {"2.3.4-rc-2", "", "2.3.4", "rc-2", "2.3.4-rc-2"},
      {"  \t3.0.0 \r\n", "", "3.0.0", "", "3.0.0"},
      {"3.0.0\n", "build.7", "3.0.0", "", "3.0.0+build.7"},
      {"1.0.0-\n", "", "1.0.0", "", "1.0.0"},
      {"1'2.0-it's\n", "", "1'2.0", "it's", "12.0-its"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    // Rows share the same expectations, so the trace identifies the failing one.
    SCOPED_TRACE(std::string("raw=") + c.raw + " metadata=" + c.metadata);
    const version::Values v = version::parse(c.raw, c.metadata);
    EXPECT_EQ(v.base, c.base);
    EXPECT_EQ(v.preRelease, c.label);
    // Quotes survive in the parsed fields; only the human form drops them, so "abc'd" displays as
    // "+abcd".
    EXPECT_EQ(v.buildMetadata, c.metadata);
    EXPECT_EQ(version::humanVersion(v), c.human);
  }
}

TEST(VersionTest, ThisBuild) {
  // The raw text keeps its newline; a version bump must update these literals.
  EXPECT_EQ(version::rawVersion(), "1.0.0\n");
  EXPECT_EQ(version::baseVersion(), "1.0.0");
  EXPECT_EQ(version::preReleaseLabel(), "");
  EXPECT_EQ(version::buildMetadata(), "");
  EXPECT_EQ(version::GetHumanVersion(), "1.0.0");
}

}  // namespace

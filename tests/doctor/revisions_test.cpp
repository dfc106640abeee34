// The doctor's report names the protocol revisions that `stdio` serves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "doctor/doctor.h"

namespace {

// With no checks passed in, the text report is just the revisions line and the summary, so it can
// be compared whole. The JSON form must list the same revisions in the same order.
TEST(RevisionsTest, TheReportNamesTheRevisionsServed) {
  const std::string text = doctor::formatResults({}, {});
  EXPECT_EQ(text,
            "MCP revisions served: 2026-07-28 (per request), 2025-03-26 and 2024-11-05 (after "
            "initialize)\n0 passed, 0 warnings, 0 failed\n");
  const nlohmann::json doc = nlohmann::json::parse(doctor::formatResults({}, {true}));
  EXPECT_EQ(doc.at("protocolVersions"),
            nlohmann::json::parse(R"(["2026-07-28","2025-03-26","2024-11-05"])"));
}

}  // namespace

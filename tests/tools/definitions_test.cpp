/*
 * Pins the definitions of the four tools, word for word, as a peer would receive them. The
 * definition tests build the expected JSON by hand from the constants in expected_texts.h and
 * compare it with the tool's own JSON after a round trip through text, so an added, missing or
 * reworded member fails. Because that comparison ignores member order, a separate test checks the
 * order of the parameters. The tools are built with a fake client, and their handlers are not
 * called here.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "tools/expected_texts.h"
#include "tools/fake_client.h"
#include "tools/tools.h"

namespace tools {
namespace {

using mcp::Json;

// Filters that accept several values are still typed as a plain string, since the values travel as
// one comma-separated text.
Json stringProperty(const char* description) {
  return Json{{"type", "string"}, {"description", description}};
}

// The two enum values are also named in the wording of kSharedOrderDirection, so both must change
// together. Data sources take no ordering and do not use this.
Json orderDirectionProperty() {
  return Json{{"type", "string"},
              {"description", expected::kSharedOrderDirection},
              {"enum", {"ASC", "DESC"}}};
}

// Adds to the caller's object in place. The bounds stand both in the schema and in the wording, so
// a new maximum has to change here, in kSharedLimit and in the tools. Only "limit" declares a
// maximum and a default.
void addPagination(Json& properties) {
  properties["page"] =
      Json{{"type", "number"}, {"description", expected::kSharedPage}, {"minimum", 1}};
  properties["limit"] = Json{{"type", "number"},
                             {"description", expected::kSharedLimit},
                             {"minimum", 1},
                             {"maximum", 10},
                             {"default", 10}};
}

// The top level has exactly these four members and the input schema exactly two, so a tool that
// began to send a "required" list would no longer compare equal.
Json definition(const char* name, const char* description, Json annotations, Json properties) {
  return Json{{"name", name},
              {"description", description},
              {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}}},
              {"annotations", std::move(annotations)}};
}

// The definition as the peer receives it, compared as JSON values (member order aside).
Json received(const mcp::ServerTool& tool) { return Json::parse(tool.tool.toJson().dump()); }

class DefinitionTest : public ::testing::Test {
 protected:
  FakeClient client;
  // The first argument is a file descriptor, so 2 sends the log lines to standard error.
  base::Logger logger{2, base::Level::kInfo};
};

TEST_F(DefinitionTest, Events) {
  Json properties = Json::object();
  properties["secret_types"] = stringProperty(expected::kEventsSecretTypes);
  properties["data_source_types"] = stringProperty(expected::kSharedDataSourceTypes);
  properties["source_names"] = stringProperty(expected::kEventsSourceNames);
  properties["visibilities"] = stringProperty(expected::kSharedVisibilities);
  properties["severities"] = stringProperty(expected::kEventsSeverities);
  properties["secret_activeness"] = stringProperty(expected::kEventsSecretActiveness);
  properties["states"] = stringProperty(expected::kEventsStates);
  properties["risk_categories"] = stringProperty(expected::kEventsRiskCategories);
  properties["tip_of_default_branch"] =
      Json{{"type", "boolean"}, {"description", expected::kEventsTipOfDefaultBranch}};
  properties["is_managed_secret"] =
      Json{{"type", "boolean"}, {"description", expected::kEventsIsManagedSecret}};
  properties["order_by"] = stringProperty(expected::kEventsOrderBy);
  properties["group_by"] = stringProperty(expected::kEventsGroupBy);
  properties["order_direction"] = orderDirectionProperty();
  addPagination(properties);
  EXPECT_EQ(received(QueryEvents(client, logger)),
            definition("query_ostrel_pellux_events", expected::kEventsDescription,
                       {{"title", expected::kEventsTitle}, {"readOnlyHint", true}}, properties));
}

TEST_F(DefinitionTest, Resources) {
  Json properties = Json::object();
  properties["data_source_types"] = stringProperty(expected::kSharedDataSourceTypes);
  properties["detector_types"] = stringProperty(expected::kSharedDetectorTypes);
  properties["visibilities"] = stringProperty(expected::kSharedVisibilities);
  properties["order_by"] = stringProperty(expected::kResourcesOrderBy);
  properties["group_by"] = stringProperty(expected::kResourcesGroupBy);
  properties["order_direction"] = orderDirectionProperty();
  addPagination(properties);
  EXPECT_EQ(received(QueryResources(client, logger)),
            definition("query_ostrel_pellux_resources", expected::kResourcesDescription,
                       {{"title", expected::kResourcesTitle}, {"readOnlyHint", true}}, properties));
}

// Leaving the hint out differs from sending false: the other three tools expect no such member at
// all.
TEST_F(DefinitionTest, DataSourcesAloneSendTheOpenWorldHint) {
  Json properties = Json::object();
  properties["data_source_types"] = stringProperty(expected::kSharedDataSourceTypes);
  properties["detector_types"] = stringProperty(expected::kSharedDetectorTypes);
  properties["group_by"] = stringProperty(expected::kDataSourcesGroupBy);
  addPagination(properties);
  EXPECT_EQ(
      received(QueryDataSources(client, logger)),
      definition(
          "query_ostrel_pellux_data_sources", expected::kDataSourcesDescription,
          {{"title", expected::kDataSourcesTitle}, {"readOnlyHint", true}, {"openWorldHint", true}},
          properties));
}

TEST_F(DefinitionTest, SecretTypesHasAnEmptySchema) {
  const mcp::ServerTool tool = ListSecretTypes(client, logger);
  EXPECT_EQ(
      received(tool),
      definition("list_ostrel_pellux_secret_types", expected::kSecretTypesDescription,
                 {{"title", expected::kSecretTypesTitle}, {"readOnlyHint", true}}, Json::object()));
  // An empty properties object is still written, and no "required" list.
  EXPECT_EQ(tool.tool.toJson()["inputSchema"].dump(), R"({"type":"object","properties":{}})");
}

// Complements the definition tests, which would still pass if two parameters swapped places. The
// tool without parameters has no order to check and is left out.
TEST_F(DefinitionTest, PropertiesInTheOrderTheyAreOffered) {
  const struct {
    mcp::ServerTool tool;
    std::vector<std::string> names;
  } cases[] = {
      {QueryEvents(client, logger),
       {"secret_types", "data_source_types", "source_names", "visibilities", "severities",
        "secret_activeness", "states", "risk_categories", "tip_of_default_branch",
        "is_managed_secret", "order_by", "group_by", "order_direction", "page", "limit"}},
      {QueryResources(client, logger),
       {"data_source_types", "detector_types", "visibilities", "order_by", "group_by",
        "order_direction", "page", "limit"}},
      {QueryDataSources(client, logger),
       {"data_source_types", "detector_types", "group_by", "page", "limit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool.tool.name);
    std::vector<std::string> names;
    // Reads the tool's own property object rather than its serialized form, and collects the keys
    // in iteration order without sorting them.
    for (const auto& item : c.tool.tool.properties.items()) names.push_back(item.key());
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
}  // namespace tools

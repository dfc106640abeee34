// A PelluxClient that records every call and answers with canned values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/pellux_client.h"

namespace tools {

struct RecordedCall {
  std::string operation;
  const base::Context* ctx = nullptr;
  // The list arguments in their positions.
  std::vector<std::vector<std::string>> lists;
  // The two optional booleans of the event operations.
  std::vector<std::optional<bool>> flags;
  // The text arguments in their positions (group-by, or order-by and order direction).
  std::vector<std::string> texts;
  std::optional<models::PaginationParams> pagination;
};

class FakeClient final : public models::PelluxClient {
 public:
  std::vector<RecordedCall> calls;

  base::Result<std::optional<std::string>> aggregateAnswer = std::optional<std::string>();
  base::Result<std::optional<std::vector<models::Event>>> eventsAnswer =
      std::optional<std::vector<models::Event>>();
  base::Result<std::optional<std::vector<models::Resource>>> resourcesAnswer =
      std::optional<std::vector<models::Resource>>();
  base::Result<std::optional<std::vector<models::DataSource>>> dataSourcesAnswer =
      std::optional<std::vector<models::DataSource>>();
  base::Result<std::vector<std::string>> secretTypesAnswer = std::vector<std::string>();

  base::Result<std::optional<std::string>> AggregateDataSources(
      const base::Context& ctx, const Strings& dataSourceTypes, const Strings& detectorTypes,
      const std::string& groupBy, models::PaginationParams pagination) override {
    calls.push_back({"AggregateDataSources",
                     &ctx,
                     {dataSourceTypes, detectorTypes},
                     {},
                     {groupBy},
                     pagination});
    return aggregateAnswer;
  }

  base::Result<std::optional<std::string>> AggregateEvents(
      const base::Context& ctx, const Strings& secretTypes, const Strings& dataSourceTypes,
      const Strings& sourceNames, const Strings& visibilities, const Strings& severities,
      const Strings& secretActiveness, const Strings& states, const Strings& riskCategories,
      std::optional<bool> tipOfDefaultBranch, std::optional<bool> isManagedSecret,
      const std::string& groupBy, models::PaginationParams pagination) override {
    calls.push_back({"AggregateEvents",
                     &ctx,
                     {secretTypes, dataSourceTypes, sourceNames, visibilities, severities,
                      secretActiveness, states, riskCategories},
                     {tipOfDefaultBranch, isManagedSecret},
                     {groupBy},
                     pagination});
    return aggregateAnswer;
  }

  base::Result<std::optional<std::string>> AggregateResources(
      const base::Context& ctx, const Strings& dataSourceTypes, const Strings& detectorTypes,
      const Strings& visibilities, const std::string& groupBy,
      models::PaginationParams pagination) override {
    calls.push_back({"AggregateResources",
                     &ctx,
                     {dataSourceTypes, detectorTypes, visibilities},
                     {},
                     {groupBy},
                     pagination});
    return aggregateAnswer;
  }

  base::Result<std::vector<std::string>> FetchSecretTypes(const base::Context& ctx) override {
    calls.push_back({"FetchSecretTypes", &ctx, {}, {}, {}, std::nullopt});
    return secretTypesAnswer;
  }

  base::Result<std::optional<std::vector<models::DataSource>>> SearchDataSources(
      const base::Context& ctx, const Strings& dataSourceTypes, const Strings& detectorTypes,
      models::PaginationParams pagination) override {
    calls.push_back(
        {"SearchDataSources", &ctx, {dataSourceTypes, detectorTypes}, {}, {}, pagination});
    return dataSourcesAnswer;
  }

  base::Result<std::optional<std::vector<models::Event>>> SearchEvents(
      const base::Context& ctx, const Strings& secretTypes, const Strings& dataSourceTypes,
      const Strings& sourceNames, const Strings& visibilities, const Strings& severities,
      const Strings& secretActiveness, const Strings& states, const Strings& riskCategories,
      std::optional<bool> tipOfDefaultBranch, std::optional<bool> isManagedSecret,
      const std::string& orderBy, const std::string& orderDirection,
      models::PaginationParams pagination) override {
    calls.push_back({"SearchEvents",
                     &ctx,
                     {secretTypes, dataSourceTypes, sourceNames, visibilities, severities,
                      secretActiveness, states, riskCategories},
                     {tipOfDefaultBranch, isManagedSecret},
                     {orderBy, orderDirection},
                     pagination});
    return eventsAnswer;
  }

  base::Result<std::optional<std::vector<models::Resource>>> SearchResources(
      const base::Context& ctx, const Strings& dataSourceTypes, const Strings& detectorTypes,
      const Strings& visibilities, const std::string& orderBy, const std::string& orderDirection,
      models::PaginationParams pagination) override {
    calls.push_back({"SearchResources",
                     &ctx,
                     {dataSourceTypes, detectorTypes, visibilities},
                     {},
                     {orderBy, orderDirection},
                     pagination});
    return resourcesAnswer;
  }
};

}  // namespace tools

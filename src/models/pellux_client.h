// The service client as the tools see it: seven operations, one request each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/records.h"

namespace models {

// Every operation takes the call's context first (its cancellation and deadline bind the
// request) and, except FetchSecretTypes, the pagination last. An empty list sends no condition;
// an absent optional boolean sends none either.
//
// Lists come back absent (std::nullopt, written null) when the service's answer carried no
// array, and empty when it carried an empty one. An aggregation's raw JSON text is absent after
// status 204 or an empty body; an answer of JSON null gives the text "null".
class PelluxClient {
 public:
  using Strings = std::vector<std::string>;

  virtual ~PelluxClient() = default;

  virtual base::Result<std::optional<std::string>> AggregateDataSources(
      const base::Context& ctx, const Strings& dataSourceTypes, const Strings& detectorTypes,
      const std::string& groupBy, PaginationParams pagination) = 0;

  virtual base::Result<std::optional<std::string>> AggregateEvents(
      const base::Context& ctx, const Strings& secretTypes, const Strings& dataSourceTypes,
      const Strings& sourceNames, const Strings& visibilities, const Strings& severities,
      const Strings& secretActiveness, const Strings& states, const Strings& riskCategories,
      std::optional<bool> tipOfDefaultBranch, std::optional<bool> isManagedSecret,
      const std::string& groupBy, PaginationParams pagination) = 0;

  virtual base::Result<std::optional<std::string>> AggregateResources(
      const base::Context& ctx, const Strings& dataSourceTypes, const Strings& detectorTypes,
      const Strings& visibilities, const std::string& groupBy, PaginationParams pagination) = 0;

  // Never absent: no secret types gives an empty list.
  virtual base::Result<std::vector<std::string>> FetchSecretTypes(const base::Context& ctx) = 0;

  virtual base::Result<std::optional<std::vector<DataSource>>> SearchDataSources(
      const base::Context& ctx, const Strings& dataSourceTypes, const Strings& detectorTypes,
      PaginationParams pagination) = 0;

  virtual base::Result<std::optional<std::vector<Event>>> SearchEvents(
      const base::Context& ctx, const Strings& secretTypes, const Strings& dataSourceTypes,
      const Strings& sourceNames, const Strings& visibilities, const Strings& severities,
      const Strings& secretActiveness, const Strings& states, const Strings& riskCategories,
      std::optional<bool> tipOfDefaultBranch, std::optional<bool> isManagedSecret,
      const std::string& orderBy, const std::string& orderDirection,
      PaginationParams pagination) = 0;

  virtual base::Result<std::optional<std::vector<Resource>>> SearchResources(
      const base::Context& ctx, const Strings& dataSourceTypes, const Strings& detectorTypes,
      const Strings& visibilities, const std::string& orderBy, const std::string& orderDirection,
      PaginationParams pagination) = 0;
};

}  // namespace models

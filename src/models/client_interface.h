// The service client as the tools see it: seven operations, one request each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/records.h"

namespace models {

using Strings = std::vector<std::string>;

// An empty list sends no condition; an absent optional boolean sends none either. The search
// reads orderBy and orderDirection, the aggregation reads groupBy; both read the filters and the
// pagination.
struct EventQuery {
  Strings secretTypes{};
  Strings dataSourceTypes{};
  Strings sourceNames{};
  Strings visibilities{};
  Strings severities{};
  Strings secretActiveness{};
  Strings states{};  // empty: every event but the deleted ones
  Strings riskCategories{};
  std::optional<bool> tipOfDefaultBranch{};
  std::optional<bool> isManagedSecret{};
  std::string orderBy{};
  std::string orderDirection{};
  std::string groupBy{};
  PaginationParams pagination{};
};

struct ResourceQuery {
  Strings dataSourceTypes{};
  Strings detectorTypes{};
  Strings visibilities{};
  std::string orderBy{};
  std::string orderDirection{};
  std::string groupBy{};
  PaginationParams pagination{};
};

// Data sources have no order of their own.
struct DataSourceQuery {
  Strings dataSourceTypes{};
  Strings detectorTypes{};
  std::string groupBy{};
  PaginationParams pagination{};
};

// Every operation takes the call's context first: its cancellation and deadline bind the request.
//
// Lists come back absent (std::nullopt, written null) when the service's answer carried no
// array, and empty when it carried an empty one. An aggregation's raw JSON text is absent after
// status 204 or an empty body; an answer of JSON null gives the text "null".
class PelluxClient {
 public:
  virtual ~PelluxClient() = default;

  virtual base::Result<std::optional<std::string>> AggregateDataSources(
      const base::Context& ctx, const DataSourceQuery& query) = 0;
  virtual base::Result<std::optional<std::string>> AggregateEvents(const base::Context& ctx,
                                                                   const EventQuery& query) = 0;
  virtual base::Result<std::optional<std::string>> AggregateResources(
      const base::Context& ctx, const ResourceQuery& query) = 0;
  // Never absent: no secret types gives an empty list.
  virtual base::Result<std::vector<std::string>> FetchSecretTypes(const base::Context& ctx) = 0;
  virtual base::Result<std::optional<std::vector<DataSource>>> SearchDataSources(
      const base::Context& ctx, const DataSourceQuery& query) = 0;
  virtual base::Result<std::optional<std::vector<Event>>> SearchEvents(const base::Context& ctx,
                                                                       const EventQuery& query) = 0;
  virtual base::Result<std::optional<std::vector<Resource>>> SearchResources(
      const base::Context& ctx, const ResourceQuery& query) = 0;
};

}  // namespace models

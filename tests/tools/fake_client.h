// A PelluxClient that records every call and answers with canned values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/client_interface.h"

namespace tools {

// One entry per client call. FakeClient fills it by position in braces, so the field order here
// must match the braces in each push_back below; adding a field in the middle would change what
// those initializers mean.
struct RecordedCall {
  std::string operation;
  // The address of the context that the tool passed on, not a copy. Tests compare it with &ctx to
  // see that the same object arrived; it must not be read after that context is gone.
  const base::Context* ctx = nullptr;
  // The query's lists in the order the tool reads their arguments.
  std::vector<std::vector<std::string>> lists;
  // The two optional booleans of the event operations.
  std::vector<std::optional<bool>> flags;
  // The texts that the operation reads (group-by, or order-by and order direction).
  std::vector<std::string> texts;
  // Set to std::nullopt by FetchSecretTypes, which has no query to take it from.
  std::optional<models::PaginationParams> pagination;
};

class FakeClient final : public models::PelluxClient {
 public:
  // Grows by one entry per call, in call order, and is never emptied here, so a test that loops
  // over cases has to clear it before it indexes calls[0].
  std::vector<RecordedCall> calls;

  // Shared by the three Aggregate methods. An answer has three forms: a failure, a success without
  // a value (the default) and a success with the raw text.
  base::Result<std::optional<std::string>> aggregateAnswer = std::optional<std::string>();
  base::Result<std::optional<std::vector<models::Event>>> eventsAnswer =
      std::optional<std::vector<models::Event>>();
  base::Result<std::optional<std::vector<models::Resource>>> resourcesAnswer =
      std::optional<std::vector<models::Resource>>();
  base::Result<std::optional<std::vector<models::DataSource>>> dataSourcesAnswer =
      std::optional<std::vector<models::DataSource>>();
  // No optional here, so the default success is an empty list and there is no null form as in the
  // other answers.
  base::Result<std::vector<std::string>> secretTypesAnswer = std::vector<std::string>();

  base::Result<std::optional<std::string>> AggregateDataSources(
      const base::Context& ctx, const models::DataSourceQuery& q) override {
    calls.push_back({"AggregateDataSources",
                     &ctx,
                     {q.dataSourceTypes, q.detectorTypes},
                     {},
                     {q.groupBy},
                     q.pagination});
    return aggregateAnswer;
  }

  base::Result<std::optional<std::string>> AggregateEvents(const base::Context& ctx,
                                                           const models::EventQuery& q) override {
    calls.push_back(
        {"AggregateEvents", &ctx, eventLists(q), eventFlags(q), {q.groupBy}, q.pagination});
    return aggregateAnswer;
  }

  base::Result<std::optional<std::string>> AggregateResources(
      const base::Context& ctx, const models::ResourceQuery& q) override {
    calls.push_back({"AggregateResources",
                     &ctx,
                     {q.dataSourceTypes, q.detectorTypes, q.visibilities},
                     {},
                     {q.groupBy},
                     q.pagination});
    return aggregateAnswer;
  }

  base::Result<std::vector<std::string>> FetchSecretTypes(const base::Context& ctx) override {
    calls.push_back({"FetchSecretTypes", &ctx, {}, {}, {}, std::nullopt});
    return secretTypesAnswer;
  }

  base::Result<std::optional<std::vector<models::DataSource>>> SearchDataSources(
      const base::Context& ctx, const models::DataSourceQuery& q) override {
    calls.push_back(
        {"SearchDataSources", &ctx, {q.dataSourceTypes, q.detectorTypes}, {}, {}, q.pagination});
    return dataSourcesAnswer;
  }

  base::Result<std::optional<std::vector<models::Event>>> SearchEvents(
      const base::Context& ctx, const models::EventQuery& q) override {
    calls.push_back({"SearchEvents",
                     &ctx,
                     eventLists(q),
                     eventFlags(q),
                     {q.orderBy, q.orderDirection},
                     q.pagination});
    return eventsAnswer;
  }

  base::Result<std::optional<std::vector<models::Resource>>> SearchResources(
      const base::Context& ctx, const models::ResourceQuery& q) override {
    calls.push_back({"SearchResources",
                     &ctx,
                     {q.dataSourceTypes, q.detectorTypes, q.visibilities},
                     {},
                     {q.orderBy, q.orderDirection},
                     q.pagination});
    return resourcesAnswer;
  }

 private:
  // The position in this list is the contract with the tests: secretTypes is index 0 and
  // riskCategories index 7. Search and aggregate share it, so one expected value serves both.
  static std::vector<std::vector<std::string>> eventLists(const models::EventQuery& q) {
    return {q.secretTypes, q.dataSourceTypes,  q.sourceNames, q.visibilities,
            q.severities,  q.secretActiveness, q.states,      q.riskCategories};
  }
  // Index 0 is tipOfDefaultBranch, index 1 isManagedSecret. Both stay optional, so a flag that was
  // not given differs from false.
  static std::vector<std::optional<bool>> eventFlags(const models::EventQuery& q) {
    return {q.tipOfDefaultBranch, q.isManagedSecret};
  }
};

}  // namespace tools

// The service's records, the search body, and their JSON forms.
//
// Each record has one table of its fields (member, JSON key, when it is written): the table drives
// the writer, the reader and the letter-case matching of keys, so a field is added in one place.
// Writing is compact, members in table order, strings in the embeddable form of base::JsonEscapes.
// Reading is the JSON library's, with the service's lenient key matching but strict types: a
// member of the wrong kind fails the whole answer rather than being dropped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace models {

struct DataSource {
  std::string Name;
  std::string Type;
  std::string ConnectionURL;
  std::string DetectorType;
  bool IsMonitored = false;
  bool CompletedSetup = false;
  std::string Created;      // as sent, unparsed
  std::string LastUpdated;  // as sent, unparsed

  bool operator==(const DataSource&) const = default;
};

struct Resource {
  std::string Uri;
  std::string Name;
  std::string DataSourceType;
  std::string DataSourceName;
  std::string ConnectionUrl;
  bool IsMonitored = false;
  std::string DetectorType;
  std::string Visibility;
  std::int64_t LowCount = 0;
  std::int64_t MediumCount = 0;
  std::int64_t HighCount = 0;
  std::int64_t CriticalCount = 0;

  bool operator==(const Resource&) const = default;
};

struct Event {
  std::string EventId;
  std::string EventType;
  std::string State;
  std::string RiskCategory;
  std::string DeveloperName;
  std::string Url;
  std::string DataSourceType;
  std::string RepoType;
  std::string SourceName;
  std::string RepoFilePath;
  std::string CommitId;
  std::optional<base::Time> CommitTime;  // RFC 3339, written with the offset it was read with
  std::string TimeGenerated;             // as sent, unparsed
  std::string SecretHash;
  std::string Severity;
  bool TipOfDefaultBranch = false;
  std::string SecretActiveness;
  std::string Description;
  bool IsManagedSecret = false;
  std::string Context;
  std::string ContextUrl;

  bool operator==(const Event&) const = default;
};

// One group of the secret type answer (an aggregation by description); only ever read.
struct SecretTypeGroup {
  std::string Description;
  std::int64_t Count = 0;
};

// When a member is written: always, or only when its field is set (not empty, false, zero or
// unset).
enum class Written { kAlways, kWhenSet };

// One field of a record: the member it fills (which also gives its kind), its JSON key, and when
// it is written.
template <typename Record>
struct Field {
  using Member = std::variant<std::string Record::*, bool Record::*, std::int64_t Record::*,
                              std::optional<base::Time> Record::*>;
  std::string_view key;
  Member member;
  Written written = Written::kAlways;
};

// The table of a record, in the order of its JSON form; `kName` names it in failure texts.
template <typename Record>
struct Schema;

template <>
struct Schema<DataSource> {
  static constexpr std::string_view kName = "DataSource";
  static constexpr std::array<Field<DataSource>, 8> kFields = {{
      {"name", &DataSource::Name},
      {"type", &DataSource::Type},
      {"connection_url", &DataSource::ConnectionURL},
      {"detector_type", &DataSource::DetectorType},
      {"is_monitored", &DataSource::IsMonitored},
      {"completed_setup", &DataSource::CompletedSetup},
      {"created", &DataSource::Created},
      {"last_updated", &DataSource::LastUpdated},
  }};
};

template <>
struct Schema<Resource> {
  static constexpr std::string_view kName = "Resource";
  static constexpr std::array<Field<Resource>, 12> kFields = {{
      {"uri", &Resource::Uri},
      {"name", &Resource::Name},
      {"data_source_type", &Resource::DataSourceType},
      {"data_source_name", &Resource::DataSourceName},
      {"connection_url", &Resource::ConnectionUrl},
      {"is_monitored", &Resource::IsMonitored},
      {"detector_type", &Resource::DetectorType},
      {"visibility", &Resource::Visibility},
      {"low_count", &Resource::LowCount},
      {"medium_count", &Resource::MediumCount},
      {"high_count", &Resource::HighCount},
      {"critical_count", &Resource::CriticalCount},
  }};
};

template <>
struct Schema<Event> {
  static constexpr std::string_view kName = "Event";
  static constexpr Written kSet = Written::kWhenSet;
  static constexpr std::array<Field<Event>, 21> kFields = {{
      {"alert_id", &Event::EventId, kSet},
      {"alert_type", &Event::EventType, kSet},
      {"state", &Event::State, kSet},
      {"risk_category", &Event::RiskCategory, kSet},
      {"developer_name", &Event::DeveloperName, kSet},
      {"url", &Event::Url, kSet},
      {"data_source_type", &Event::DataSourceType, kSet},
      {"repo_type", &Event::RepoType, kSet},
      {"source_name", &Event::SourceName, kSet},
      {"repo_file_path", &Event::RepoFilePath, kSet},
      {"commit_id", &Event::CommitId, kSet},
      {"commit_time", &Event::CommitTime, kSet},
      {"time_generated", &Event::TimeGenerated, kSet},
      {"secret_hash", &Event::SecretHash, kSet},
      {"severity", &Event::Severity, kSet},
      {"tip_of_default_branch", &Event::TipOfDefaultBranch, kSet},
      {"secret_activeness", &Event::SecretActiveness, kSet},
      {"description", &Event::Description, kSet},
      {"is_managed_secret", &Event::IsManagedSecret, Written::kAlways},
      {"context", &Event::Context, kSet},
      {"context_url", &Event::ContextUrl, kSet},
  }};
};

template <>
struct Schema<SecretTypeGroup> {
  static constexpr std::string_view kName = "group";
  static constexpr std::array<Field<SecretTypeGroup>, 2> kFields = {{
      {"description", &SecretTypeGroup::Description},
      {"count", &SecretTypeGroup::Count},
  }};
};

using FilterValue = std::variant<std::string, bool>;

// One condition of a search; only ever sent.
struct Filter {
  std::string ID;
  std::vector<FilterValue> Value;
  std::optional<std::string> Op;          // written only when set
  std::optional<std::string> ExactMatch;  // written always; "true" when unset

  bool operator==(const Filter&) const = default;
};

struct PaginationParams {
  std::int64_t Page = 0;
  std::int64_t Limit = 0;

  bool operator==(const PaginationParams&) const = default;
};

// The body of every search and aggregation request. Page and limit stand directly in the body.
struct SearchParams {
  std::vector<Filter> Filters;
  std::string DistinctCols, GroupBy, OrderBy, OrderDirection;
  PaginationParams Pagination;

  bool operator==(const SearchParams&) const = default;
};

// ---- Writers. None of them fails: invalid UTF-8 inside a string is written as U+FFFD.

// {"id":..,"value":[..],"op"?:..,"exact_match":..}; leaves the filter itself unchanged.
std::string toJson(const Filter& filter);
// {"filters":[..],"distinctCols"?,"groupBy"?,"orderBy"?,"orderDirection"?,"page":N,"limit":N}
std::string toJson(const SearchParams& params);
std::string toJson(const DataSource& dataSource);
std::string toJson(const Resource& resource);
std::string toJson(const Event& event);

// Lists: an absent list is written null, an empty one [].
std::string toJson(const std::optional<std::vector<DataSource>>& list);
std::string toJson(const std::optional<std::vector<Resource>>& list);
std::string toJson(const std::optional<std::vector<Event>>& list);
std::string toJson(const std::optional<std::vector<std::string>>& list);
std::string toJson(const std::vector<std::string>& list);

// ---- Readers of the service's answers, from their text (valid UTF-8: the caller repairs it).
//
// Key rule: a member whose key equals the field's key exactly wins; otherwise one whose key
// differs only in letter case (Unicode simple folding, so "ſ" matches "s" and "K" matches "k"),
// the first of those in byte order. Of repeated members the last counts. Unknown members are
// ignored. A missing member or JSON null leaves the zero value; so does a whole record given as
// null. Anything of the wrong kind fails, naming the record and key. A text the JSON library
// refuses fails with the library's message. `out` is only assigned on success.

// An answer that is the list itself: JSON null leaves `out` absent; an array fills it (an empty
// array gives an empty list); anything else fails.
base::Status readList(std::string_view text, std::optional<std::vector<DataSource>>& out);
base::Status readList(std::string_view text, std::optional<std::vector<Resource>>& out);
base::Status readList(std::string_view text, std::optional<std::vector<Event>>& out);

// The answer of an event search: the list of events under "alerts". A JSON null answer, or one
// without that member, holds no list.
base::Status readEventSearchAnswer(std::string_view text, std::optional<std::vector<Event>>& out);

// The answer of the secret type aggregation: the descriptions of the groups under "alerts", in
// their order. No answer, no member or null give an empty list.
base::Status readSecretTypesAnswer(std::string_view text, std::vector<std::string>& out);

// The word for a JSON value's kind in failure texts: "string", "number", "bool", "array",
// "object" or "null".
std::string_view jsonKindWord(const nlohmann::json& value);

}  // namespace models

// The service's records, the search body, and their JSON forms.
//
// Writing is ours (json_text.h): compact, members in declaration order, and "<", ">", "&",
// U+2028 and U+2029 escaped inside strings, so the text can be embedded anywhere safely.
// Reading works on parsed nlohmann::json values with the service's lenient key matching but
// strict types: a member of the wrong kind fails the whole answer rather than being dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace models {

// Every member is always written.
struct DataSource {
  std::string Name;             // name
  std::string Type;             // type
  std::string ConnectionURL;    // connection_url
  std::string DetectorType;     // detector_type
  bool IsMonitored = false;     // is_monitored
  bool CompletedSetup = false;  // completed_setup
  std::string Created;          // created (as sent, unparsed)
  std::string LastUpdated;      // last_updated (as sent, unparsed)

  bool operator==(const DataSource&) const = default;
};

// Every member is always written.
struct Resource {
  std::string Uri;                 // uri
  std::string Name;                // name
  std::string DataSourceType;      // data_source_type
  std::string DataSourceName;      // data_source_name
  std::string ConnectionUrl;       // connection_url
  bool IsMonitored = false;        // is_monitored
  std::string DetectorType;        // detector_type
  std::string Visibility;          // visibility
  std::int64_t LowCount = 0;       // low_count
  std::int64_t MediumCount = 0;    // medium_count
  std::int64_t HighCount = 0;      // high_count
  std::int64_t CriticalCount = 0;  // critical_count

  bool operator==(const Resource&) const = default;
};

// Empty members are left out when written, except is_managed_secret.
struct Event {
  std::string EventId;                   // alert_id
  std::string EventType;                 // alert_type
  std::string State;                     // state
  std::string RiskCategory;              // risk_category
  std::string DeveloperName;             // developer_name
  std::string Url;                       // url
  std::string DataSourceType;            // data_source_type
  std::string RepoType;                  // repo_type
  std::string SourceName;                // source_name
  std::string RepoFilePath;              // repo_file_path
  std::string CommitId;                  // commit_id
  std::optional<base::Time> CommitTime;  // commit_time (RFC 3339)
  std::string TimeGenerated;             // time_generated (as sent, unparsed)
  std::string SecretHash;                // secret_hash
  std::string Severity;                  // severity
  bool TipOfDefaultBranch = false;       // tip_of_default_branch
  std::string SecretActiveness;          // secret_activeness
  std::string Description;               // description
  bool IsManagedSecret = false;          // is_managed_secret (always written)
  std::string Context;                   // context
  std::string ContextUrl;                // context_url

  bool operator==(const Event&) const = default;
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

// ---- Readers from parsed JSON.
//
// Key rule: a member whose key equals the field's key exactly wins; otherwise one whose key
// differs only in letter case (Unicode simple folding, so "ſ" matches "s" and "K" matches "k").
// Unknown members are ignored. A missing member or JSON null leaves the zero value; so does a
// whole record given as null. Anything of the wrong kind fails, naming the record and key.

base::Result<DataSource> dataSourceFromJson(const nlohmann::json& value);
base::Result<Resource> resourceFromJson(const nlohmann::json& value);
base::Result<Event> eventFromJson(const nlohmann::json& value);

// JSON null leaves `out` absent; an array fills it (an empty array gives an empty list);
// anything else fails. `out` is only assigned on success.
base::Status readList(const nlohmann::json& value, std::optional<std::vector<DataSource>>& out);
base::Status readList(const nlohmann::json& value, std::optional<std::vector<Resource>>& out);
base::Status readList(const nlohmann::json& value, std::optional<std::vector<Event>>& out);

// Whether a member key matches one of our keys (ASCII) by the letter-case folding of the key rule.
bool keyFoldEquals(std::string_view member, std::string_view ours);

// The answer of an event search: the list of events under "alerts". A JSON null answer, or one
// without that member, holds no list.
base::Status readEventSearchAnswer(const nlohmann::json& answer,
                                   std::optional<std::vector<Event>>& out);

// The same answer read straight from its text (valid UTF-8), without a JSON value in between.
// True when this reader can vouch for the outcome: it was a success, and `out` is what parsing
// the text and readEventSearchAnswer give. False when the answer needs that general road (every
// failure among others); `out` is then untouched.
bool readEventAnswerText(std::string_view text, std::optional<std::vector<Event>>& out);

// The member of `object` for `key` by the key rule above, or nullptr when there is none or
// `object` is not an object.
const nlohmann::json* findMember(const nlohmann::json& object, std::string_view key);

// Single members by the same rules; `where` names the record in failure texts ("group").
// Missing or null leaves `out` unchanged.
base::Status readStringMember(const nlohmann::json& object, std::string_view key,
                              std::string_view where, std::string& out);
base::Status readInt64Member(const nlohmann::json& object, std::string_view key,
                             std::string_view where, std::int64_t& out);
base::Status readBoolMember(const nlohmann::json& object, std::string_view key,
                            std::string_view where, bool& out);

// The word used in failure texts for a JSON value's kind: "string", "number", "bool", "array",
// "object" or "null".
std::string_view jsonKindWord(const nlohmann::json& value);

}  // namespace models

// The sandbox's search engine: reads a search body and applies its filters, ordering, grouping and
// pagination to an in-memory collection of records.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace sandbox {

// A record as the service keeps it: the members it answers with, and attributes that filters,
// ordering and grouping may use but answers do not show (both JSON objects). Members keep the
// order they were added in, so answers read like the service's own.
struct Row {
  nlohmann::ordered_json shown = nlohmann::ordered_json::object();
  nlohmann::ordered_json hidden = nlohmann::ordered_json::object();
};

struct Collection {
  std::vector<Row> rows;
  // Attribute names that filters, ordering and grouping may name; others are refused.
  std::set<std::string, std::less<>> attributes;
  // Order when a search names none.
  std::vector<std::string> defaultOrder;
  bool defaultDescending = false;
};

struct Filter {
  std::string id;
  std::vector<nlohmann::ordered_json> values;  // strings, booleans or numbers
  bool notEqual = false;                       // op "NEQ": matches when no value matches
  bool exact = true;  // exact_match "false": case-insensitive substring match
};

struct Query {
  std::vector<Filter> filters;
  std::vector<std::string> groupBy;
  std::vector<std::string> orderBy;
  std::string orderDirection;  // as sent; empty when absent
  std::int64_t page = 1;
  std::int64_t limit = 10;
};

// Reads a search body. A failure's text is what a 400 answer reports.
base::Result<Query> parseQuery(std::string_view body);

// Splits "a, b,,c" into {"a","b","c"}.
std::vector<std::string> splitFields(std::string_view text);

// The shown members of the matching records of the requested page, in order.
struct SearchResult {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  std::size_t total = 0;  // matching records before paging
};
base::Result<SearchResult> search(const Collection& collection, const Query& query);

// Groups of the matching records, one object per group holding the group fields and "count",
// largest groups first (ties by the group values, ascending), paged like a search.
base::Result<SearchResult> aggregate(const Collection& collection, const Query& query);

// Whether one attribute value satisfies one filter (exposed for tests).
bool matches(const Filter& filter, const nlohmann::ordered_json& value);

// Orders two attribute values; severities by rank rather than by name.
int compareValues(std::string_view field, const nlohmann::ordered_json& a,
                  const nlohmann::ordered_json& b);

}  // namespace sandbox

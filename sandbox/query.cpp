/*
 * Turns the text of a search body into a Query and runs it over a Collection. parseQuery() checks
 * JSON types and shapes only; attribute names and the ranges of page and limit are checked when
 * the query runs. search() and aggregate() both start from filterRows(), sort with compareValues()
 * and cut out the page last, so the total covers all matches. Bad input comes back as an error
 * result with a text, not as an exception. Nothing is kept between calls and the rows are only
 * read.
 */
#include "query.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <numeric>

#include "base/text.h"
#include "base/time.h"

namespace sandbox {
namespace {

constexpr std::int64_t kMaxLimit = 1000;

using json = nlohmann::ordered_json;

// attribute() returns a reference, so a missing attribute needs an object that outlives the call;
// search() keeps such addresses in its sort keys.
const json kNull;

// A shown member wins over a hidden one of the same name. Callers cannot tell a missing attribute
// from one that is null.
const json& attribute(const Row& row, std::string_view name) {
  auto it = row.shown.find(name);
  if (it != row.shown.end()) {
    return *it;
  }
  it = row.hidden.find(name);
  if (it != row.hidden.end()) {
    return *it;
  }
  return kNull;
}

// Strings come back without the quotes dump() would add, so that the text of a string and of a
// number or boolean can be compared directly.
std::string scalarText(const json& v) {
  if (v.is_string()) {
    return v.get<std::string>();
  }
  if (v.is_boolean()) {
    return v.get<bool>() ? "true" : "false";
  }
  return v.dump();
}

// ASCII case folding without allocating: sorting and filtering call these for every record.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Bytes compare as unsigned, so non-ASCII text sorts after ASCII whether or not char is signed. A
// prefix sorts first: "app" comes before "Apple".
int compareFold(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char x = fold(a[i]);
    char y = fold(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// An empty needle is found in every haystack, even an empty one, because the loop runs once with i
// at 0.
bool containsFold(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (sameFold(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// Severities sort by weight, so "severity DESC" puts critical findings first.
int severityRank(std::string_view s) {
  static constexpr std::array<std::string_view, 5> order = {"info", "low", "medium", "high",
                                                            "critical"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (sameFold(order[i], s)) {
      return static_cast<int>(i);
    }
  }
  // An unknown name ranks below "info".
  return -1;
}

// A cheap look before the full parse: "2006-01-02T..." shape.
bool looksLikeTime(std::string_view s) {
  // The length test comes first because it keeps the indexing in bounds; "2006-01-02T15:04:05Z"
  // has exactly 20 characters.
  return s.size() >= 20 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == 't');
}

// Values of different types sort by this rank and are not compared further. Missing attributes
// read as null, so they come first in ascending order and last in descending order.
int kindRank(const json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number()) return 2;
  if (v.is_string()) return 3;
  return 4;
}

int sign(auto diff) { return diff < 0 ? -1 : (diff > 0 ? 1 : 0); }

base::Status checkAttributes(const Collection& c, const std::vector<std::string>& names,
                             std::string_view what) {
  for (const auto& name : names) {
    if (!c.attributes.contains(name)) {
      return base::Error("unknown " + std::string(what) + " field " + base::quote(name));
    }
  }
  return base::okStatus();
}

// Names and ranges are checked before any row, so a bad query fails even on an empty collection.
// Without filters all_of() is true and every row stays. The results point into c.rows, in its
// order, so the collection must stay unchanged while they are in use.
base::Result<std::vector<const Row*>> filterRows(const Collection& c, const Query& q) {
  for (const auto& f : q.filters) {
    if (!c.attributes.contains(f.id)) {
      return base::Error("unknown filter attribute " + base::quote(f.id));
    }
  }
  if (q.page < 1) {
    return base::Error("page must be at least 1");
  }
  if (q.limit < 1 || q.limit > kMaxLimit) {
    return base::Error("limit must be between 1 and " + std::to_string(kMaxLimit));
  }
  std::vector<const Row*> out;
  for (const auto& row : c.rows) {
    bool keep = std::all_of(q.filters.begin(), q.filters.end(),
                            [&](const Filter& f) { return matches(f, attribute(row, f.id)); });
    if (keep) {
      out.push_back(&row);
    }
  }
  return out;
}

// An empty direction means the caller's fallback, which depends on whether the query named its own
// order.
base::Result<bool> descending(const Query& q, bool fallback) {
  if (q.orderDirection.empty()) {
    return fallback;
  }
  if (base::equalFold(q.orderDirection, "ASC")) {
    return false;
  }
  if (base::equalFold(q.orderDirection, "DESC")) {
    return true;
  }
  return base::Error("orderDirection must be ASC or DESC, not " + base::quote(q.orderDirection));
}

// Only items on the page go through toJson. With 25 items and a limit of 10, page 3 starts at 20
// and gives five items; page 4 gives an empty array rather than an error.
template <typename T>
json page(const std::vector<T>& items, const Query& q, auto toJson) {
  json out = json::array();
  // Both are at least 1 here; the product is bounded by kMaxLimit * page.
  auto start = static_cast<std::uint64_t>(q.page - 1) * static_cast<std::uint64_t>(q.limit);
  for (std::uint64_t i = start; i < items.size() && i < start + static_cast<std::uint64_t>(q.limit);
       ++i) {
    out.push_back(toJson(items[static_cast<std::size_t>(i)]));
  }
  return out;
}

// Absent and null both give the fallback. A number written as 10.0 is a float to the parser and is
// refused.
base::Result<std::int64_t> readInteger(const json& body, const char* key, std::int64_t fallback) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    return fallback;
  }
  if (it->is_number_integer()) {
    return it->get<std::int64_t>();
  }
  if (it->is_number_unsigned()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return base::Error(std::string(key) + " must be an integer");
}

base::Result<std::string> readString(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return base::Error(std::string(key) + " must be a string");
  }
  return it->get<std::string>();
}

base::Result<Filter> readFilter(const json& j) {
  if (!j.is_object()) {
    return base::Error("each filter must be an object");
  }
  Filter f;
  auto id = j.find("id");
  if (id == j.end() || !id->is_string() || id->get<std::string>().empty()) {
    return base::Error("each filter needs a non-empty string id");
  }
  f.id = id->get<std::string>();
  auto value = j.find("value");
  if (value == j.end() || !value->is_array()) {
    return base::Error("filter " + base::quote(f.id) + " needs a value array");
  }
  // An empty array is accepted: matches() then finds no matching value, so the filter drops every
  // record, or keeps every record with NEQ.
  for (const auto& v : *value) {
    // Null, arrays and objects are refused here, so matches() only meets scalars on the filter's
    // side.
    if (!v.is_string() && !v.is_boolean() && !v.is_number()) {
      return base::Error("filter " + base::quote(f.id) + " values must be strings or booleans");
    }
    f.values.push_back(v);
  }
  if (auto op = j.find("op"); op != j.end() && !op->is_null()) {
    if (!op->is_string()) {
      return base::Error("filter " + base::quote(f.id) + " op must be a string");
    }
    std::string text = op->get<std::string>();
    // The operator ignores case, and a missing, null or empty one means EQ.
    if (base::equalFold(text, "NEQ")) {
      f.notEqual = true;
    } else if (!text.empty() && !base::equalFold(text, "EQ")) {
      return base::Error("filter " + base::quote(f.id) + " has unsupported op " +
                         base::quote(text));
    }
  }
  // Both JSON booleans and the strings "true" and "false" are taken, the strings in lower case
  // only. When it is absent the filter stays exact.
  if (auto exact = j.find("exact_match"); exact != j.end() && !exact->is_null()) {
    if (exact->is_boolean()) {
      f.exact = exact->get<bool>();
    } else if (exact->is_string() &&
               (exact->get<std::string>() == "true" || exact->get<std::string>() == "false")) {
      f.exact = exact->get<std::string>() == "true";
    } else {
      return base::Error("filter " + base::quote(f.id) +
                         " exact_match must be \"true\" or \"false\"");
    }
  }
  return f;
}

}  // namespace

std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is <= so that a text ending in a comma still ends cleanly: for "a," the second round
  // sees an empty piece, drops it and sets start past the end. Empty text gives an empty list.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      comma = text.size();
    }
    std::string_view piece = base::trimSpace(text.substr(start, comma - start));
    if (!piece.empty()) {
      out.emplace_back(piece);
    }
    start = comma + 1;
  }
  return out;
}

base::Result<Query> parseQuery(std::string_view text) {
  json body;
  try {
    body = json::parse(text);
  } catch (const json::exception& e) {
    return base::Error(std::string("request body is not JSON: ") + e.what());
  }
  if (!body.is_object()) {
    return base::Error("request body must be a JSON object");
  }
  Query q;
  if (auto filters = body.find("filters"); filters != body.end() && !filters->is_null()) {
    if (!filters->is_array()) {
      return base::Error("filters must be an array");
    }
    for (const auto& j : *filters) {
      auto f = readFilter(j);
      if (!f) {
        return f.error();
      }
      q.filters.push_back(std::move(*f));
    }
  }
  auto groupBy = readString(body, "groupBy");
  auto orderBy = readString(body, "orderBy");
  auto direction = readString(body, "orderDirection");
  auto distinct = readString(body, "distinctCols");
  // All four are read first; the first failure in this order is the one reported.
  for (const auto* r : {&groupBy, &orderBy, &direction, &distinct}) {
    if (!*r) {
      return r->error();
    }
  }
  q.groupBy = splitFields(*groupBy);
  q.orderBy = splitFields(*orderBy);
  q.orderDirection = *direction;
  // Only the type is checked here; filterRows() refuses values out of range.
  auto pageNo = readInteger(body, "page", 1);
  if (!pageNo) {
    return pageNo.error();
  }
  auto limit = readInteger(body, "limit", 10);
  if (!limit) {
    return limit.error();
  }
  q.page = *pageNo;
  q.limit = *limit;
  return q;
}

// The values of one filter are alternatives, while filterRows() demands that all filters hold. A
// null value matches nothing, so with NEQ a record that lacks the attribute is kept.
bool matches(const Filter& filter, const json& value) {
  auto one = [&](const json& want) {
    if (value.is_null()) {
      return false;
    }
    if (want.is_string() && value.is_string()) {
      const auto& have = value.get_ref<const std::string&>();
      const auto& target = want.get_ref<const std::string&>();
      return filter.exact ? sameFold(have, target) : containsFold(have, target);
    }
    // Booleans compare by their whole text even when exact is off: the string "TRUE" matches true,
    // but "tru" does not.
    if (want.is_boolean() || value.is_boolean()) {
      return sameFold(scalarText(want), scalarText(value));
    }
    if (want.is_number() && value.is_number()) {
      return want == value;
    }
    // What is left are mixed types, such as the string "42" against the number 42, and arrays or
    // objects, which are compared as their compact JSON text.
    std::string have = scalarText(value);
    std::string target = scalarText(want);
    return filter.exact ? sameFold(have, target) : containsFold(have, target);
  };
  bool any = std::any_of(filter.values.begin(), filter.values.end(), one);
  return filter.notEqual ? !any : any;
}

// Negative, zero or positive as a sorts before, with or after b. Two nulls, like two arrays or
// objects, come out equal, which leaves their order to the stable sort.
int compareValues(std::string_view field, const json& a, const json& b) {
  if (kindRank(a) != kindRank(b)) {
    return sign(kindRank(a) - kindRank(b));
  }
  if (a.is_boolean()) {
    return sign(static_cast<int>(a.get<bool>()) - static_cast<int>(b.get<bool>()));
  }
  if (a.is_number()) {
    double x = a.get<double>();
    double y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_string()) {
    const auto& x = a.get_ref<const std::string&>();
    const auto& y = b.get_ref<const std::string&>();
    if (field == "severity") {
      int rx = severityRank(x);
      int ry = severityRank(y);
      // Equal ranks fall through to the text comparison, so two unknown names, both -1, still get
      // an order.
      if (rx != ry) {
        return sign(rx - ry);
      }
    }
    // Times with different offsets still sort by instant; the same UTC form sorts as text.
    bool sameUtcForm = x.size() == y.size() && !x.empty() && x.back() == 'Z' && y.back() == 'Z';
    // "2024-01-01T10:00:00+02:00" is 08:00 UTC and so sorts before "2024-01-01T09:00:00Z", which
    // comparing text would reverse. If either side does not parse, the text decides.
    auto tx = looksLikeTime(x) && !sameUtcForm ? base::parseRFC3339(x) : std::nullopt;
    auto ty = tx ? base::parseRFC3339(y) : std::nullopt;
    if (tx && ty) {
      if (tx->unixSeconds != ty->unixSeconds) {
        return sign(tx->unixSeconds - ty->unixSeconds);
      }
      return sign(tx->nanos - ty->nanos);
    }
    return compareFold(x, y);
  }
  return 0;
}

base::Result<SearchResult> search(const Collection& c, const Query& q) {
  auto rows = filterRows(c, q);
  if (!rows) {
    return rows.error();
  }
  if (auto s = checkAttributes(c, q.orderBy, "order"); !s) {
    return s.error();
  }
  const auto& fields = q.orderBy.empty() ? c.defaultOrder : q.orderBy;
  // The collection's default direction goes with its default order only: a query that names fields
  // but no direction sorts ascending.
  auto desc = descending(q, q.orderBy.empty() ? c.defaultDescending : false);
  if (!desc) {
    return desc.error();
  }
  // Attribute lookups once per record rather than once per comparison.
  struct Keyed {
    const Row* row;
    // Addresses of the row's own values, or of kNull, in the same order as fields.
    std::vector<const json*> keys;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows->size());
  for (const Row* row : *rows) {
    Keyed k{row, {}};
    for (const auto& f : fields) {
      k.keys.push_back(&attribute(*row, f));
    }
    keyed.push_back(std::move(k));
  }
  // For a descending sort the comparison is flipped rather than the result reversed, so ties keep
  // the collection's order either way. That fixed order also keeps repeated requests for
  // successive pages from overlapping.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      int cmp = compareValues(fields[i], *a.keys[i], *b.keys[i]);
      if (cmp != 0) {
        return *desc ? cmp > 0 : cmp < 0;
      }
    }
    return false;
  });
  SearchResult r;
  r.total = keyed.size();
  r.items = page(keyed, q, [](const Keyed& k) { return k.row->shown; });
  return r;
}

base::Result<SearchResult> aggregate(const Collection& c, const Query& q) {
  auto rows = filterRows(c, q);
  if (!rows) {
    return rows.error();
  }
  if (q.groupBy.empty()) {
    return base::Error("groupBy names no field");
  }
  if (auto s = checkAttributes(c, q.groupBy, "group"); !s) {
    return s.error();
  }
  struct Group {
    std::vector<json> key;
    std::int64_t count = 0;
  };
  std::vector<Group> groups;
  // Keyed by the compact JSON of the group values; groups keep first-seen order until sorted.
  std::map<std::string, std::size_t> index;
  for (const Row* row : *rows) {
    std::vector<json> key;
    // An array keeps the values apart and typed: the string "1" and the number 1 form different
    // groups, and so do "High" and "high".
    json text = json::array();
    for (const auto& f : q.groupBy) {
      key.push_back(attribute(*row, f));
      text.push_back(key.back());
    }
    // The index stored is the place a new group is about to take. For a known key emplace()
    // changes nothing and hands back the existing entry. Positions are stored instead of pointers
    // because groups may reallocate as it grows.
    auto [it, added] = index.emplace(text.dump(), groups.size());
    if (added) {
      groups.push_back(Group{std::move(key), 0});
    }
    groups[it->second].count++;
  }
  std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
    if (a.count != b.count) {
      return a.count > b.count;
    }
    for (std::size_t i = 0; i < q.groupBy.size(); ++i) {
      int cmp = compareValues(q.groupBy[i], a.key[i], b.key[i]);
      if (cmp != 0) {
        return cmp < 0;
      }
    }
    return false;
  });
  SearchResult r;
  r.total = groups.size();
  r.items = page(groups, q, [&](const Group& g) {
    json o = json::object();
    for (std::size_t i = 0; i < q.groupBy.size(); ++i) {
      o[q.groupBy[i]] = g.key[i];
    }
    o["count"] = g.count;
    return o;
  });
  return r;
}

}  // namespace sandbox

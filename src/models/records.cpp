#include "models/records.h"

#include <charconv>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/text.h"

namespace models {
namespace {

using nlohmann::json;

// Writes one object's members with the commas between them. Keys are our own fixed ASCII
// names, so they are written without escaping.
class ObjectWriter {
 public:
  explicit ObjectWriter(base::JsonWriter& out) : out_(out) { out_.raw('{'); }
  ~ObjectWriter() { out_.raw('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  template <std::size_t N>
  base::JsonWriter& key(const char (&name)[N]) {
    out_.name(name, first_);
    first_ = false;
    return out_;
  }
  template <std::size_t N>
  void string(const char (&name)[N], std::string_view value) {
    key(name).string(value);
  }
  template <std::size_t N>
  void stringIfSet(const char (&name)[N], std::string_view value) {
    if (!value.empty()) string(name, value);
  }
  template <std::size_t N>
  void boolean(const char (&name)[N], bool value) {
    if (value) {
      key(name).raw("true");
    } else {
      key(name).raw("false");
    }
  }
  template <std::size_t N>
  void integer(const char (&name)[N], std::int64_t value) {
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
    key(name).raw(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
  }

 private:
  base::JsonWriter& out_;
  bool first_ = true;
};

void append(base::JsonWriter& out, const Filter& f) {
  ObjectWriter w(out);
  w.string("id", f.ID);
  base::JsonWriter& v = w.key("value");
  v.raw('[');
  for (std::size_t i = 0; i < f.Value.size(); ++i) {
    if (i > 0) v.raw(',');
    if (const auto* s = std::get_if<std::string>(&f.Value[i])) {
      v.string(*s);
    } else if (std::get<bool>(f.Value[i])) {
      v.raw("true");
    } else {
      v.raw("false");
    }
  }
  v.raw(']');
  if (f.Op) w.string("op", *f.Op);
  w.string("exact_match", f.ExactMatch ? std::string_view(*f.ExactMatch) : "true");
}

void append(base::JsonWriter& out, const DataSource& d) {
  ObjectWriter w(out);
  w.string("name", d.Name);
  w.string("type", d.Type);
  w.string("connection_url", d.ConnectionURL);
  w.string("detector_type", d.DetectorType);
  w.boolean("is_monitored", d.IsMonitored);
  w.boolean("completed_setup", d.CompletedSetup);
  w.string("created", d.Created);
  w.string("last_updated", d.LastUpdated);
}

void append(base::JsonWriter& out, const Resource& r) {
  ObjectWriter w(out);
  w.string("uri", r.Uri);
  w.string("name", r.Name);
  w.string("data_source_type", r.DataSourceType);
  w.string("data_source_name", r.DataSourceName);
  w.string("connection_url", r.ConnectionUrl);
  w.boolean("is_monitored", r.IsMonitored);
  w.string("detector_type", r.DetectorType);
  w.string("visibility", r.Visibility);
  w.integer("low_count", r.LowCount);
  w.integer("medium_count", r.MediumCount);
  w.integer("high_count", r.HighCount);
  w.integer("critical_count", r.CriticalCount);
}

void append(base::JsonWriter& out, const Event& e) {
  ObjectWriter w(out);
  w.stringIfSet("alert_id", e.EventId);
  w.stringIfSet("alert_type", e.EventType);
  w.stringIfSet("state", e.State);
  w.stringIfSet("risk_category", e.RiskCategory);
  w.stringIfSet("developer_name", e.DeveloperName);
  w.stringIfSet("url", e.Url);
  w.stringIfSet("data_source_type", e.DataSourceType);
  w.stringIfSet("repo_type", e.RepoType);
  w.stringIfSet("source_name", e.SourceName);
  w.stringIfSet("repo_file_path", e.RepoFilePath);
  w.stringIfSet("commit_id", e.CommitId);
  if (e.CommitTime) w.string("commit_time", base::formatRFC3339(*e.CommitTime, true));
  w.stringIfSet("time_generated", e.TimeGenerated);
  w.stringIfSet("secret_hash", e.SecretHash);
  w.stringIfSet("severity", e.Severity);
  if (e.TipOfDefaultBranch) w.boolean("tip_of_default_branch", true);
  w.stringIfSet("secret_activeness", e.SecretActiveness);
  w.stringIfSet("description", e.Description);
  w.boolean("is_managed_secret", e.IsManagedSecret);
  w.stringIfSet("context", e.Context);
  w.stringIfSet("context_url", e.ContextUrl);
}

void append(base::JsonWriter& out, const std::string& s) { out.string(s); }

// The text `write` writes, in a string made with room for `size` bytes.
template <typename Write>
std::string written(std::size_t size, Write write) {
  std::string out;
  out.reserve(size);
  {
    base::JsonWriter w(out);
    write(w);
  }
  return out;
}

// About the written size, so that a long page is built without repeated regrowth: every text
// plus room for keys and punctuation. Escapes may still grow it a little.
std::size_t estimate(const std::string& s) { return s.size() + 3; }
std::size_t estimate(const DataSource& d) {
  return d.Name.size() + d.Type.size() + d.ConnectionURL.size() + d.DetectorType.size() +
         d.Created.size() + d.LastUpdated.size() + 160;
}
std::size_t estimate(const Resource& r) {
  return r.Uri.size() + r.Name.size() + r.DataSourceType.size() + r.DataSourceName.size() +
         r.ConnectionUrl.size() + r.DetectorType.size() + r.Visibility.size() + 300;
}
std::size_t estimate(const Event& e) {
  std::size_t n = 420;
  for (const std::string* s :
       {&e.EventId, &e.EventType, &e.State, &e.RiskCategory, &e.DeveloperName, &e.Url,
        &e.DataSourceType, &e.RepoType, &e.SourceName, &e.RepoFilePath, &e.CommitId,
        &e.TimeGenerated, &e.SecretHash, &e.Severity, &e.SecretActiveness, &e.Description,
        &e.Context, &e.ContextUrl}) {
    n += s->size();
  }
  return n;
}

template <typename T>
std::string listJson(const std::vector<T>& list) {
  std::size_t size = 2;
  for (const T& item : list) size += estimate(item) + 1;
  return written(size + size / 8, [&list](base::JsonWriter& w) {
    w.raw('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) w.raw(',');
      append(w, list[i]);
    }
    w.raw(']');
  });
}

template <typename T>
std::string optionalListJson(const std::optional<std::vector<T>>& list) {
  return list ? listJson(*list) : std::string("null");
}

// Reads the members of one record; the first failure stops the reading and is kept.
class RecordReader {
 public:
  RecordReader(const json& object, std::string_view record) : object_(object), record_(record) {}

  void string(std::string_view key, std::string& out) {
    if (const json* v = next(key)) {
      if (v->is_string()) {
        out = v->get_ref<const std::string&>();
      } else {
        mismatch(key, *v, "string");
      }
    }
  }
  void boolean(std::string_view key, bool& out) {
    if (const json* v = next(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        mismatch(key, *v, "bool");
      }
    }
  }
  void integer(std::string_view key, std::int64_t& out) {
    const json* v = next(key);
    if (v == nullptr) return;
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<std::int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else if (v->is_number()) {
      failure_ = base::Error(fmt::format("cannot unmarshal number {} into {}.{} of type int64",
                                         v->dump(), record_, key));
    } else {
      mismatch(key, *v, "int64");
    }
  }
  void time(std::string_view key, std::optional<base::Time>& out) {
    const json* v = next(key);
    if (v == nullptr) return;
    if (!v->is_string()) {
      mismatch(key, *v, "RFC 3339 time");
      return;
    }
    const std::string& text = v->get_ref<const std::string&>();
    out = base::parseRFC3339(text);
    if (!out) {
      failure_ = base::Error(fmt::format("cannot parse {} as RFC 3339 time into {}.{}",
                                         base::quote(text), record_, key));
    }
  }

  base::Status status() const {
    if (failure_) return *failure_;
    return base::okStatus();
  }

 private:
  // The member to read, or nullptr when it is missing, null, or an earlier one failed.
  const json* next(std::string_view key) const {
    if (failure_) return nullptr;
    const json* v = findMember(object_, key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void mismatch(std::string_view key, const json& v, std::string_view want) {
    failure_ = base::Error(fmt::format("cannot unmarshal {} into {}.{} of type {}", jsonKindWord(v),
                                       record_, key, want));
  }

  const json& object_;
  std::string_view record_;
  std::optional<base::Error> failure_;
};

// Null reads as the zero record; anything but an object fails.
std::optional<base::Error> notAnObject(const json& value, std::string_view record) {
  if (value.is_object() || value.is_null()) return std::nullopt;
  return base::Error(fmt::format("cannot unmarshal {} into {}", jsonKindWord(value), record));
}

template <typename T, typename ReadOne>
base::Status readListOf(const json& value, std::optional<std::vector<T>>& out, ReadOne readOne,
                        std::string_view record) {
  if (value.is_null()) return base::okStatus();
  if (!value.is_array()) {
    return base::Error(
        fmt::format("cannot unmarshal {} into list of {}", jsonKindWord(value), record));
  }
  std::vector<T> list;
  list.reserve(value.size());
  for (const json& item : value) {
    base::Result<T> one = readOne(item);
    if (!one) return one.error();
    list.push_back(std::move(*one));
  }
  out = std::move(list);
  return base::okStatus();
}

}  // namespace

// Letter-case folding as the key rule needs it: our keys are ASCII, so a member key matches
// only if each of its characters folds to the same ASCII letter. Beyond ASCII only four
// characters fold into ASCII letters (long s, Kelvin sign, dotless i, dotted capital I).
bool keyFoldEquals(std::string_view member, std::string_view ours) {
  const auto upper = [](char32_t c) -> char32_t { return c >= 'a' && c <= 'z' ? c - 32 : c; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < member.size() && j < ours.size()) {
    std::size_t size = 1;
    char32_t c = base::decodeUtf8(member, i, size);
    i += size;
    if (c == 0x17F) c = 'S';
    if (c == 0x212A) c = 'K';
    if (c == 0x130 || c == 0x131) c = 'I';
    if (upper(c) != upper(static_cast<unsigned char>(ours[j]))) return false;
    ++j;
  }
  return i == member.size() && j == ours.size();
}

std::string toJson(const Filter& filter) {
  return written(0, [&filter](base::JsonWriter& w) { append(w, filter); });
}

std::string toJson(const SearchParams& p) {
  std::size_t size =
      p.DistinctCols.size() + p.GroupBy.size() + p.OrderBy.size() + p.OrderDirection.size() + 160;
  for (const Filter& f : p.Filters) {
    size += f.ID.size() + (f.Op ? f.Op->size() : 0) + 56;
    for (const FilterValue& v : f.Value) {
      const auto* text = std::get_if<std::string>(&v);
      size += (text != nullptr ? text->size() : 0) + 8;
    }
  }
  return written(size, [&p](base::JsonWriter& out) {
    ObjectWriter w(out);
    base::JsonWriter& f = w.key("filters");
    f.raw('[');
    for (std::size_t i = 0; i < p.Filters.size(); ++i) {
      if (i > 0) f.raw(',');
      append(f, p.Filters[i]);
    }
    f.raw(']');
    w.stringIfSet("distinctCols", p.DistinctCols);
    w.stringIfSet("groupBy", p.GroupBy);
    w.stringIfSet("orderBy", p.OrderBy);
    w.stringIfSet("orderDirection", p.OrderDirection);
    w.integer("page", p.Pagination.Page);
    w.integer("limit", p.Pagination.Limit);
  });
}

std::string toJson(const DataSource& dataSource) {
  return written(estimate(dataSource),
                 [&dataSource](base::JsonWriter& w) { append(w, dataSource); });
}
std::string toJson(const Resource& resource) {
  return written(estimate(resource), [&resource](base::JsonWriter& w) { append(w, resource); });
}
std::string toJson(const Event& event) {
  return written(estimate(event), [&event](base::JsonWriter& w) { append(w, event); });
}

std::string toJson(const std::optional<std::vector<DataSource>>& list) {
  return optionalListJson(list);
}
std::string toJson(const std::optional<std::vector<Resource>>& list) {
  return optionalListJson(list);
}
std::string toJson(const std::optional<std::vector<Event>>& list) { return optionalListJson(list); }
std::string toJson(const std::optional<std::vector<std::string>>& list) {
  return optionalListJson(list);
}
std::string toJson(const std::vector<std::string>& list) { return listJson(list); }

std::string_view jsonKindWord(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

const json* findMember(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto exact = object.find(key);
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (keyFoldEquals(it.key(), key)) return &*it;
  }
  return nullptr;
}

base::Status readStringMember(const json& object, std::string_view key, std::string_view where,
                              std::string& out) {
  RecordReader r(object, where);
  r.string(key, out);
  return r.status();
}
base::Status readInt64Member(const json& object, std::string_view key, std::string_view where,
                             std::int64_t& out) {
  RecordReader r(object, where);
  r.integer(key, out);
  return r.status();
}
base::Status readBoolMember(const json& object, std::string_view key, std::string_view where,
                            bool& out) {
  RecordReader r(object, where);
  r.boolean(key, out);
  return r.status();
}

base::Result<DataSource> dataSourceFromJson(const json& value) {
  if (auto e = notAnObject(value, "DataSource")) return *e;
  DataSource d;
  RecordReader r(value, "DataSource");
  r.string("name", d.Name);
  r.string("type", d.Type);
  r.string("connection_url", d.ConnectionURL);
  r.string("detector_type", d.DetectorType);
  r.boolean("is_monitored", d.IsMonitored);
  r.boolean("completed_setup", d.CompletedSetup);
  r.string("created", d.Created);
  r.string("last_updated", d.LastUpdated);
  if (base::Status s = r.status(); !s) return s.error();
  return d;
}

base::Result<Resource> resourceFromJson(const json& value) {
  if (auto e = notAnObject(value, "Resource")) return *e;
  Resource res;
  RecordReader r(value, "Resource");
  r.string("uri", res.Uri);
  r.string("name", res.Name);
  r.string("data_source_type", res.DataSourceType);
  r.string("data_source_name", res.DataSourceName);
  r.string("connection_url", res.ConnectionUrl);
  r.boolean("is_monitored", res.IsMonitored);
  r.string("detector_type", res.DetectorType);
  r.string("visibility", res.Visibility);
  r.integer("low_count", res.LowCount);
  r.integer("medium_count", res.MediumCount);
  r.integer("high_count", res.HighCount);
  r.integer("critical_count", res.CriticalCount);
  if (base::Status s = r.status(); !s) return s.error();
  return res;
}

base::Result<Event> eventFromJson(const json& value) {
  if (auto e = notAnObject(value, "Event")) return *e;
  Event ev;
  RecordReader r(value, "Event");
  r.string("alert_id", ev.EventId);
  r.string("alert_type", ev.EventType);
  r.string("state", ev.State);
  r.string("risk_category", ev.RiskCategory);
  r.string("developer_name", ev.DeveloperName);
  r.string("url", ev.Url);
  r.string("data_source_type", ev.DataSourceType);
  r.string("repo_type", ev.RepoType);
  r.string("source_name", ev.SourceName);
  r.string("repo_file_path", ev.RepoFilePath);
  r.string("commit_id", ev.CommitId);
  r.time("commit_time", ev.CommitTime);
  r.string("time_generated", ev.TimeGenerated);
  r.string("secret_hash", ev.SecretHash);
  r.string("severity", ev.Severity);
  r.boolean("tip_of_default_branch", ev.TipOfDefaultBranch);
  r.string("secret_activeness", ev.SecretActiveness);
  r.string("description", ev.Description);
  r.boolean("is_managed_secret", ev.IsManagedSecret);
  r.string("context", ev.Context);
  r.string("context_url", ev.ContextUrl);
  if (base::Status s = r.status(); !s) return s.error();
  return ev;
}

base::Status readList(const json& value, std::optional<std::vector<DataSource>>& out) {
  return readListOf(value, out, dataSourceFromJson, "DataSource");
}
base::Status readList(const json& value, std::optional<std::vector<Resource>>& out) {
  return readListOf(value, out, resourceFromJson, "Resource");
}
base::Status readList(const json& value, std::optional<std::vector<Event>>& out) {
  return readListOf(value, out, eventFromJson, "Event");
}

base::Status readEventSearchAnswer(const json& answer, std::optional<std::vector<Event>>& out) {
  if (!answer.is_object()) {
    if (answer.is_null()) return base::okStatus();
    return base::Error(
        fmt::format("cannot read {} into the event answer object", jsonKindWord(answer)));
  }
  const json* member = findMember(answer, "alerts");
  if (member == nullptr) return base::okStatus();
  return readList(*member, out);
}

}  // namespace models

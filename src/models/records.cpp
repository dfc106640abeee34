#include "models/records.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_text.h"
#include "base/text.h"

namespace models {
namespace {

using Json = nlohmann::json;

// ---- Writing

void appendInteger(std::string& out, std::int64_t value) {
  char digits[24];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, static_cast<std::size_t>(written.ptr - digits));
}

// `"key":` after a comma unless it is the first member; our keys need no escape.
void appendKey(std::string& out, std::string_view key, bool& first) {
  const std::size_t at = out.size();
  out.resize(at + key.size() + (first ? 3 : 4));
  char* w = out.data() + at;
  if (!first) *w++ = ',';
  first = false;
  *w++ = '"';
  w = std::copy(key.begin(), key.end(), w);
  *w++ = '"';
  *w = ':';
}

template <typename Record>
void append(std::string& out, const Record& record) {
  out += '{';
  bool first = true;
  for (const Field<Record>& field : Schema<Record>::kFields) {
    const bool always = field.written == Written::kAlways;
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          using Value = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, std::string>) {
            if (!always && value.empty()) return;
            appendKey(out, field.key, first);
            base::appendJsonString(out, value);
          } else if constexpr (std::is_same_v<Value, bool>) {
            if (!always && !value) return;
            appendKey(out, field.key, first);
            out += value ? "true" : "false";
          } else if constexpr (std::is_same_v<Value, std::int64_t>) {
            if (!always && value == 0) return;
            appendKey(out, field.key, first);
            appendInteger(out, value);
          } else {
            if (!always && !value) return;
            appendKey(out, field.key, first);
            if (value) {
              base::appendJsonString(out, base::formatRFC3339(*value, true));
            } else {
              out += "null";
            }
          }
        },
        field.member);
  }
  out += '}';
}

void append(std::string& out, const std::string& text) { base::appendJsonString(out, text); }

void append(std::string& out, const Filter& f) {
  out += R"({"id":)";
  base::appendJsonString(out, f.ID);
  out += R"(,"value":[)";
  for (std::size_t i = 0; i < f.Value.size(); ++i) {
    if (i > 0) out += ',';
    if (const auto* text = std::get_if<std::string>(&f.Value[i])) {
      base::appendJsonString(out, *text);
    } else {
      out += std::get<bool>(f.Value[i]) ? "true" : "false";
    }
  }
  out += ']';
  if (f.Op) {
    out += R"(,"op":)";
    base::appendJsonString(out, *f.Op);
  }
  out += R"(,"exact_match":)";
  base::appendJsonString(out, f.ExactMatch ? std::string_view(*f.ExactMatch) : "true");
  out += '}';
}

// Room for a typical record up front spares a list most of the copies of growing.
constexpr std::size_t kRecordSizeGuess = 512;

template <typename T>
std::string listJson(const std::vector<T>& list) {
  std::string out = "[";
  out.reserve(kRecordSizeGuess * list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    append(out, list[i]);
  }
  out += ']';
  return out;
}

template <typename T>
std::string optionalListJson(const std::optional<std::vector<T>>& list) {
  return list ? listJson(*list) : std::string("null");
}

// ---- Reading

// The kinds of JSON values, as failure texts name them.
enum class Kind : std::uint8_t { kNone, kNull, kString, kBool, kNumber, kArray, kObject };

std::string_view kindWord(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    case Kind::kNone:
      break;
  }
  return "value";
}

// Letter-case folding as the key rule needs it: our keys are ASCII, so a member key matches only
// if each of its characters folds to the same ASCII letter. Beyond ASCII only four characters
// fold into ASCII letters (long s, Kelvin sign, dotless i, dotted capital I).
bool keyFoldEquals(std::string_view member, std::string_view ours) {
  if (member.size() < ours.size()) return false;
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

// Which member of an object holds the place of one of our keys, by the key rule: the exact key
// over any other, else the first in byte order of the keys that fold to it; of equal keys the
// later. Members are offered in their order: each one that takes the place over the one before is
// claimed.
class KeyMatch {
 public:
  explicit KeyMatch(std::string_view ours) : ours_(ours) {}

  std::string_view ours() const { return ours_; }
  void reset() {
    exact_ = false;
    folded_.reset();
  }
  void claimExact() { exact_ = true; }
  bool claimFolded(std::string_view key) {
    if (exact_ || (folded_ && key > *folded_) || !keyFoldEquals(key, ours_)) return false;
    folded_ = std::string(key);
    return true;
  }
  bool claim(std::string_view key) {
    if (key == ours_) {
      claimExact();
      return true;
    }
    return claimFolded(key);
  }

 private:
  std::string_view ours_;
  bool exact_ = false;
  std::optional<std::string> folded_;
};

// How a list of records stands in an answer, and the texts of its failures: each format has a
// place for the kind of value found and one for the record's name.
struct AnswerShape {
  bool wrapped;                // under "alerts" in an answer object, else the answer itself
  std::string_view notAnswer;  // a wrapped answer that is no object (nor null)
  std::string_view notList;    // a list that is no array (nor null)
  std::string_view notRecord;  // a list item that is no object (nor null)
};

constexpr AnswerShape kBareList{false, "", "cannot unmarshal {} into list of {}",
                                "cannot unmarshal {} into {}"};
constexpr AnswerShape kEventAnswer{true, "cannot read {} into the event answer object",
                                   "cannot unmarshal {} into list of {}",
                                   "cannot unmarshal {} into {}"};
constexpr AnswerShape kSecretTypeAnswer{true, "cannot read {} into the secret type answer object",
                                        "cannot read {} into the list of groups",
                                        "cannot read {} into a group"};

// Reads an answer's list of records as the JSON library's SAX interface hands over its values, so
// that no document is built. Each record's members are kept in one slot per field until the
// record ends, as a later member may still take a field's place; then they fill the record in
// table order, and the first that does not fit fails the list. A failure does not stop the
// reading: the library still has to find the text valid, or its failure counts instead.
template <typename Record>
class AnswerReader final : public base::JsonSax {
 public:
  explicit AnswerReader(const AnswerShape& shape) : shape_(shape), listMatch_("alerts") {}

  // The reading's outcome once the library has read the text (`read` false when it refused it).
  base::Status finish(bool read, std::optional<std::vector<Record>>& out) {
    if (!read) return base::Error(libraryFailure_);
    if (failure_) return *failure_;
    out = std::move(list_);
    return base::okStatus();
  }

  // The SAX interface.
  bool null() override {
    (void)scalar(Kind::kNull);
    return true;
  }
  bool boolean(bool v) override {
    if (Slot* slot = scalar(Kind::kBool)) slot->flag = v;
    return true;
  }
  bool number_integer(Json::number_integer_t v) override {
    if (Slot* slot = scalar(Kind::kNumber)) slot->number = v;
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t v) override {
    if (Slot* slot = scalar(Kind::kNumber)) slot->number = v;
    return true;
  }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) override {
    if (Slot* slot = scalar(Kind::kNumber)) slot->number = v;
    return true;
  }
  bool string(Json::string_t& v) override {
    // Copied: the library's buffer and the slot's keep their room for the next string.
    if (Slot* slot = scalar(Kind::kString)) slot->text.assign(v);
    return true;
  }
  bool binary(Json::binary_t& /*v*/) override { return true; }  // not in JSON texts
  bool start_object(std::size_t /*size*/) override {
    open(Kind::kObject);
    return true;
  }
  bool start_array(std::size_t /*size*/) override {
    open(Kind::kArray);
    return true;
  }
  bool end_object() override {
    close();
    return true;
  }
  bool end_array() override {
    close();
    return true;
  }
  bool key(Json::string_t& name) override {
    if (skipped_ > 0) return true;
    if (at_ == At::kAnswerObject) {
      listMember_ = listMatch_.claim(name);
    } else if (at_ == At::kRecord) {
      field_ = claimField(name);
    }
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const Json::exception& error) override {
    libraryFailure_ = error.what();
    return false;
  }

 private:
  static constexpr std::size_t kFieldCount = Schema<Record>::kFields.size();

  // Where the reading stands: before the answer, in the answer object, in the list, in a record,
  // or after all that matters.
  enum class At { kAnswer, kAnswerObject, kList, kRecord, kDone };

  // The value a record's member gave a field.
  struct Slot {
    explicit Slot(std::string_view key) : match(key) {}
    KeyMatch match;
    Kind kind = Kind::kNone;
    std::string text;
    bool flag = false;
    Json number;
  };

  static std::array<Slot, kFieldCount> emptySlots() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<Slot, kFieldCount>{Slot(Schema<Record>::kFields[I].key)...};
    }
    (std::make_index_sequence<kFieldCount>());
  }

  Slot* claimField(std::string_view name) {
    // The service sends the members in table order: the one after the last is tried first.
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      Slot& slot = slots_[(next_ + i) % kFieldCount];
      if (name == slot.match.ours()) {
        next_ = static_cast<std::size_t>(&slot - slots_.data()) + 1;
        slot.match.claimExact();
        return &slot;
      }
    }
    for (Slot& slot : slots_) {
      if (slot.match.claimFolded(name)) return &slot;
    }
    return nullptr;
  }

  // A scalar value: the slot of the record's field it fills, if any.
  Slot* scalar(Kind kind) {
    if (skipped_ > 0) return nullptr;
    (void)enter(kind);
    return std::exchange(filling_, nullptr);
  }

  // A container: read when it matters, else passed over.
  void open(Kind kind) {
    if (skipped_ > 0 || !enter(kind)) ++skipped_;
    filling_ = nullptr;
  }

  void close() {
    if (skipped_ > 0) {
      --skipped_;
      return;
    }
    switch (at_) {
      case At::kRecord:
        endRecord();
        at_ = At::kList;
        break;
      case At::kList:
        at_ = shape_.wrapped ? At::kAnswerObject : At::kDone;
        break;
      default:
        at_ = At::kDone;
        break;
    }
  }

  // A value where the reading stands; for a container, whether its contents are read.
  bool enter(Kind kind) {
    switch (at_) {
      case At::kAnswer:
        if (!shape_.wrapped) return beginList(kind);
        if (kind == Kind::kObject) {
          at_ = At::kAnswerObject;
          return true;
        }
        if (kind != Kind::kNull) fail(shape_.notAnswer, kind);
        at_ = At::kDone;
        return false;
      case At::kAnswerObject:
        if (!listMember_) return false;
        listMember_ = false;
        // This member takes the list's place from any read before it.
        list_.reset();
        failure_.reset();
        return beginList(kind);
      case At::kList:
        return beginRecord(kind);
      case At::kRecord:
        if (field_ == nullptr) return false;
        field_->kind = kind;  // of a container only its kind counts
        filling_ = std::exchange(field_, nullptr);
        return false;
      case At::kDone:
        break;
    }
    return false;
  }

  bool beginList(Kind kind) {
    if (!shape_.wrapped) at_ = At::kDone;
    if (kind == Kind::kArray) {
      list_.emplace();
      at_ = At::kList;
      return true;
    }
    if (kind != Kind::kNull) fail(shape_.notList, kind);
    return false;
  }

  bool beginRecord(Kind kind) {
    if (failure_) return false;  // the rest of a failed list is only read for its validity
    if (kind == Kind::kObject) {
      for (Slot& slot : slots_) {
        slot.match.reset();
        slot.kind = Kind::kNone;
      }
      next_ = 0;
      at_ = At::kRecord;
      return true;
    }
    if (kind == Kind::kNull) {
      list_->emplace_back();
    } else {
      fail(shape_.notRecord, kind);
    }
    return false;
  }

  void endRecord() {
    Record& record = list_->emplace_back();
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      const Field<Record>& field = Schema<Record>::kFields[i];
      Slot& slot = slots_[i];
      if (slot.kind == Kind::kNone || slot.kind == Kind::kNull) continue;
      const bool filled = std::visit(
          [&](auto member) { return fill(field.key, slot, record.*member); }, field.member);
      if (!filled) {
        list_->pop_back();
        return;
      }
    }
  }

  bool fill(std::string_view key, Slot& slot, std::string& out) {
    if (slot.kind != Kind::kString) return mismatch(key, slot.kind, "string");
    out = std::move(slot.text);
    return true;
  }
  bool fill(std::string_view key, Slot& slot, bool& out) {
    if (slot.kind != Kind::kBool) return mismatch(key, slot.kind, "bool");
    out = slot.flag;
    return true;
  }
  bool fill(std::string_view key, Slot& slot, std::int64_t& out) {
    if (slot.kind != Kind::kNumber) return mismatch(key, slot.kind, "int64");
    const Json& n = slot.number;
    if (n.is_number_integer() && !n.is_number_unsigned()) {
      out = n.get<std::int64_t>();
      return true;
    }
    if (n.is_number_unsigned() &&
        n.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(n.get<std::uint64_t>());
      return true;
    }
    failure_ = base::Error(fmt::format("cannot unmarshal number {} into {}.{} of type int64",
                                       n.dump(), Schema<Record>::kName, key));
    return false;
  }
  bool fill(std::string_view key, Slot& slot, std::optional<base::Time>& out) {
    if (slot.kind != Kind::kString) return mismatch(key, slot.kind, "RFC 3339 time");
    out = base::parseRFC3339(slot.text);
    if (out) return true;
    failure_ = base::Error(fmt::format("cannot parse {} as RFC 3339 time into {}.{}",
                                       base::quote(slot.text), Schema<Record>::kName, key));
    return false;
  }

  bool mismatch(std::string_view key, Kind kind, std::string_view want) {
    failure_ = base::Error(fmt::format("cannot unmarshal {} into {}.{} of type {}", kindWord(kind),
                                       Schema<Record>::kName, key, want));
    return false;
  }
  void fail(std::string_view format, Kind kind) {
    failure_ =
        base::Error(fmt::format(fmt::runtime(format), kindWord(kind), Schema<Record>::kName));
  }

  const AnswerShape& shape_;
  At at_ = At::kAnswer;
  std::size_t skipped_ = 0;  // the depth inside a value passed over
  KeyMatch listMatch_;       // of the wrapped list's member
  bool listMember_ = false;  // the value coming takes the wrapped list's place
  std::optional<std::vector<Record>> list_;
  std::optional<base::Error> failure_;
  std::string libraryFailure_;
  std::array<Slot, kFieldCount> slots_ = emptySlots();
  std::size_t next_ = 0;     // the field after the one a member named last
  Slot* field_ = nullptr;    // the slot of the member whose value comes next
  Slot* filling_ = nullptr;  // the slot the scalar just read goes into
};

template <typename Record>
base::Status readAnswer(std::string_view text, const AnswerShape& shape,
                        std::optional<std::vector<Record>>& out) {
  AnswerReader<Record> reader(shape);
  const base::JsonReading reading = base::readJson(text, {}, reader);
  // In the words of the grammar pass, as the client's other refusals of a text are.
  if (reading.strayByte != std::string_view::npos) return base::Error(base::jsonTextProblem(text));
  return reader.finish(reading.read, out);
}

}  // namespace

std::string toJson(const Filter& filter) {
  std::string out;
  append(out, filter);
  return out;
}

std::string toJson(const SearchParams& p) {
  std::string out = R"({"filters":)";
  out += listJson(p.Filters);
  const auto appendIfSet = [&out](std::string_view key, const std::string& text) {
    if (text.empty()) return;
    out += ",\"";
    out += key;
    out += "\":";
    base::appendJsonString(out, text);
  };
  appendIfSet("distinctCols", p.DistinctCols);
  appendIfSet("groupBy", p.GroupBy);
  appendIfSet("orderBy", p.OrderBy);
  appendIfSet("orderDirection", p.OrderDirection);
  out += R"(,"page":)";
  appendInteger(out, p.Pagination.Page);
  out += R"(,"limit":)";
  appendInteger(out, p.Pagination.Limit);
  out += '}';
  return out;
}

std::string toJson(const DataSource& dataSource) {
  std::string out;
  append(out, dataSource);
  return out;
}
std::string toJson(const Resource& resource) {
  std::string out;
  append(out, resource);
  return out;
}
std::string toJson(const Event& event) {
  std::string out;
  append(out, event);
  return out;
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

base::Status readList(std::string_view text, std::optional<std::vector<DataSource>>& out) {
  return readAnswer(text, kBareList, out);
}
base::Status readList(std::string_view text, std::optional<std::vector<Resource>>& out) {
  return readAnswer(text, kBareList, out);
}
base::Status readList(std::string_view text, std::optional<std::vector<Event>>& out) {
  return readAnswer(text, kBareList, out);
}

base::Status readEventSearchAnswer(std::string_view text, std::optional<std::vector<Event>>& out) {
  return readAnswer(text, kEventAnswer, out);
}

std::string_view jsonKindWord(const nlohmann::json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return kindWord(Kind::kNull);
    case Json::value_t::string:
      return kindWord(Kind::kString);
    case Json::value_t::boolean:
      return kindWord(Kind::kBool);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return kindWord(Kind::kNumber);
    case Json::value_t::array:
      return kindWord(Kind::kArray);
    case Json::value_t::object:
      return kindWord(Kind::kObject);
    default:
      return kindWord(Kind::kNone);
  }
}

base::Status readSecretTypesAnswer(std::string_view text, std::vector<std::string>& out) {
  std::optional<std::vector<SecretTypeGroup>> groups;
  if (base::Status s = readAnswer(text, kSecretTypeAnswer, groups); !s.ok()) return s;
  std::vector<std::string> names;
  if (groups) {
    names.reserve(groups->size());
    for (SecretTypeGroup& group : *groups) names.push_back(std::move(group.Description));
  }
  out = std::move(names);
  return base::okStatus();
}

}  // namespace models

// The service answer readers and the raw aggregate compaction, held against the JSON library: a
// body the library refuses must fail every record reader; a body of valid grammar (numbers of any
// size) must be read by the aggregate path and compacted to the same value; records read must
// write and read back unchanged.
#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "check.h"
#include "client/pellux_client.h"
#include "models/records.h"
#include "retryhttp/client.h"
#include "support/fakes.h"

namespace {

using Json = nlohmann::json;

struct Fixture {
  Fixture()
      : transport(std::make_shared<testsupport::FixedAnswerTransport>()),
        logger(::open("/dev/null", O_WRONLY | O_CLOEXEC), base::Level::kDebug) {
    transport->contentType = "application/json";
    auto http = std::make_unique<retryhttp::Client>();
    http->HTTPClient = transport;
    http->RetryMax = 0;
    http->Logger = std::monostate{};
    client = std::make_unique<client::PelluxClientImpl>(
        std::make_shared<testsupport::FixedTokenSource>(), std::move(http),
        client::makeBaseURL(false, "127.0.0.1:9", "p"), "fuzz", logger);
  }
  std::shared_ptr<testsupport::FixedAnswerTransport> transport;
  base::Logger logger;
  std::unique_ptr<client::PelluxClientImpl> client;
};

// What a reader may do with `body`: an empty body reads as nothing, a refused one must fail.
void checkVerdict(bool ok, bool accepted, bool empty, std::string_view reader,
                  const std::string& body) {
  if (empty) return fuzz::check(ok, "an empty answer failed", reader);
  if (!accepted) fuzz::check(!ok, "an answer the JSON library refuses was read", body);
}

// Written records read back as the same records, and write the same text again.
template <typename T>
void checkListRoundTrip(const std::optional<std::vector<T>>& list) {
  const std::string text = models::toJson(list);
  fuzz::check(fuzz::jsonAccepts(text), "records written as invalid JSON", text);
  std::optional<std::vector<T>> again;
  const base::Status read = models::readList(text, again);
  fuzz::check(read.ok(), "written records cannot be read back", text);
  fuzz::check(models::toJson(again) == text, "records change when read back", text);
}

// ---- The reference the answer readers are held to: the library's document, read by the key rule.

// A member key that folds to one of our keys (lower-case ASCII): letters of either case, and the
// four characters beyond ASCII that fold into ASCII letters.
bool foldsTo(std::string_view member, std::string_view ours) {
  std::string folded;
  for (std::size_t i = 0; i < member.size();) {
    const std::string_view rest = member.substr(i);
    if (rest.substr(0, 2) == "\xC5\xBF") {
      folded += 's', i += 2;
    } else if (rest.substr(0, 3) == "\xE2\x84\xAA") {
      folded += 'k', i += 3;
    } else if (rest.substr(0, 2) == "\xC4\xB0" || rest.substr(0, 2) == "\xC4\xB1") {
      folded += 'i', i += 2;
    } else {
      const char c = member[i++];
      folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return folded == ours;
}

// The exact key, else the first in byte order (the document's order) that folds to it.
const Json* memberByKeyRule(const Json& object, std::string_view key) {
  if (const auto exact = object.find(key); exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (foldsTo(it.key(), key)) return &*it;
  }
  return nullptr;
}

bool fillFrom(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool fillFrom(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool fillFrom(const Json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}
bool fillFrom(const Json& v, std::optional<base::Time>& out) {
  if (!v.is_string()) return false;
  out = base::parseRFC3339(v.get<std::string>());
  return out.has_value();
}

// A list as the document gives it; nothing when it does not fit.
template <typename Record>
std::optional<std::optional<std::vector<Record>>> referenceList(const Json& list) {
  if (list.is_null()) return std::optional<std::vector<Record>>();
  if (!list.is_array()) return std::nullopt;
  std::vector<Record> records;
  for (const Json& item : list) {
    if (!item.is_null() && !item.is_object()) return std::nullopt;
    Record& record = records.emplace_back();
    for (const auto& field : models::Schema<Record>::kFields) {
      const Json* v = item.is_object() ? memberByKeyRule(item, field.key) : nullptr;
      if (v == nullptr || v->is_null()) continue;
      if (!std::visit([&](auto member) { return fillFrom(*v, record.*member); }, field.member)) {
        return std::nullopt;
      }
    }
  }
  return std::optional(std::move(records));
}

// The list under "alerts" of a wrapped answer.
template <typename Record>
std::optional<std::optional<std::vector<Record>>> referenceWrapped(const Json& answer) {
  if (answer.is_null()) return std::optional<std::vector<Record>>();
  if (!answer.is_object()) return std::nullopt;
  const Json* list = memberByKeyRule(answer, "alerts");
  if (list == nullptr) return std::optional<std::vector<Record>>();
  return referenceList<Record>(*list);
}

// A reader's outcome against the reference's: the same verdict, and on success the same text.
template <typename T>
void checkAgainstReference(const base::Result<T>& got, const std::optional<T>& want,
                           const std::string& body, std::string_view reader) {
  fuzz::check(got.ok() == want.has_value(), "a reader and the document disagree on failing",
              std::string(reader) + ": " + body);
  if (got.ok()) {
    fuzz::check(models::toJson(got.value()) == models::toJson(*want),
                "a reader and the document disagree on the records",
                std::string(reader) + ": " + body);
  }
}

// Compaction must agree with the grammar on the (UTF-8 repaired) text and keep its value.
void checkCompaction(const std::string& raw) {
  const std::optional<Json> value = fuzz::grammarValue(base::sanitizeUtf8(raw));
  const base::Result<std::string> compact = base::compactRawJsonText(raw);
  fuzz::check(compact.ok() == value.has_value(),
              value ? "compaction refuses valid JSON" : "compaction accepts invalid JSON", raw);
  if (!compact.ok()) return;
  fuzz::check(fuzz::grammarValue(compact.value()) == value, "compaction changed the value",
              raw + " -> " + compact.value());
  fuzz::check(base::compactRawJsonText(compact.value()).value() == compact.value(),
              "compaction is not stable", compact.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* f = new Fixture();
  const std::string body(reinterpret_cast<const char*>(data), size);
  f->transport->body = body;
  const bool empty = body.empty();
  const std::string repaired = base::sanitizeUtf8(body);
  // The records' verdict is the library's, which holds no number beyond a double; the raw
  // aggregates' is the grammar's.
  const bool accepted = fuzz::jsonAccepts(repaired);
  const bool grammatical = fuzz::grammarValue(repaired).has_value();
  const base::Context ctx;
  const models::PaginationParams page{1, 10};

  checkCompaction(body);

  const auto events = f->client->SearchEvents(ctx, {.pagination = page});
  checkVerdict(events.ok(), accepted, empty, "events", body);
  if (events.ok()) checkListRoundTrip(events.value());

  const auto resources = f->client->SearchResources(ctx, {.pagination = page});
  checkVerdict(resources.ok(), accepted, empty, "resources", body);
  if (resources.ok()) checkListRoundTrip(resources.value());

  const auto sources = f->client->SearchDataSources(ctx, {.pagination = page});
  checkVerdict(sources.ok(), accepted, empty, "data sources", body);
  if (sources.ok()) checkListRoundTrip(sources.value());

  const auto types = f->client->FetchSecretTypes(ctx);
  checkVerdict(types.ok(), accepted, empty, "secret types", body);

  // Within the bounds, what the readers make of a text the library accepts is what its document
  // gives.
  if (accepted && base::scanJson(body, {10000, 1000000}).ok()) {
    const Json doc = Json::parse(repaired);
    checkAgainstReference(events, referenceWrapped<models::Event>(doc), body, "events");
    checkAgainstReference(resources, referenceList<models::Resource>(doc), body, "resources");
    checkAgainstReference(sources, referenceList<models::DataSource>(doc), body, "data sources");
    const auto groups = referenceWrapped<models::SecretTypeGroup>(doc);
    fuzz::check(types.ok() == groups.has_value(), "secret types and the document disagree", body);
    if (types.ok()) {
      std::vector<std::string> names;
      for (const models::SecretTypeGroup& g :
           groups->value_or(std::vector<models::SecretTypeGroup>{})) {
        names.push_back(g.Description);
      }
      fuzz::check(types.value() == names, "secret types and the document disagree", body);
    }
  }

  // The aggregate path keeps the raw text: every answer of valid grammar is read, and what is read
  // must compact.
  const auto aggregate = f->client->AggregateEvents(ctx, {.groupBy = "g", .pagination = page});
  checkVerdict(aggregate.ok(), grammatical, empty, "aggregate", body);
  if (!empty && grammatical) fuzz::check(aggregate.ok(), "a valid aggregate answer failed", body);
  if (aggregate.ok()) {
    const base::Result<std::string> compact = base::compactRawJson(aggregate.value());
    fuzz::check(compact.ok(), "an aggregate answer read cannot be compacted", body);
    if (aggregate.value()) checkCompaction(*aggregate.value());
  }
  return 0;
}

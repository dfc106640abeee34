// The service answer readers and the raw aggregate compaction, held against the JSON library: a
// body the library refuses must fail every reader, one it accepts must be read by the aggregate
// path and compacted to the same value; records read must write and read back unchanged.
#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "check.h"
#include "client/pellux_client.h"
#include "models/records.h"
#include "retryhttp/client.h"

namespace {

using Json = nlohmann::json;

class FixedTokenSource final : public oauth2::TokenSource {
 public:
  base::Result<oauth2::Token> Token() override { return oauth2::Token{"t0ken", "Bearer", "", {}}; }
};

// Answers every request with status 200 and the current body.
class BodyTransport final : public pooledhttp::Transport {
 public:
  std::string body;
  base::Result<std::unique_ptr<pooledhttp::Response>> RoundTrip(pooledhttp::Request&) override {
    auto resp = std::make_unique<pooledhttp::Response>();
    resp->statusCode = 200;
    resp->header.Set("Content-Type", "application/json");
    resp->body = std::make_unique<pooledhttp::StringReader>(body);
    return resp;
  }
  void CloseIdleConnections() override {}
};

struct Fixture {
  Fixture()
      : transport(std::make_shared<BodyTransport>()),
        logger(::open("/dev/null", O_WRONLY | O_CLOEXEC), base::Level::kDebug) {
    auto http = std::make_unique<retryhttp::Client>();
    http->HTTPClient = transport;
    http->RetryMax = 0;
    http->Logger = std::monostate{};
    client = std::make_unique<client::PelluxClientImpl>(
        std::make_shared<FixedTokenSource>(), std::move(http),
        client::makeBaseURL(false, "127.0.0.1:9", "p"), "fuzz", logger);
  }
  std::shared_ptr<BodyTransport> transport;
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
  const base::Status read = models::readList(Json::parse(text), again);
  fuzz::check(read.ok(), "written records cannot be read back", text);
  fuzz::check(models::toJson(again) == text, "records change when read back", text);
}

// Compaction must agree with the library on the (UTF-8 repaired) text and keep its value.
void checkCompaction(const std::string& raw) {
  const std::string repaired = base::sanitizeUtf8(raw);
  const bool accepted = fuzz::jsonAccepts(repaired);
  const base::Result<std::string> compact = base::compactRawJsonText(raw);
  fuzz::check(compact.ok() == accepted,
              accepted ? "compaction refuses valid JSON" : "compaction accepts invalid JSON", raw);
  if (!compact.ok()) return;
  fuzz::check(fuzz::jsonAccepts(compact.value()), "compaction wrote invalid JSON", compact.value());
  fuzz::check(Json::parse(compact.value()) == Json::parse(repaired), "compaction changed the value",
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
  const bool accepted = fuzz::jsonAccepts(base::sanitizeUtf8(body));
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

  // The aggregate path keeps the raw text: every answer the library accepts is read, and what is
  // read must compact.
  const auto aggregate = f->client->AggregateEvents(ctx, {.groupBy = "g", .pagination = page});
  checkVerdict(aggregate.ok(), accepted, empty, "aggregate", body);
  if (!empty && accepted) fuzz::check(aggregate.ok(), "a valid aggregate answer failed", body);
  if (aggregate.ok()) {
    const base::Result<std::string> compact = base::compactRawJson(aggregate.value());
    fuzz::check(compact.ok(), "an aggregate answer read cannot be compacted", body);
    if (aggregate.value()) checkCompaction(*aggregate.value());
  }
  return 0;
}

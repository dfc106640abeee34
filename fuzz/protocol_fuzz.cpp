// The protocol line handler with the four real tools over a fake service client. Each input line
// is one message. Every answer must be one line of valid JSON-RPC; a request with an id must get
// exactly one answer carrying that id (a number id in the very spelling it was sent); a
// notification gets none.
#include <fcntl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json_read.h"
#include "base/log.h"
#include "check.h"
#include "mcp/server.h"
#include "models/client_interface.h"
#include "serve/stdio_server.h"
#include "serve/wiring.h"
#include "version/version.h"

namespace {

using Json = nlohmann::json;

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p + "\x1f";
  return out;
}

// Answers from what it was asked, so fuzzed arguments flow into the records and back out through
// the writers. Page 7 fails and page 8 answers "no list".
class EchoClient final : public models::PelluxClient {
 public:
  base::Result<std::optional<std::string>> AggregateDataSources(
      const base::Context&, const models::DataSourceQuery& q) override {
    return aggregate(joined(q.dataSourceTypes) + joined(q.detectorTypes), q.groupBy, q.pagination);
  }
  base::Result<std::optional<std::string>> AggregateEvents(const base::Context&,
                                                           const models::EventQuery& q) override {
    return aggregate(joined(q.secretTypes) + joined(q.dataSourceTypes) + joined(q.sourceNames),
                     q.groupBy, q.pagination);
  }
  base::Result<std::optional<std::string>> AggregateResources(
      const base::Context&, const models::ResourceQuery& q) override {
    return aggregate(joined(q.dataSourceTypes), q.groupBy, q.pagination);
  }
  base::Result<std::vector<std::string>> FetchSecretTypes(const base::Context&) override {
    return std::vector<std::string>{"AWS key", "<script>&\u2028", "\xff\xfe", "\x01\x7f"};
  }
  base::Result<std::optional<std::vector<models::DataSource>>> SearchDataSources(
      const base::Context&, const models::DataSourceQuery& q) override {
    const models::PaginationParams page = q.pagination;
    if (page.Page == 7) return base::Error("service said no: " + joined(q.dataSourceTypes));
    if (page.Page == 8) return std::optional<std::vector<models::DataSource>>();
    models::DataSource d;
    d.Name = joined(q.dataSourceTypes);
    d.DetectorType = joined(q.detectorTypes);
    d.IsMonitored = page.Limit % 2 == 1;
    return std::optional(std::vector<models::DataSource>{d, models::DataSource{}});
  }
  base::Result<std::optional<std::vector<models::Event>>> SearchEvents(
      const base::Context&, const models::EventQuery& q) override {
    const models::PaginationParams page = q.pagination;
    if (page.Page == 7) return base::Error("service said no: " + q.orderBy);
    if (page.Page == 8) return std::optional<std::vector<models::Event>>();
    models::Event e;
    e.EventType = joined(q.secretTypes);
    e.DataSourceType = joined(q.dataSourceTypes);
    e.SourceName = joined(q.sourceNames);
    e.Context = joined(q.visibilities) + joined(q.severities);
    e.SecretActiveness = joined(q.secretActiveness);
    e.State = joined(q.states);
    e.RiskCategory = joined(q.riskCategories);
    e.TipOfDefaultBranch = q.tipOfDefaultBranch.value_or(false);
    e.IsManagedSecret = q.isManagedSecret.value_or(true);
    e.Description = q.orderBy + q.orderDirection;
    return std::optional(std::vector<models::Event>{e});
  }
  base::Result<std::optional<std::vector<models::Resource>>> SearchResources(
      const base::Context&, const models::ResourceQuery& q) override {
    const models::PaginationParams page = q.pagination;
    if (page.Page == 7) return base::Error("service said no: " + q.orderDirection);
    if (page.Page == 8) return std::optional<std::vector<models::Resource>>();
    models::Resource r;
    r.Uri = joined(q.dataSourceTypes);
    r.DetectorType = joined(q.detectorTypes);
    r.Visibility = joined(q.visibilities);
    r.Name = q.orderBy;
    r.HighCount = page.Limit;
    r.LowCount = page.Page;
    return std::optional(std::vector<models::Resource>{r});
  }

 private:
  static base::Result<std::optional<std::string>> aggregate(const std::string& lists,
                                                            const std::string& groupBy,
                                                            models::PaginationParams page) {
    if (page.Page == 7) return base::Error("service said no: " + groupBy);
    if (page.Page == 8) return std::optional<std::string>();
    // The group-by text stands raw in the answer: it may or may not make valid JSON.
    return std::optional<std::string>(
        R"({"groups":[{"key":")" + groupBy + R"(","n":1.50e1,"l":)" +
        Json(lists).dump(-1, ' ', false, Json::error_handler_t::replace) + "}]}");
  }
};

struct Fixture {
  Fixture()
      : logger(::open("/dev/null", O_WRONLY | O_CLOEXEC), base::Level::kDebug),
        server(serve::newServer(version::baseVersion())) {
    serve::initTools(*server, client, logger);
  }
  base::Logger logger;
  EchoClient client;
  std::unique_ptr<mcp::Server> server;
};

// The peer's view of a line that the JSON library accepts as it stands.
enum class Expect { kAnswerWithId, kNoAnswer, kAnyAnswer };

Expect expectation(const Json& message) {
  if (!message.is_object()) return Expect::kAnyAnswer;
  const auto jsonrpc = message.find("jsonrpc");
  const auto method = message.find("method");
  const auto id = message.find("id");
  if (jsonrpc == message.end() || *jsonrpc != "2.0") return Expect::kAnyAnswer;
  if (method == message.end() || !method->is_string()) return Expect::kAnyAnswer;
  if (message.contains("result") || message.contains("error")) return Expect::kAnyAnswer;
  if (id == message.end() || id->is_null()) return Expect::kNoAnswer;
  if (id->is_string() || id->is_number()) return Expect::kAnswerWithId;
  return Expect::kAnyAnswer;
}

// The answer with a string id written as null. A string id goes back exactly as it was sent,
// lone surrogate escapes and bytes that are no UTF-8 included, which the library refuses to read.
std::string withoutStringId(const std::string& answer) {
  constexpr std::string_view kStart = R"({"jsonrpc":"2.0","id":")";
  if (answer.rfind(kStart, 0) != 0) return answer;
  std::size_t end = kStart.size();
  while (end < answer.size() && answer[end] != '"') end += answer[end] == '\\' ? 2u : 1u;
  fuzz::check(end < answer.size(), "answer with an unterminated id", answer);
  return std::string(kStart.substr(0, kStart.size() - 1)) + "null" + answer.substr(end + 1);
}

void checkAnswerShape(const std::string& sent) {
  const std::string answer = withoutStringId(sent);
  fuzz::check(answer.find('\n') == std::string::npos, "answer spans lines", sent);
  fuzz::check(fuzz::jsonAccepts(answer), "answer is not valid JSON", sent);
  const Json a = Json::parse(answer);
  fuzz::check(a.is_object() && a.value("jsonrpc", Json()) == "2.0", "answer without jsonrpc 2.0",
              answer);
  fuzz::check(a.contains("id"), "answer without id", answer);
  const Json& id = a["id"];
  fuzz::check(id.is_null() || id.is_string() || id.is_number(), "answer id of a wrong kind",
              answer);
  fuzz::check(a.contains("result") != a.contains("error"), "answer needs result or error", answer);
  if (a.contains("error")) {
    const Json& e = a["error"];
    fuzz::check(e.is_object() && e.contains("code") && e["code"].is_number_integer() &&
                    e.contains("message") && e["message"].is_string(),
                "malformed error object", answer);
  } else {
    fuzz::check(a["result"].is_object(), "result is not an object", answer);
  }
}

void checkLine(mcp::Server& server, std::string_view line) {
  const std::optional<std::string> answer = server.handleMessage(base::Context(), line);
  if (answer) checkAnswerShape(*answer);
  if (base::strayJsonByte(line) != std::string_view::npos) {
    // No repair makes a NUL valid, and a leading byte order mark is no JSON (the library would
    // skip it): the line is no message.
    fuzz::check(answer && Json::parse(*answer)["error"]["code"] == mcp::kParseError,
                "a line holding a NUL byte or opening with a byte order mark was read as a message",
                std::string(line));
    return;
  }
  if (!fuzz::jsonAccepts(line)) return;  // the server may repair it: only the shape is known
  const Json message = Json::parse(line);
  switch (expectation(message)) {
    case Expect::kAnyAnswer:
      return;
    case Expect::kNoAnswer:
      fuzz::check(!answer, "a notification was answered", std::string(line));
      return;
    case Expect::kAnswerWithId:
      break;
  }
  fuzz::check(answer.has_value(), "a request was not answered", std::string(line));
  const Json a = Json::parse(*answer);
  if (a.contains("error") && a["error"]["code"] == mcp::kParseError && a["id"].is_null() &&
      line.size() > 10000) {
    return;  // refused for its size, as a whole
  }
  fuzz::check(a["id"] == message["id"], "the answer carries another id", *answer);
  const std::optional<std::string_view> sent = fuzz::memberText(line, "id");
  if (sent) {
    const std::optional<std::string_view> echoed = fuzz::memberText(*answer, "id");
    fuzz::check(echoed == sent, "an id is not echoed as sent",
                std::string(*sent) + " -> " + *answer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Lines as the stdio loop splits them; a last line without its line feed counts too.
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    checkLine(*fixture->server, rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return 0;
}

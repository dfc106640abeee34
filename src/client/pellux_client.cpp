#include "client/pellux_client.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "base/trace.h"
#include "base/url.h"

namespace client {
namespace {

constexpr std::string_view kBasePathPrefix = "/2023-05-01/ostrel-pellux/projects/";
constexpr std::string_view kEventsPath = "/api/alerts/search";
constexpr std::string_view kResourcesPath = "/api/resources/search";
constexpr std::string_view kDataSourcesPath = "/api/data-sources/search";

// A page holds at most ten records (a thousand groups for the secret types), and an event's
// context fields can be large; these bounds are many times any real page, yet keep a broken or
// hostile answer from taking gigabytes once read into a document.
constexpr std::size_t kMaxAnswerBytes = 32 << 20;
constexpr base::JsonBounds kAnswerBounds{10000, 1000000};

// What the JSON library must not be given: a text too big to read. (Texts it would misread are
// refused by the reading.)
base::Status checkAnswerText(std::string_view text) {
  // Every level of nesting takes an opening byte, and every value past the first a comma or an
  // opening byte: a text no longer than either bound cannot pass it.
  if (text.size() <= kAnswerBounds.maxDepth && text.size() < kAnswerBounds.maxValues) {
    return base::okStatus();
  }
  const base::JsonScan scan = base::scanJson(text, kAnswerBounds);
  if (scan.tooDeep) {
    return base::Error(
        fmt::format("the answer is nested deeper than {} levels", kAnswerBounds.maxDepth));
  }
  if (scan.tooManyValues) {
    return base::Error(
        fmt::format("the answer holds more than {} JSON values", kAnswerBounds.maxValues));
  }
  return base::okStatus();
}

bool isUnreservedInSegment(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' ||
         c == '=' || c == '@';
}

// The project ID as one path segment: "/" and other reserved characters are percent-encoded,
// and a segment of only dots is encoded too, so that path cleaning cannot resolve it away and
// send the token to another endpoint.
std::string escapeSegment(std::string_view segment) {
  std::string out;
  const bool dotsOnly = segment == "." || segment == "..";
  for (const char c : segment) {
    if (isUnreservedInSegment(c) && !(dotsOnly && c == '.')) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::vector<models::FilterValue> values(const std::vector<std::string>& strings) {
  return {strings.begin(), strings.end()};
}

// The names are made into strings only for the filters that are sent: most queries set few.
void appendIfAny(std::vector<models::Filter>& filters, std::string_view id,
                 const std::vector<std::string>& strings) {
  if (!strings.empty()) filters.push_back(models::Filter{std::string(id), values(strings), {}, {}});
}

void appendIfGiven(std::vector<models::Filter>& filters, std::string_view id,
                   std::optional<bool> flag) {
  if (flag) filters.push_back(models::Filter{std::string(id), {*flag}, {}, {}});
}

models::Filter notDeleted() { return models::Filter{"state", {std::string("DELETED")}, "NEQ", {}}; }

std::vector<models::Filter> eventFilters(const models::EventQuery& q) {
  std::vector<models::Filter> filters;
  // The service calls a finding's secret type its description, and a resource's visibility its
  // repo_type.
  appendIfAny(filters, "description", q.secretTypes);
  appendIfAny(filters, "data_source_type", q.dataSourceTypes);
  appendIfAny(filters, "source_name", q.sourceNames);
  appendIfAny(filters, "repo_type", q.visibilities);
  appendIfAny(filters, "severity", q.severities);
  appendIfAny(filters, "secret_activeness", q.secretActiveness);
  if (q.states.empty()) {
    filters.push_back(notDeleted());
  } else {
    appendIfAny(filters, "state", q.states);
  }
  appendIfAny(filters, "risk_category", q.riskCategories);
  appendIfGiven(filters, "tip_of_default_branch", q.tipOfDefaultBranch);
  appendIfGiven(filters, "is_managed_secret", q.isManagedSecret);
  return filters;
}

std::vector<models::Filter> resourceFilters(const models::ResourceQuery& q) {
  std::vector<models::Filter> filters;
  filters.push_back(models::Filter{"is_managed", {false}, {}, {}});
  filters.push_back(models::Filter{"state", {std::string("created")}, {}, {}});
  appendIfAny(filters, "data_source_type", q.dataSourceTypes);
  appendIfAny(filters, "detector_type", q.detectorTypes);
  appendIfAny(filters, "visibility", q.visibilities);
  return filters;
}

std::vector<models::Filter> dataSourceFilters(const models::DataSourceQuery& q) {
  std::vector<models::Filter> filters;
  filters.push_back(models::Filter{"is_managed", {false}, {}, {}});
  appendIfAny(filters, "type", q.dataSourceTypes);
  appendIfAny(filters, "detector_type", q.detectorTypes);
  return filters;
}

// The bodies of a search (ordered) and of an aggregation (grouped).
template <typename Query>
models::SearchParams searchBody(std::vector<models::Filter> filters, const Query& q) {
  models::SearchParams body;
  body.Filters = std::move(filters);
  body.OrderBy = q.orderBy;
  body.OrderDirection = q.orderDirection;
  body.Pagination = q.pagination;
  return body;
}

template <typename Query>
models::SearchParams aggregateBody(std::vector<models::Filter> filters, const Query& q) {
  models::SearchParams body;
  body.Filters = std::move(filters);
  body.GroupBy = q.groupBy;
  body.Pagination = q.pagination;
  return body;
}

// Asks the configuration each time, so that its token source stays the one in charge.
class ConfigTokenSource final : public oauth2::TokenSource {
 public:
  explicit ConfigTokenSource(std::shared_ptr<config::ZELConfig> zelConfig)
      : zelConfig_(std::move(zelConfig)) {}
  base::Result<oauth2::Token> Token() override { return zelConfig_->Token(); }

 private:
  std::shared_ptr<config::ZELConfig> zelConfig_;
};

// Targets for `call`.
template <typename T>
PelluxClientImpl::Target listTarget(std::optional<std::vector<T>>& out) {
  return [&out](std::string_view text) { return models::readList(text, out); };
}

// The raw answer is judged by its grammar alone: an aggregation's numbers are kept as written,
// however far beyond a double they go.
PelluxClientImpl::Target rawTarget(std::optional<std::string>& out) {
  return [&out](std::string_view text) -> base::Status {
    if (std::string problem = base::jsonTextProblem(text); !problem.empty()) {
      return base::Error(std::move(problem));
    }
    out = std::string(base::trimSpace(text));
    return base::okStatus();
  };
}

// Continues the caller's trace, if the call has one, under a new span of this request; the
// fields of the debug line that names them, or none.
std::vector<base::LogField> continueTrace(const base::Context& ctx, retryhttp::Request& req) {
  const auto* trace = ctx.value<base::TraceContext>();
  if (trace == nullptr) return {};
  std::string spanId = base::newSpanId();
  req.Header().Set("traceparent", trace->traceParent(spanId));
  if (!trace->traceState.empty()) req.Header().Set("tracestate", trace->traceState);
  return {{"trace_id", trace->traceId}, {"parent_id", trace->parentId}, {"span_id", spanId}};
}

}  // namespace

std::string BaseURL::join(std::string_view path) const {
  std::string joined = escapedPath;
  joined += '/';
  joined += path;
  std::string cleaned = base::cleanPath(joined);
  // A trailing slash of the joined path survives the cleaning.
  if (joined.size() > 1 && joined.back() == '/' && cleaned.back() != '/') cleaned += '/';
  return scheme + "://" + host + cleaned;
}

BaseURL makeBaseURL(bool tls, std::string host, std::string_view projectID) {
  return BaseURL{tls ? "https" : "http", std::move(host),
                 std::string(kBasePathPrefix) + escapeSegment(projectID)};
}

std::string authorizationValue(std::string_view tokenType, std::string_view accessToken) {
  std::string type(tokenType);
  if (type.empty() || base::equalFold(type, "bearer")) {
    type = "Bearer";
  } else if (base::equalFold(type, "mac")) {
    type = "MAC";
  } else if (base::equalFold(type, "basic")) {
    type = "Basic";
  }
  return type + " " + std::string(accessToken);
}

std::shared_ptr<oauth2::TokenSource> configTokenSource(
    std::shared_ptr<config::ZELConfig> zelConfig) {
  return std::make_shared<ConfigTokenSource>(std::move(zelConfig));
}

PelluxClientImpl::PelluxClientImpl(std::shared_ptr<oauth2::TokenSource> tokenSource,
                                   std::unique_ptr<retryhttp::Client> httpClient, BaseURL baseUrl,
                                   std::string userAgent, base::Logger& logger)
    : tokenSource_(std::move(tokenSource)),
      httpClient_(std::move(httpClient)),
      baseUrl_(std::move(baseUrl)),
      userAgent_(std::move(userAgent)),
      logger_(logger) {
  for (const std::string_view path : {kEventsPath, kResourcesPath, kDataSourcesPath}) {
    std::string url = baseUrl_.join(path);
    base::Result<base::URL> parsed = base::ParseURL(url);
    endpoints_.push_back(Endpoint{path, std::move(url), std::move(parsed)});
  }
}

base::Status PelluxClientImpl::call(const base::Context& ctx, std::string_view method,
                                    std::string_view path, const models::SearchParams& body,
                                    const Target& target) {
  std::string bodyText = models::toJson(body);

  // No operation sends a query string.
  const Endpoint* endpoint = nullptr;
  for (const Endpoint& e : endpoints_) {
    if (e.path == path) endpoint = &e;
  }
  const std::string url = endpoint != nullptr ? endpoint->url : baseUrl_.join(path);

  auto request =
      endpoint != nullptr && endpoint->parsed
          ? retryhttp::NewRequestWithContext(ctx, std::string(method), *endpoint->parsed,
                                             std::move(bodyText))
          : retryhttp::NewRequestWithContext(ctx, std::string(method), url, std::move(bodyText));
  if (!request.ok()) return base::Error::wrap("failed to build HTTP request: %w", request.error());
  retryhttp::Request& req = **request;
  req.Header().Set("User-Agent", userAgent_);

  auto token = tokenSource_->Token();
  if (!token.ok()) return base::Error::wrap("failed to get OAuth token: %w", token.error());
  req.Header().Set("Authorization", authorizationValue(token->TokenType, token->AccessToken));
  std::vector<base::LogField> traced = continueTrace(ctx, req);

  auto response = [&] {
    // These lines and the HTTP client's own line for the request leave in one write.
    const base::LineHold hold;
    if (!traced.empty()) logger_.debug("continuing trace", std::move(traced));
    logger_.info("sending request");
    return httpClient_->Do(req);
  }();
  if (!response.ok()) {
    return base::Error::wrap(fmt::format("failed to make HTTP {} request to {}: %w, ", method, url),
                             response.error());
  }
  pooledhttp::Response& resp = **response;  // its body is closed when `response` goes away

  auto answer = pooledhttp::ReadAll(*resp.body, kMaxAnswerBytes + 1);
  if (!answer.ok())
    return base::Error::wrap("failed to read HTTP response body: %w", answer.error());

  if (resp.statusCode < 200 || resp.statusCode > 299) {
    return base::Error(fmt::format("HTTP {} request to {} failed with status code {}", method, url,
                                   resp.statusCode));
  }
  if (answer->size() > kMaxAnswerBytes) {
    return base::Error(fmt::format(
        "failed to read HTTP response body: the answer is larger than {} bytes", kMaxAnswerBytes));
  }
  if (resp.statusCode == 204 || answer->empty()) return base::okStatus();

  base::Status read = checkAnswerText(*answer);
  if (read.ok()) read = target(*answer);
  if (!read.ok()) {
    return base::Error::wrap("failed to json unmarshal HTTP response: %w", read.error());
  }
  return base::okStatus();
}

base::Result<std::optional<std::vector<models::Event>>> PelluxClientImpl::SearchEvents(
    const base::Context& ctx, const models::EventQuery& query) {
  const models::SearchParams body = searchBody(eventFilters(query), query);
  std::optional<std::vector<models::Event>> alerts;
  const Target target = [&alerts](std::string_view text) {
    return models::readEventSearchAnswer(text, alerts);
  };
  if (base::Status s = call(ctx, "POST", kEventsPath, body, target); !s.ok()) {
    return base::Error::wrap("failed to search events: %w", s.error());
  }
  return alerts;
}

base::Result<std::optional<std::string>> PelluxClientImpl::AggregateEvents(
    const base::Context& ctx, const models::EventQuery& query) {
  const models::SearchParams body = aggregateBody(eventFilters(query), query);
  std::optional<std::string> raw;
  if (base::Status s = call(ctx, "POST", kEventsPath, body, rawTarget(raw)); !s.ok()) {
    return base::Error::wrap("failed to aggregate events: %w", s.error());
  }
  return raw;
}

base::Result<std::vector<std::string>> PelluxClientImpl::FetchSecretTypes(
    const base::Context& ctx) {
  models::SearchParams body;
  body.Filters.push_back(notDeleted());
  body.GroupBy = "description";
  body.Pagination = models::PaginationParams{1, 1000};
  std::vector<std::string> names;
  const Target target = [&names](std::string_view text) {
    return models::readSecretTypesAnswer(text, names);
  };
  if (base::Status s = call(ctx, "POST", kEventsPath, body, target); !s.ok()) {
    return base::Error::wrap("failed to fetch secret types: %w", s.error());
  }
  return names;
}

base::Result<std::optional<std::vector<models::Resource>>> PelluxClientImpl::SearchResources(
    const base::Context& ctx, const models::ResourceQuery& query) {
  const models::SearchParams body = searchBody(resourceFilters(query), query);
  std::optional<std::vector<models::Resource>> list;
  if (base::Status s = call(ctx, "POST", kResourcesPath, body, listTarget(list)); !s.ok()) {
    return base::Error::wrap("failed to search resources: %w", s.error());
  }
  return list;
}

base::Result<std::optional<std::string>> PelluxClientImpl::AggregateResources(
    const base::Context& ctx, const models::ResourceQuery& query) {
  const models::SearchParams body = aggregateBody(resourceFilters(query), query);
  std::optional<std::string> raw;
  if (base::Status s = call(ctx, "POST", kResourcesPath, body, rawTarget(raw)); !s.ok()) {
    return base::Error::wrap("failed to aggregate resources: %w", s.error());
  }
  return raw;
}

base::Result<std::optional<std::vector<models::DataSource>>> PelluxClientImpl::SearchDataSources(
    const base::Context& ctx, const models::DataSourceQuery& query) {
  models::SearchParams body;
  body.Filters = dataSourceFilters(query);
  body.Pagination = query.pagination;
  std::optional<std::vector<models::DataSource>> list;
  if (base::Status s = call(ctx, "POST", kDataSourcesPath, body, listTarget(list)); !s.ok()) {
    return base::Error::wrap("failed to search data sources: %w", s.error());
  }
  return list;
}

base::Result<std::optional<std::string>> PelluxClientImpl::AggregateDataSources(
    const base::Context& ctx, const models::DataSourceQuery& query) {
  const models::SearchParams body = aggregateBody(dataSourceFilters(query), query);
  std::optional<std::string> raw;
  if (base::Status s = call(ctx, "POST", kDataSourcesPath, body, rawTarget(raw)); !s.ok()) {
    return base::Error::wrap("failed to aggregate data sources: %w", s.error());
  }
  return raw;
}

}  // namespace client

// The one implementation of the service client: each operation is one authenticated POST.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/url.h"
#include "config/zel_config.h"
#include "models/client_interface.h"
#include "oauth2/token.h"
#include "retryhttp/client.h"

namespace client {

// Where the project's API lives. Kept apart from the client so that the URL rules can be
// tested on their own.
struct BaseURL {
  std::string scheme;  // "https", or "http" when TLS is disabled for the API
  std::string host;    // the API address as configured (host, optionally ":port")
  // The base path, already percent-encoded: the project ID stands in it as one segment.
  std::string escapedPath;

  // The URL text of the endpoint `path` ("/api/alerts/search") below the base path: joined with
  // one "/" and cleaned as a path; the base itself is not changed.
  std::string join(std::string_view path) const;
};

BaseURL makeBaseURL(bool tls, std::string host, std::string_view projectID);

// The value of an Authorization header for a token type and access token: the type is written
// "Bearer" when empty or "bearer" in any case, "MAC" and "Basic" likewise, otherwise as given.
std::string authorizationValue(std::string_view tokenType, std::string_view accessToken);

// The token source that signs the client's requests, read from the platform configuration:
// the client needs nothing else of it once the base URL is formed.
std::shared_ptr<oauth2::TokenSource> configTokenSource(
    std::shared_ptr<config::ZELConfig> zelConfig);

class PelluxClientImpl final : public models::PelluxClient {
 public:
  PelluxClientImpl(std::shared_ptr<oauth2::TokenSource> tokenSource,
                   std::unique_ptr<retryhttp::Client> httpClient, BaseURL baseUrl,
                   std::string userAgent, base::Logger& logger);

  base::Result<std::optional<std::string>> AggregateDataSources(
      const base::Context& ctx, const models::DataSourceQuery& query) override;
  base::Result<std::optional<std::string>> AggregateEvents(
      const base::Context& ctx, const models::EventQuery& query) override;
  base::Result<std::optional<std::string>> AggregateResources(
      const base::Context& ctx, const models::ResourceQuery& query) override;
  base::Result<std::vector<std::string>> FetchSecretTypes(const base::Context& ctx) override;
  base::Result<std::optional<std::vector<models::DataSource>>> SearchDataSources(
      const base::Context& ctx, const models::DataSourceQuery& query) override;
  base::Result<std::optional<std::vector<models::Event>>> SearchEvents(
      const base::Context& ctx, const models::EventQuery& query) override;
  base::Result<std::optional<std::vector<models::Resource>>> SearchResources(
      const base::Context& ctx, const models::ResourceQuery& query) override;

  // Reads an answer body, as sent, into the caller's result; the answer is within the bounds of
  // nesting and width.
  using Target = std::function<base::Status(std::string_view text)>;

  // One request: writes the body, joins the path, asks for a token, sends once and reads the
  // answer into `target` unless the answer is 204 or empty.
  base::Status call(const base::Context& ctx, std::string_view method, std::string_view path,
                    const models::SearchParams& body, const Target& target);

 private:
  std::shared_ptr<oauth2::TokenSource> tokenSource_;
  std::unique_ptr<retryhttp::Client> httpClient_;
  BaseURL baseUrl_;
  // The URLs of the service's endpoints, joined and parsed once.
  struct Endpoint {
    std::string_view path;
    std::string url;
    base::Result<base::URL> parsed;
  };
  std::vector<Endpoint> endpoints_;
  std::string userAgent_;
  base::Logger& logger_;
};

}  // namespace client

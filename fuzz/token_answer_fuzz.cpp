// The token endpoint answer reader, through the token source over a fake provider. The first input
// byte picks the status, the second the content type; the rest is the body. A refused answer never
// yields a token, a failure never shows the client secret or the answer's access token, and a token
// handed out always has its access token.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "check.h"
#include "oauth2/clientcredentials.h"
#include "pooledhttp/http.h"
#include "support/fakes.h"

namespace {

constexpr char kSecret[] = "s3cret-Value_42";

constexpr int kStatuses[] = {200, 201, 204, 299, 302, 400, 401, 403, 500, 503};
constexpr std::string_view kTypes[] = {"application/json",
                                       "application/json; charset=utf-8",
                                       "application/x-www-form-urlencoded",
                                       "text/plain; charset=utf-8",
                                       "",
                                       "text/html"};

// The access token a JSON body carries, when it is long enough to be recognised in a text.
std::string jsonAccessToken(const std::string& body) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return "";
  const auto it = doc.find("access_token");
  if (it == doc.end() || !it->is_string()) return "";
  std::string token = it->get<std::string>();
  return token.size() >= 8 ? token : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto transport = std::make_shared<testsupport::FixedAnswerTransport>();
  transport->status = kStatuses[data[0] % std::size(kStatuses)];
  transport->contentType = std::string(kTypes[data[1] % std::size(kTypes)]);
  transport->body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);

  oauth2::resetAuthStyleCache();
  oauth2::ClientCredentialsTokenSource source(
      {"fuzz-client", kSecret, "https://idp.invalid/token", {"a", "b"}, {}}, transport);
  const base::Result<oauth2::Token> token = source.Token();

  const bool success = transport->status >= 200 && transport->status <= 299;
  if (!success) fuzz::check(!token.ok(), "a refused answer gave a token", transport->body);
  if (token.ok()) {
    fuzz::check(!token->AccessToken.empty(), "a token without access token", transport->body);
    return 0;
  }
  const std::string& message = token.error().message();
  fuzz::check(message.find(kSecret) == std::string::npos, "the secret shows in a failure", message);
  if (success) {
    const std::string access = jsonAccessToken(transport->body);
    if (!access.empty()) {
      fuzz::check(message.find(access) == std::string::npos, "the access token shows in a failure",
                  message);
    }
  }
  return 0;
}

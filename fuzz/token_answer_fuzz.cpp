// The token endpoint answer reader, through the token source over a fake provider. The first input
// byte picks the status, the second the content type; the rest is the body. A refused answer never
// yields a token, a failure never shows the client secret or the answer's access token, and a token
// handed out always has its access token.
#include <algorithm>
#include <cstdint>
#include <iterator>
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

// The failures that hold no text of the answer: a token that is part of one of them is not shown
// by it.
bool fixedText(std::string_view message) {
  static constexpr std::string_view kFixed[] = {
      "oauth2: server response missing access_token",
      "oauth2: cannot parse expires_in of the token answer",
      "oauth2: cannot parse json: the answer is not JSON",
      "oauth2: cannot parse json: the answer is not an object",
      "oauth2: cannot parse json: access_token is not a string",
      "oauth2: cannot parse json: token_type is not a string",
      "oauth2: cannot parse json: refresh_token is not a string",
      "oauth2: cannot parse json: expires_in is not a number",
  };
  return std::find(std::begin(kFixed), std::end(kFixed), message) != std::end(kFixed);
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
    if (!access.empty() && !fixedText(message)) {
      fuzz::check(message.find(access) == std::string::npos, "the access token shows in a failure",
                  message);
    }
  }
  return 0;
}

/*
 * Fetches OAuth2 access tokens with the client credentials grant and keeps the last one until
 * shortly before it expires. `Token()` answers from the held token or calls `retrieve()`, which
 * picks how the client authenticates and lets `exchange()` do one POST and turn the answer into a
 * token. The way that worked is remembered in a process-wide map, so sources with the same token
 * URL and client ID share it. Two mutexes are in play: `mu_` is held across a whole fetch,
 * `authStyleMu` just for each access to the map. Failures come back as `base::Result` errors, and
 * the text of a refusal is redacted first.
 */
#include "oauth2/clientcredentials.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/text.h"
#include "oauth2/redact.h"
#include "pooledhttp/form.h"

namespace oauth2 {
namespace {

using pooledhttp::base64Encode;
using pooledhttp::encodeForm;
using pooledhttp::FormValues;
using pooledhttp::parseForm;
using pooledhttp::queryEscape;

// `kUnknown` stands for a pair with no entry in the map; it is returned by the lookup but never
// stored.
enum class AuthStyle { kUnknown, kInHeader, kInParams };

// The way of authenticating that worked, per token URL and client ID, for the whole process.
std::mutex authStyleMu;
// The map is built on first use. It comes back by reference, so a caller must hold `authStyleMu`
// for as long as it uses the map or an iterator into it.
std::map<std::pair<std::string, std::string>, AuthStyle>& authStyles() {
  static std::map<std::pair<std::string, std::string>, AuthStyle> styles;
  return styles;
}

AuthStyle lookupAuthStyle(const ClientCredentialsConfig& c) {
  std::lock_guard lock(authStyleMu);
  auto it = authStyles().find({c.TokenURL, c.ClientID});
  return it == authStyles().end() ? AuthStyle::kUnknown : it->second;
}

// Overwrites an earlier entry: when two sources probe the same pair at once, the last to finish
// decides.
void storeAuthStyle(const ClientCredentialsConfig& c, AuthStyle style) {
  std::lock_guard lock(authStyleMu);
  authStyles()[{c.TokenURL, c.ClientID}] = style;
}

// Provider answers larger than this are cut; a token answer is a few kilobytes at most.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;
// Longer lifetimes would leave the range of the clock; a century is as good as for ever.
constexpr std::int64_t kMaxExpiresIn = 100LL * 365 * 24 * 3600;

std::string reasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Codes outside the table give the bare number: 404 becomes "404 Not Found", 418 becomes "418".
std::string statusText(int code) {
  const std::string phrase = reasonPhrase(code);
  return phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
}

// Replaces in place, left to right. An empty `what` matches at every position, so without the
// early return the loop would not end.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes behind the inserted text; otherwise a replacement that contains `what`
  // would be found again without end.
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// Drops parameters and letter case, so "Text/Plain; charset=utf-8" gives "text/plain". Without a
// ';' `find` yields npos and the whole value is kept; a missing header gives "", which
// `exchange()` reads as JSON.
std::string mediaType(const std::optional<std::string>& contentType) {
  if (!contentType) return "";
  std::string type = contentType->substr(0, contentType->find(';'));
  return base::toLower(base::trimSpace(type));
}

// What both answer parsers produce. A missing text member stays empty, while `expiresIn` is
// optional because 0 differs from absent: 0 makes the token expire on arrival, absent leaves
// `Expiry` unset.
struct Answer {
  std::string accessToken;
  std::string tokenType;
  std::string refreshToken;
  std::optional<std::int64_t> expiresIn;
};

// Reads a whole decimal number with an optional sign, limited to `kMaxExpiresIn` either way.
// "3600" gives 3600, "-5" gives -5; "", "-", "+-5" and "12x" give nothing.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  text = base::trimSpace(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '-' || text.front() == '+') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Unsigned: a second sign is refused. A value beyond the bound is clamped to it later anyway.
  std::uint64_t digits = 0;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), digits);
  // On overflow `from_chars` still consumes all the digits, so an overlong number passes this test
  // and is clamped below, whereas trailing characters are refused.
  if (end != text.data() + text.size() || problem == std::errc::invalid_argument) {
    return std::nullopt;
  }
  // The bound is 3153600000, which fits a signed 64-bit value, so the cast and the negation cannot
  // overflow: "9999999999" becomes 3153600000.
  const auto bound = static_cast<std::uint64_t>(kMaxExpiresIn);
  const auto value = static_cast<std::int64_t>(
      problem == std::errc::result_out_of_range ? bound : std::min(digits, bound));
  return negative ? -value : value;
}

base::Result<Answer> parseFormAnswer(std::string_view body) {
  const FormValues values = parseForm(body);
  Answer a;
  auto get = [&](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  a.accessToken = get("access_token");
  a.tokenType = get("token_type");
  a.refreshToken = get("refresh_token");
  // An empty `expires_in` counts as absent; one that is present but not an integer fails the whole
  // answer.
  if (auto it = values.find("expires_in"); it != values.end() && !it->second.empty()) {
    a.expiresIn = parseInteger(it->second);
    if (!a.expiresIn) return base::Error("oauth2: cannot parse expires_in of the token answer");
  }
  return a;
}

base::Result<Answer> parseJSONAnswer(std::string_view body) {
  // No exception crosses this edge; the answer's text never goes into a failure, as it may hold a
  // token.
  const nlohmann::json doc = base::readJsonDocument(body, base::kNoRepairs).value;
  if (doc.is_discarded()) return base::Error("oauth2: cannot parse json: the answer is not JSON");
  if (!doc.is_object()) {
    return base::Error("oauth2: cannot parse json: the answer is not an object");
  }
  Answer a;
  // Missing and null members leave `out` empty; a value of another kind is a failure that names
  // the key but not the value.
  auto text = [&](const char* key, std::string& out) -> base::Status {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return base::okStatus();
    if (!it->is_string()) {
      return base::Error(fmt::format("oauth2: cannot parse json: {} is not a string", key));
    }
    out = it->get<std::string>();
    return base::okStatus();
  };
  for (auto [key, out] :
       {std::pair{"access_token", &a.accessToken}, std::pair{"token_type", &a.tokenType},
        std::pair{"refresh_token", &a.refreshToken}}) {
    if (base::Status s = text(key, *out); !s) return s.error();
  }
  if (auto it = doc.find("expires_in"); it != doc.end() && !it->is_null()) {
    // Must come before the integer test, which the JSON library also answers with true for
    // unsigned numbers. Limiting the value before the cast keeps one above the signed range from
    // turning negative.
    if (it->is_number_unsigned()) {
      a.expiresIn = static_cast<std::int64_t>(std::min<std::uint64_t>(
          it->get<std::uint64_t>(), static_cast<std::uint64_t>(kMaxExpiresIn)));
    } else if (it->is_number_integer()) {
      a.expiresIn = it->get<std::int64_t>();
    } else if (it->is_number_float()) {
      const double d = it->get<double>();
      if (!std::isfinite(d)) {
        return base::Error("oauth2: cannot parse json: expires_in is not a number");
      }
      // Converting a double outside the integer's range is undefined, hence the clamp first. The
      // limit is wider than `kMaxExpiresIn`, to which `exchange()` narrows it; 3599.9 becomes
      // 3599.
      a.expiresIn = static_cast<std::int64_t>(std::clamp(d, -1e10, 1e10));
    } else if (it->is_string()) {
      a.expiresIn = parseInteger(it->get<std::string>());
      if (!a.expiresIn) return base::Error("oauth2: cannot parse json: expires_in is not a number");
    } else {
      return base::Error("oauth2: cannot parse json: expires_in is not a number");
    }
  }
  return a;
}

// The token request; `basic` is the Authorization value's credentials, or empty to send the
// client in the form.
pooledhttp::Request tokenRequest(const ClientCredentialsConfig& config, const base::Context& ctx,
                                 base::URL url, const std::string& basic) {
  FormValues form{{"grant_type", "client_credentials"}};
  if (!config.Scopes.empty()) {
    std::string scope;
    // Scopes are joined by single spaces: "read" and "write" give "read write".
    for (const std::string& s : config.Scopes) scope += (scope.empty() ? "" : " ") + s;
    form["scope"] = scope;
  }
  // Configured parameters replace `grant_type` and `scope` when they use those keys. The client
  // fields are set afterwards, so in the form style they win over parameters of the same name.
  for (const auto& [key, value] : config.EndpointParams) form[key] = value;
  if (basic.empty()) {
    form["client_id"] = config.ClientID;
    form["client_secret"] = config.ClientSecret;
  }
  const std::string body = encodeForm(form);
  pooledhttp::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.context = ctx;
  // The credentials never leave the provider's origin, nor go from https to http.
  req.redirects = pooledhttp::RedirectPolicy::kSameOrigin;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  if (!basic.empty()) req.header.Set("Authorization", "Basic " + basic);
  req.body = std::make_shared<pooledhttp::StringReader>(body);
  req.contentLength = static_cast<std::int64_t>(body.size());
  // Each call gives a new reader over the captured copy of the body, so the request can be sent
  // again after `req.body` has been read.
  req.getBody = [body]() -> base::Result<std::unique_ptr<pooledhttp::BodyReader>> {
    return std::unique_ptr<pooledhttp::BodyReader>(
        std::make_unique<pooledhttp::StringReader>(body));
  };
  return req;
}

// The "error" member of a refusal (RFC 6749 section 5.2), read from the text that is shown, so
// that it holds no more than the failure's text does; empty when there is none.
std::string providerErrorCode(std::string_view shown) {
  const nlohmann::json doc = base::readJsonDocument(shown, base::kNoRepairs).value;
  // Text that is not JSON yields a discarded document, which is no object either, so an HTML error
  // page ends here with "".
  if (!doc.is_object()) return "";
  const auto it = doc.find("error");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

// The failure for an answer of a status other than 2xx.
base::Error refusal(const ClientCredentialsConfig& config, int status, std::string shown,
                    const std::string& basic) {
  // The provider may echo what it received, in any encoding; the secret must not travel on in a
  // failure text. The Basic values go first: hiding the secret inside one would leave the rest.
  replaceAll(shown, basic, "[redacted]");
  // The same credentials without query escaping, in case the provider joined and encoded them
  // itself. `basic` holds the escaped form; the two differ only when the ID or secret has
  // characters that need escaping.
  replaceAll(shown, base64Encode(config.ClientID + ":" + config.ClientSecret), "[redacted]");
  shown = base::sanitizeUtf8(redactSecretEchoes(shown, config.ClientSecret, "[redacted]"));
  std::string code = providerErrorCode(shown);
  return base::Error(
      fmt::format("oauth2: cannot fetch token: {}\nResponse: {}", statusText(status), shown),
      base::ErrorKind::kTokenRefused, status, std::move(code));
}

}  // namespace

// The next fetch of each source probes again, header first. Tokens already held by sources stay in
// use.
void resetAuthStyleCache() {
  std::lock_guard lock(authStyleMu);
  authStyles().clear();
}

ClientCredentialsTokenSource::ClientCredentialsTokenSource(
    ClientCredentialsConfig config, std::shared_ptr<pooledhttp::Transport> transport,
    const base::Clock& clock, std::chrono::steady_clock::duration requestTimeout)
    : config_(std::move(config)),
      transport_(std::move(transport)),
      clock_(clock),
      requestTimeout_(requestTimeout) {}

// The lock is kept during the request, so callers arriving meanwhile wait and then find the fresh
// token instead of fetching their own. A failed fetch is returned and leaves `token_` as it was,
// so the next call tries again.
base::Result<oauth2::Token> ClientCredentialsTokenSource::Token() {
  std::lock_guard lock(mu_);
  if (token_ && !token_->AccessToken.empty()) {
    const base::Time now = base::Time::utc(clock_.now());
    // A zero expiry means the token is reused without limit. Otherwise it is given up ten seconds
    // early, so that it does not run out on its way: with expiry 12:00:00 it is served until just
    // before 11:59:50.
    if (token_->Expiry.isZero() || timeBefore(now, addSeconds(token_->Expiry, -10))) return *token_;
  }
  base::Result<oauth2::Token> fresh = retrieve();
  if (fresh) token_ = fresh.value();
  return fresh;
}

// With a remembered style there is one attempt and its result is final. Otherwise the header is
// tried first and then the form, and if both fail the caller sees the second failure. The two
// attempts share one context, and so one timeout.
base::Result<oauth2::Token> ClientCredentialsTokenSource::retrieve() {
  const base::Context ctx = base::Context().withTimeout(requestTimeout_);
  switch (lookupAuthStyle(config_)) {
    case AuthStyle::kInHeader:
      return exchange(ctx, true);
    case AuthStyle::kInParams:
      return exchange(ctx, false);
    case AuthStyle::kUnknown:
      break;
  }
  base::Result<oauth2::Token> viaHeader = exchange(ctx, true);
  if (viaHeader) {
    storeAuthStyle(config_, AuthStyle::kInHeader);
    return viaHeader;
  }
  // A provider that sends the client elsewhere would get the form fields sent there too.
  if (viaHeader.error().is(base::ErrorKind::kRedirectRefused)) return viaHeader;
  base::Result<oauth2::Token> viaParams = exchange(ctx, false);
  if (viaParams) storeAuthStyle(config_, AuthStyle::kInParams);
  return viaParams;
}

base::Result<oauth2::Token> ClientCredentialsTokenSource::exchange(const base::Context& ctx,
                                                                   bool basicAuth) {
  // ID and secret are escaped before joining, as RFC 6749 asks, so a ':' inside the ID is not
  // taken for the separator. The value is computed for the form style too, because `refusal()`
  // needs it for redaction.
  const std::string basic =
      base64Encode(queryEscape(config_.ClientID) + ":" + queryEscape(config_.ClientSecret));
  base::Result<base::URL> tokenURL = base::ParseURL(config_.TokenURL);
  if (!tokenURL) return pooledhttp::urlError("POST", config_.TokenURL, tokenURL.error());
  pooledhttp::Request req =
      tokenRequest(config_, ctx, std::move(*tokenURL), basicAuth ? basic : std::string());

  base::Result<std::unique_ptr<pooledhttp::Response>> sent = transport_->RoundTrip(req);
  if (!sent) {
    // An error of this kind already names the request and its URL, so it is passed on without a
    // second wrapping.
    if (sent.error().is(base::ErrorKind::kUrl)) return sent.error();
    return pooledhttp::urlError("POST", req.url.Redacted(), sent.error());
  }
  pooledhttp::Response& resp = *sent.value();
  base::Result<std::string> answer = pooledhttp::ReadAll(*resp.body, kMaxAnswerBytes);
  if (!answer) return base::Error::wrap("oauth2: cannot fetch token: %w", answer.error());
  // Taken once the body has been read; the lifetime counts from here.
  const base::Time answeredAt = base::Time::utc(clock_.now());

  if (resp.statusCode < 200 || resp.statusCode > 299) {
    return refusal(config_, resp.statusCode, answer.value(), basic);
  }
  const std::string type = mediaType(resp.header.Get("Content-Type"));
  // `text/plain` is read as a form as well; every other type, and a missing one, is read as JSON.
  base::Result<Answer> parsed = type == "application/x-www-form-urlencoded" || type == "text/plain"
                                    ? parseFormAnswer(answer.value())
                                    : parseJSONAnswer(answer.value());
  if (!parsed) return parsed.error();
  if (parsed->accessToken.empty()) {
    return base::Error("oauth2: server response missing access_token");
  }
  oauth2::Token token;
  token.AccessToken = std::move(parsed->accessToken);
  token.TokenType = std::move(parsed->tokenType);
  token.RefreshToken = std::move(parsed->refreshToken);
  if (parsed->expiresIn) {
    // Brings the wider values the JSON branch lets through, negative integers and large floats,
    // into the range the time arithmetic can take. An answer at 12:00:00 with 3600 expires at
    // 13:00:00, so `Token()` fetches anew from 12:59:50.
    const std::int64_t lifetime = std::clamp(*parsed->expiresIn, -kMaxExpiresIn, kMaxExpiresIn);
    token.Expiry = base::Time::local(addSeconds(answeredAt, lifetime).toSystem());
  }
  return token;
}

}  // namespace oauth2

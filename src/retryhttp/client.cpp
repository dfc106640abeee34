#include "retryhttp/client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "pooledhttp/form.h"
#include "pooledhttp/pooled_transport.h"

namespace retryhttp {
namespace {

using pooledhttp::Response;

// `value` / 10^digits with the fraction's trailing zeros dropped: (1500, 3) -> "1.5".
std::string fixedFraction(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::uint64_t frac = value % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

// Logs through whichever kind of logger is set: `line` for a printf-style one, `msg` and `kv`
// for a levelled one at `level`.
enum class LogLevel { kDebug, kError };
void logTo(const AnyLogger& logger, const std::string& line, std::string_view msg, LogLevel level,
           const std::vector<base::LogField>& kv) {
  if (const auto* printf = std::get_if<std::shared_ptr<PrintfLogger>>(&logger)) {
    if (*printf) (*printf)->Printf(line);
  } else if (const auto* leveled = std::get_if<std::shared_ptr<LeveledLogger>>(&logger)) {
    if (!*leveled) return;
    if (level == LogLevel::kDebug) {
      (*leveled)->Debug(msg, kv);
    } else {
      (*leveled)->Error(msg, kv);
    }
  }
}

// "Mon, 02 Jan 2006 15:04:05 GMT" as seconds since the epoch; any zone abbreviation counts as
// UTC, as HTTP dates are always in GMT.
std::optional<std::int64_t> parseHTTPDate(std::string_view s) {
  static const char* weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() < 29) return std::nullopt;
  bool weekdayOk = false;
  for (const char* w : weekdays) weekdayOk = weekdayOk || s.substr(0, 3) == w;
  if (!weekdayOk || s.substr(3, 2) != ", ") return std::nullopt;
  // Exactly `len` digits; unsigned, so that no sign is taken.
  auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    unsigned v = 0;
    const char* end = s.data() + pos + len;
    const auto [at, problem] = std::from_chars(s.data() + pos, end, v);
    if (problem != std::errc() || at != end) return std::nullopt;
    return static_cast<int>(v);
  };
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == months[i]) month = i + 1;
  }
  std::optional<int> day = num(5, 2), year = num(12, 4), hh = num(17, 2), mm = num(20, 2),
                     ss = num(23, 2);
  if (!day || !year || !hh || !mm || !ss || month == 0 || s[7] != ' ' || s[11] != ' ' ||
      s[16] != ' ' || s[19] != ':' || s[22] != ':' || s[25] != ' ') {
    return std::nullopt;
  }
  std::string_view zone = s.substr(26);
  if (zone.size() < 3 || zone.size() > 5) return std::nullopt;
  for (char c : zone) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  return base::unixSecondsOf(*year, month, *day, *hh, *mm, *ss);
}

// Waits for `d` on the context's clock or until the context is done; true when the context
// ended the wait.
bool waitOrDone(const base::Context& ctx, Duration d) {
  return ctx.waitFor(std::max(d, Duration::zero()));
}

}  // namespace

std::string formatDuration(Duration d) {
  const std::int64_t v = d.count();
  if (v == 0) return "0s";
  const bool neg = v < 0;
  const std::uint64_t u =
      neg ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  std::string out = neg ? "-" : "";
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) return out + fixedFraction(u, 3) + "\u00b5s";
  if (u < 1000000000) return out + fixedFraction(u, 6) + "ms";
  const std::uint64_t hours = u / 3600000000000ULL;
  const std::uint64_t minutes = u / 60000000000ULL % 60;
  const std::string seconds = fixedFraction(u % 60000000000ULL, 9) + "s";
  if (hours > 0) return out + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds;
  if (minutes > 0) return out + std::to_string(minutes) + "m" + seconds;
  return out + seconds;
}

std::string redactURL(const pooledhttp::Request& req) { return base::RedactedOf(req.url); }

std::optional<Duration> parseRetryAfterHeader(const std::vector<std::string>& values,
                                              const base::Clock& clock) {
  if (values.empty() || values[0].empty()) return std::nullopt;
  const std::string& v = values[0];
  // A decimal integer that fits in 64 bits, with an optional sign.
  std::size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  bool digits = i < v.size();
  for (std::size_t k = i; k < v.size(); ++k) digits = digits && v[k] >= '0' && v[k] <= '9';
  if (digits) {
    errno = 0;
    char* end = nullptr;
    const long long secs = std::strtoll(v.c_str(), &end, 10);
    if (errno == 0 && end == v.c_str() + v.size()) {
      if (secs < 0) return std::nullopt;
      // Beyond what a duration holds: the longest one.
      if (secs > std::numeric_limits<std::int64_t>::max() / 1000000000) return Duration::max();
      return std::chrono::seconds(secs);
    }
  }
  std::optional<std::int64_t> at = parseHTTPDate(v);
  if (!at) return std::nullopt;
  const auto when = base::SystemTime(std::chrono::seconds(*at));
  const auto left = when - clock.now();
  if (left <= base::SystemTime::duration::zero()) return Duration::zero();
  return std::chrono::duration_cast<Duration>(left);
}

CheckResult baseRetryPolicy(const Response* resp, const base::Error* err) {
  if (err != nullptr) {
    // The transport marks the conditions that cannot pass from libcurl's result codes.
    if (err->is(base::ErrorKind::kUrl) &&
        (err->is(base::ErrorKind::kTooManyRedirects) ||
         err->is(base::ErrorKind::kUnsupportedScheme) || err->is(base::ErrorKind::kInvalidHeader) ||
         err->is(base::ErrorKind::kCertificateUntrusted))) {
      return {false, std::nullopt};
    }
    return {true, std::nullopt};
  }
  if (resp == nullptr) return {true, std::nullopt};
  const int status = resp->statusCode;
  if (status == 429) return {true, std::nullopt};
  if (status == 0 || (status >= 500 && status != 501)) return {true, std::nullopt};
  return {false, std::nullopt};
}

CheckResult DefaultRetryPolicy(const base::Context& ctx, const Response* resp,
                               const base::Error* err) {
  if (std::optional<base::Error> done = ctx.err()) return {false, std::move(done)};
  return baseRetryPolicy(resp, err);
}

Duration DefaultBackoff(Duration min, Duration max, int attemptNum, const Response* resp) {
  if (resp != nullptr && (resp->statusCode == 429 || resp->statusCode == 503)) {
    if (std::optional<Duration> wait = parseRetryAfterHeader(resp->header.Values("Retry-After"))) {
      return *wait;
    }
  }
  const double mult = std::pow(2.0, attemptNum) * static_cast<double>(min.count());
  // 2^63 and above cannot be held; a product that is not a whole number of nanoseconds
  // falls back to the longest wait as well.
  if (!(mult < 9223372036854775808.0) || !(mult > -9223372036854775808.0)) return max;
  const auto sleep = static_cast<std::int64_t>(mult);
  if (static_cast<double>(sleep) != mult || Duration(sleep) > max) return max;
  return Duration(sleep);
}

std::shared_ptr<pooledhttp::Transport> Client::transport() {
  std::call_once(clientInit_, [this] {
    if (!HTTPClient) HTTPClient = pooledhttp::DefaultPooledTransport();
  });
  return HTTPClient;
}

void Client::drainBody(Response& resp) {
  if (!resp.body) return;
  base::Result<std::string> drained = pooledhttp::ReadAll(*resp.body, 4096);
  if (!drained) {
    logTo(Logger, "[ERR] error reading response body: " + drained.error().message(),
          "error reading response body", LogLevel::kError, {base::errorField(drained.error())});
  }
  resp.body->Close();
}

// What one attempt left: its response or failures, and the policy's verdict.
struct Client::Attempt {
  std::unique_ptr<Response> resp;
  std::optional<base::Error> transportErr;
  std::optional<base::Error> handlerErr;
  std::optional<base::Error> checkErr;
  bool shouldRetry = false;

  const base::Error* failure() const {
    return handlerErr ? &*handlerErr : (transportErr ? &*transportErr : nullptr);
  }
};

namespace {

// The logger handed to the hooks: printf-style as it is, a levelled one lent Printf.
class HookLog {
 public:
  explicit HookLog(const AnyLogger& logger) {
    if (const auto* p = std::get_if<std::shared_ptr<retryhttp::PrintfLogger>>(&logger)) {
      log_ = p->get();
    } else if (const auto* l = std::get_if<std::shared_ptr<LeveledLogger>>(&logger)) {
      if (*l) {
        lent_ = std::make_unique<hookLogger>(**l);
        log_ = lent_.get();
      }
    }
  }
  retryhttp::PrintfLogger* get() const { return log_; }

 private:
  std::unique_ptr<hookLogger> lent_;
  retryhttp::PrintfLogger* log_ = nullptr;
};

}  // namespace

base::Result<std::unique_ptr<Response>> Client::Do(Request& req) {
  std::shared_ptr<pooledhttp::Transport> http = transport();
  pooledhttp::Request& raw = req.Raw();
  const std::string method = raw.method;
  const std::string url = redactURL(raw);
  // Built only when a retry or a failure needs it.
  const auto request = [&method, &url] { return method + " " + url; };
  std::string line;
  line.reserve(9 + method.size() + url.size());
  line.append("[DEBUG] ").append(method).append(" ").append(url);
  logTo(Logger, line, "performing request", LogLevel::kDebug, {{"method", method}, {"url", url}});
  // Whatever the caller held back to log with this line goes out before the request does, and
  // what the attempts log goes out as it comes.
  base::releaseHeldLines();
  const HookLog hookLog(Logger);
  // A policy cleared by the caller falls back to the default rather than failing every call.
  const CheckRetryFunc checkRetry = CheckRetry ? CheckRetry : CheckRetryFunc(DefaultRetryPolicy);

  Attempt attempt;
  std::optional<base::Error> prepareErr;
  int attempts = 0;
  for (int i = 0;; ++i) {
    attempt = Attempt();
    if (const ReaderFunc& source = req.bodySource()) {
      base::Result<std::unique_ptr<pooledhttp::BodyReader>> body = source();
      if (!body) {
        http->CloseIdleConnections();
        return body.error();
      }
      raw.body = std::move(*body);
    }
    attempt = send(*http, req, checkRetry, hookLog.get(), i);
    logAttempt(attempt, method, url, hookLog.get());
    attempts = i + 1;
    if (!attempt.shouldRetry || RetryMax - i <= 0) break;
    if (!attempt.transportErr && attempt.resp) drainBody(*attempt.resp);
    if (waitToRetry(raw.context, request(), attempt.resp.get(), i)) {
      http->CloseIdleConnections();
      return *raw.context.err();
    }
    // The finished attempt's response holds no reference to the request here, so the request
    // is reused as it is rather than copied.
    if (PrepareRetry) {
      if (base::Status prepared = PrepareRetry(raw); !prepared) {
        prepareErr = prepared.error();
        break;
      }
    }
  }
  if (!attempt.transportErr && !attempt.handlerErr && !attempt.checkErr && !prepareErr &&
      !attempt.shouldRetry) {
    return std::move(attempt.resp);
  }
  base::Result<std::unique_ptr<Response>> result =
      giveUp(std::move(attempt), prepareErr, request(), attempts);
  http->CloseIdleConnections();
  return result;
}

// Sends once and asks the policy (and, for a response it accepts, the request's own handler)
// whether to try again.
Client::Attempt Client::send(pooledhttp::Transport& http, Request& req,
                             const CheckRetryFunc& checkRetry, retryhttp::PrintfLogger* hookLog,
                             int attemptNum) {
  pooledhttp::Request& raw = req.Raw();
  if (RequestLogHook) RequestLogHook(hookLog, raw, attemptNum);
  Attempt a;
  base::Result<std::unique_ptr<Response>> sent = http.RoundTrip(raw);
  if (sent) {
    a.resp = std::move(*sent);
  } else {
    a.transportErr = sent.error();
  }
  CheckResult check =
      checkRetry(raw.context, a.resp.get(), a.transportErr ? &*a.transportErr : nullptr);
  a.shouldRetry = check.retry;
  a.checkErr = std::move(check.error);
  if (!a.shouldRetry && !a.transportErr && a.resp && req.responseHandler()) {
    if (base::Status handled = req.responseHandler()(*a.resp); !handled) {
      a.handlerErr = handled.error();
      check = checkRetry(raw.context, a.resp.get(), &*a.handlerErr);
      a.shouldRetry = check.retry;
      a.checkErr = std::move(check.error);
    }
  }
  return a;
}

// Logs the attempt's failure, or hands its response to the hook.
void Client::logAttempt(const Attempt& a, const std::string& method, const std::string& url,
                        retryhttp::PrintfLogger* hookLog) {
  if (const base::Error* failure = a.failure()) {
    logTo(Logger, "[ERR] " + method + " " + url + " request failed: " + failure->message(),
          "request failed", LogLevel::kError,
          {base::errorField(*failure), {"method", method}, {"url", url}});
  } else if (ResponseLogHook && a.resp) {
    ResponseLogHook(hookLog, *a.resp);
  }
}

// Logs the coming retry and waits for the back-off; true when the context ended the wait.
bool Client::waitToRetry(const base::Context& ctx, std::string desc, const Response* resp,
                         int attemptNum) {
  const int remain = RetryMax - attemptNum;
  const Duration wait = Backoff ? Backoff(RetryWaitMin, RetryWaitMax, attemptNum, resp)
                                : DefaultBackoff(RetryWaitMin, RetryWaitMax, attemptNum, resp);
  if (resp != nullptr) desc += " (status: " + std::to_string(resp->statusCode) + ")";
  logTo(Logger,
        "[DEBUG] " + desc + ": retrying in " + formatDuration(wait) + " (" +
            std::to_string(remain) + " left)",
        "retrying request", LogLevel::kDebug,
        {{"request", desc},
         {"timeout", formatDuration(wait)},
         {"remaining", std::to_string(remain)}});
  return waitOrDone(ctx, wait);
}

// The outcome of a request that did not succeed: the error handler's, or "giving up" with the
// failure that counts most.
base::Result<std::unique_ptr<Response>> Client::giveUp(Attempt last,
                                                       const std::optional<base::Error>& prepareErr,
                                                       const std::string& request, int attempts) {
  std::optional<base::Error> failure =
      prepareErr ? prepareErr
                 : (last.checkErr ? last.checkErr
                                  : (last.handlerErr ? last.handlerErr : last.transportErr));
  if (ErrorHandler) return ErrorHandler(std::move(last.resp), failure, attempts);
  if (last.resp) drainBody(*last.resp);
  last.resp.reset();
  const std::string text = request + " giving up after " + std::to_string(attempts) + " attempt(s)";
  return failure ? base::Error::wrap(text + ": %w", *failure) : base::Error(text);
}

base::Result<std::unique_ptr<Response>> Client::Get(std::string_view url) {
  base::Result<std::unique_ptr<Request>> req = NewRequest("GET", url);
  if (!req) return req.error();
  return Do(**req);
}

base::Result<std::unique_ptr<Response>> Client::Head(std::string_view url) {
  base::Result<std::unique_ptr<Request>> req = NewRequest("HEAD", url);
  if (!req) return req.error();
  return Do(**req);
}

base::Result<std::unique_ptr<Response>> Client::Post(std::string_view url, std::string contentType,
                                                     RawBody body) {
  base::Result<std::unique_ptr<Request>> req = NewRequest("POST", url, std::move(body));
  if (!req) return req.error();
  (*req)->Header().Set("Content-Type", std::move(contentType));
  return Do(**req);
}

base::Result<std::unique_ptr<Response>> Client::PostForm(
    std::string_view url, const std::vector<std::pair<std::string, std::string>>& values) {
  return Post(url, "application/x-www-form-urlencoded", pooledhttp::encodeFormPairs(values));
}

std::shared_ptr<Client> RoundTripper::get() {
  std::call_once(init_, [this] {
    if (!client_) client_ = NewClient();
  });
  return client_;
}

base::Result<std::unique_ptr<Response>> RoundTripper::RoundTrip(pooledhttp::Request& request) {
  std::shared_ptr<Client> client = get();
  base::Result<std::unique_ptr<Request>> req = FromRequest(request);
  if (!req) return req.error();
  base::Result<std::unique_ptr<Response>> resp = client->Do(**req);
  if (!resp && resp.error().kind() == base::ErrorKind::kUrl && resp.error().cause() != nullptr) {
    return *resp.error().cause();
  }
  return resp;
}

void RoundTripper::CloseIdleConnections() {
  std::shared_ptr<Client> client = get();
  if (client->HTTPClient) client->HTTPClient->CloseIdleConnections();
}

std::shared_ptr<pooledhttp::Transport> StandardClient(std::shared_ptr<Client> client) {
  return std::make_shared<RoundTripper>(std::move(client));
}

std::unique_ptr<Client> NewClient() { return NewClient(pooledhttp::DefaultPooledTransport()); }

std::unique_ptr<Client> NewClient(std::shared_ptr<pooledhttp::Transport> transport) {
  auto c = std::make_unique<Client>();
  c->HTTPClient = std::move(transport);
  c->Logger = std::shared_ptr<PrintfLogger>(std::make_shared<StderrLogger>());
  return c;
}

}  // namespace retryhttp

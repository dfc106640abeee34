#include "retryhttp/client.h"

#include <cmath>
#include <cstdio>
#include <thread>

#include "base/text.h"
#include "pooledhttp/pooled_transport.h"
#include "pooledhttp/url.h"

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

std::string redacted(const std::string& url) {
  return url.empty() ? std::string() : pooledhttp::redactPassword(url);
}

// Logs through whichever kind of logger is set: `line` for a printf-style one, `msg` and `kv`
// for a levelled one at `level`.
enum class LogLevel { kDebug, kError };
void logTo(const AnyLogger& logger, const std::string& line, std::string_view msg, LogLevel level,
           const std::vector<base::LogField>& kv) {
  if (const auto* printf = std::get_if<std::shared_ptr<Logger>>(&logger)) {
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

int daysIn(int month, int year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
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
  auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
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
  if (*day < 1 || *day > daysIn(month, *year) || *hh > 23 || *mm > 59 || *ss > 59) {
    return std::nullopt;
  }
  std::string_view zone = s.substr(26);
  if (zone.size() < 3 || zone.size() > 5) return std::nullopt;
  for (char c : zone) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  // Days from the civil date (proleptic Gregorian).
  const int y = month <= 2 ? *year - 1 : *year;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + *day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + *hh * 3600 + *mm * 60 + *ss;
}

// Waits for `d` or until the context is done; true when the context ended the wait.
bool waitOrDone(const base::Context& ctx, Duration d) {
  const auto until = base::Context::Clock::now() + d;
  for (;;) {
    const auto now = base::Context::Clock::now();
    if (ctx.waitFor(until > now ? until - now : base::Context::Clock::duration::zero())) {
      return true;
    }
    const auto after = base::Context::Clock::now();
    if (after >= until) return false;
    // The background context returns at once: it can never end the wait, so just sleep.
    if (ctx.deadline() == std::nullopt && !ctx.done()) std::this_thread::sleep_until(until);
  }
}

std::string formEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0xf];
    }
  }
  return out;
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

std::string redactURL(const pooledhttp::Request& req) { return redacted(req.url); }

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

base::Result<std::unique_ptr<Response>> Client::Do(Request& req) {
  std::shared_ptr<pooledhttp::Transport> http = transport();
  pooledhttp::Request& raw = req.Raw();
  const std::string method = raw.method;
  const std::string url = redactURL(raw);

  logTo(Logger, "[DEBUG] " + method + " " + url, "performing request", LogLevel::kDebug,
        {{"method", method}, {"url", url}});

  // The logger handed to the hooks: printf-style as it is, a levelled one lent Printf.
  std::unique_ptr<hookLogger> lent;
  retryhttp::Logger* hookLog = nullptr;
  if (const auto* p = std::get_if<std::shared_ptr<retryhttp::Logger>>(&Logger)) {
    hookLog = p->get();
  } else if (const auto* l = std::get_if<std::shared_ptr<LeveledLogger>>(&Logger)) {
    if (*l) {
      lent = std::make_unique<hookLogger>(**l);
      hookLog = lent.get();
    }
  }

  // A policy cleared by the caller falls back to the default rather than failing every call.
  const CheckRetryFunc checkRetry = CheckRetry ? CheckRetry : CheckRetryFunc(DefaultRetryPolicy);

  std::unique_ptr<Response> resp;
  std::optional<base::Error> transportErr;
  std::optional<base::Error> handlerErr;
  std::optional<base::Error> checkErr;
  std::optional<base::Error> prepareErr;
  bool shouldRetry = false;
  int attempts = 0;

  for (int i = 0;; ++i) {
    resp.reset();
    transportErr.reset();
    handlerErr.reset();
    checkErr.reset();

    if (const ReaderFunc& source = req.bodySource()) {
      base::Result<std::unique_ptr<pooledhttp::BodyReader>> body = source();
      if (!body) {
        http->CloseIdleConnections();
        return body.error();
      }
      raw.body = std::move(*body);
    }

    if (RequestLogHook) RequestLogHook(hookLog, raw, i);

    base::Result<std::unique_ptr<Response>> sent = http->RoundTrip(raw);
    if (sent) {
      resp = std::move(*sent);
    } else {
      transportErr = sent.error();
    }

    CheckResult check =
        checkRetry(raw.context, resp.get(), transportErr ? &*transportErr : nullptr);
    shouldRetry = check.retry;
    checkErr = std::move(check.error);

    if (!shouldRetry && !transportErr && resp && req.responseHandler()) {
      base::Status handled = req.responseHandler()(*resp);
      if (!handled) {
        handlerErr = handled.error();
        check = checkRetry(raw.context, resp.get(), &*handlerErr);
        shouldRetry = check.retry;
        checkErr = std::move(check.error);
      }
    }

    const base::Error* failure =
        handlerErr ? &*handlerErr : (transportErr ? &*transportErr : nullptr);
    if (failure != nullptr) {
      logTo(Logger, "[ERR] " + method + " " + url + " request failed: " + failure->message(),
            "request failed", LogLevel::kError,
            {base::errorField(*failure), {"method", method}, {"url", url}});
    } else if (ResponseLogHook && resp) {
      ResponseLogHook(hookLog, *resp);
    }

    attempts = i + 1;
    if (!shouldRetry) break;
    const int remain = RetryMax - i;
    if (remain <= 0) break;

    if (!transportErr && resp) drainBody(*resp);

    const Duration wait = Backoff ? Backoff(RetryWaitMin, RetryWaitMax, i, resp.get())
                                  : DefaultBackoff(RetryWaitMin, RetryWaitMax, i, resp.get());
    std::string desc = method + " " + url;
    if (resp) desc += " (status: " + std::to_string(resp->statusCode) + ")";
    logTo(Logger,
          "[DEBUG] " + desc + ": retrying in " + formatDuration(wait) + " (" +
              std::to_string(remain) + " left)",
          "retrying request", LogLevel::kDebug,
          {{"request", desc},
           {"timeout", formatDuration(wait)},
           {"remaining", std::to_string(remain)}});

    if (waitOrDone(raw.context, wait)) {
      http->CloseIdleConnections();
      return *raw.context.err();
    }

    // The finished attempt's response holds no reference to the request here, so the request
    // is reused as it is rather than copied.
    if (PrepareRetry) {
      base::Status prepared = PrepareRetry(raw);
      if (!prepared) {
        prepareErr = prepared.error();
        break;
      }
    }
  }

  if (!transportErr && !handlerErr && !checkErr && !prepareErr && !shouldRetry) return resp;

  std::optional<base::Error> failure =
      prepareErr ? prepareErr : (checkErr ? checkErr : (handlerErr ? handlerErr : transportErr));
  base::Result<std::unique_ptr<Response>> result = base::Error("");
  if (ErrorHandler) {
    result = ErrorHandler(std::move(resp), failure, attempts);
  } else {
    if (resp) drainBody(*resp);
    resp.reset();
    const std::string text =
        method + " " + url + " giving up after " + std::to_string(attempts) + " attempt(s)";
    result = failure ? base::Error::wrap(text + ": %w", *failure) : base::Error(text);
  }
  http->CloseIdleConnections();
  return result;
}

base::Result<std::unique_ptr<Response>> Client::Get(std::string url) {
  base::Result<std::unique_ptr<Request>> req = NewRequest("GET", std::move(url));
  if (!req) return req.error();
  return Do(**req);
}

base::Result<std::unique_ptr<Response>> Client::Head(std::string url) {
  base::Result<std::unique_ptr<Request>> req = NewRequest("HEAD", std::move(url));
  if (!req) return req.error();
  return Do(**req);
}

base::Result<std::unique_ptr<Response>> Client::Post(std::string url, std::string contentType,
                                                     RawBody body) {
  base::Result<std::unique_ptr<Request>> req = NewRequest("POST", std::move(url), std::move(body));
  if (!req) return req.error();
  (*req)->Header().Set("Content-Type", std::move(contentType));
  return Do(**req);
}

base::Result<std::unique_ptr<Response>> Client::PostForm(
    std::string url, const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::pair<std::string, std::string>> sorted = values;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string form;
  for (const auto& [k, v] : sorted) {
    if (!form.empty()) form += '&';
    form += formEscape(k) + "=" + formEscape(v);
  }
  return Post(std::move(url), "application/x-www-form-urlencoded", std::move(form));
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

std::unique_ptr<Client> NewClient() {
  auto c = std::make_unique<Client>();
  c->HTTPClient = pooledhttp::DefaultPooledTransport();
  c->Logger = std::shared_ptr<Logger>(std::make_shared<StderrLogger>());
  return c;
}

}  // namespace retryhttp

// The retrying HTTP client: sends a Request, retries transport failures and passing conditions
// (429, 5xx but 501) with exponential back-off or the server's Retry-After, and logs each request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "pooledhttp/http.h"
#include "retryhttp/request.h"

namespace retryhttp {

using Duration = std::chrono::nanoseconds;

// Durations as "1h0m0s", "2m30s", "1.5s", "500ms", "0s".
std::string formatDuration(Duration d);

// A printf-style logger; the message reaches it already formatted.
class PrintfLogger {
 public:
  virtual ~PrintfLogger() = default;
  virtual void Printf(std::string_view message) = 0;
};

// A levelled logger taking a message and key/value pairs.
class LeveledLogger {
 public:
  virtual ~LeveledLogger() = default;
  virtual void Error(std::string_view msg, const std::vector<base::LogField>& kv) = 0;
  virtual void Info(std::string_view msg, const std::vector<base::LogField>& kv) = 0;
  virtual void Debug(std::string_view msg, const std::vector<base::LogField>& kv) = 0;
  virtual void Warn(std::string_view msg, const std::vector<base::LogField>& kv) = 0;
};

// Lends a levelled logger the printf-style operation for the hooks: Printf goes to Info.
class hookLogger final : public PrintfLogger, public LeveledLogger {
 public:
  explicit hookLogger(LeveledLogger& inner) : inner_(inner) {}
  void Printf(std::string_view message) override { inner_.Info(message, {}); }
  void Error(std::string_view msg, const std::vector<base::LogField>& kv) override {
    inner_.Error(msg, kv);
  }
  void Info(std::string_view msg, const std::vector<base::LogField>& kv) override {
    inner_.Info(msg, kv);
  }
  void Debug(std::string_view msg, const std::vector<base::LogField>& kv) override {
    inner_.Debug(msg, kv);
  }
  void Warn(std::string_view msg, const std::vector<base::LogField>& kv) override {
    inner_.Warn(msg, kv);
  }

 private:
  LeveledLogger& inner_;
};

// The default logger: each message one line on standard error after "2006/01/02 15:04:05 ".
class StderrLogger final : public PrintfLogger {
 public:
  explicit StderrLogger(int fd = 2) : out_(fd, "", true) {}
  void Printf(std::string_view message) override { out_.print(message); }

 private:
  base::PlainLogger out_;
};

// One of the two logger kinds, or none.
using AnyLogger =
    std::variant<std::monostate, std::shared_ptr<PrintfLogger>, std::shared_ptr<LeveledLogger>>;

// What a retry policy decides: whether to try again, and a failure to report.
struct CheckResult {
  bool retry = false;
  std::optional<base::Error> error;
};

using CheckRetryFunc = std::function<CheckResult(
    const base::Context& ctx, const pooledhttp::Response* resp, const base::Error* err)>;
using BackoffFunc = std::function<Duration(Duration min, Duration max, int attemptNum,
                                           const pooledhttp::Response* resp)>;
using ErrorHandlerFunc = std::function<base::Result<std::unique_ptr<pooledhttp::Response>>(
    std::unique_ptr<pooledhttp::Response> resp, std::optional<base::Error> err, int numTries)>;
using RequestLogHookFunc =
    std::function<void(PrintfLogger* logger, pooledhttp::Request& req, int attemptNum)>;
using ResponseLogHookFunc = std::function<void(PrintfLogger* logger, pooledhttp::Response& resp)>;
using PrepareRetryFunc = std::function<base::Status(pooledhttp::Request& req)>;

// Retries on failures but the four that cannot pass (too many redirects, an unsupported
// scheme, an invalid header, an untrusted certificate), on 429, on status 0 and on 5xx but 501.
CheckResult baseRetryPolicy(const pooledhttp::Response* resp, const base::Error* err);
// The context's failure when it is done (no retry); otherwise baseRetryPolicy.
CheckResult DefaultRetryPolicy(const base::Context& ctx, const pooledhttp::Response* resp,
                               const base::Error* err);
// Retry-After of a 429 or 503 when usable, else min * 2^attempt bounded by max.
Duration DefaultBackoff(Duration min, Duration max, int attemptNum,
                        const pooledhttp::Response* resp);
// The wait a Retry-After header asks for (only the first value counts), or nullopt.
std::optional<Duration> parseRetryAfterHeader(const std::vector<std::string>& values,
                                              const base::Clock& clock = base::systemClock());

// The URL with the password of its user information replaced by "xxxxx".
std::string redactURL(const pooledhttp::Request& req);

class Client {
 public:
  std::shared_ptr<pooledhttp::Transport> HTTPClient;
  AnyLogger Logger;
  Duration RetryWaitMin = std::chrono::seconds(1);
  Duration RetryWaitMax = std::chrono::seconds(30);
  int RetryMax = 4;
  RequestLogHookFunc RequestLogHook;
  ResponseLogHookFunc ResponseLogHook;
  CheckRetryFunc CheckRetry = DefaultRetryPolicy;
  BackoffFunc Backoff = DefaultBackoff;
  ErrorHandlerFunc ErrorHandler;
  PrepareRetryFunc PrepareRetry;

  // Sends the request, retrying by the policy. On success the caller owns the response.
  base::Result<std::unique_ptr<pooledhttp::Response>> Do(Request& req);

  base::Result<std::unique_ptr<pooledhttp::Response>> Get(std::string_view url);
  base::Result<std::unique_ptr<pooledhttp::Response>> Head(std::string_view url);
  base::Result<std::unique_ptr<pooledhttp::Response>> Post(std::string_view url,
                                                           std::string contentType, RawBody body);
  base::Result<std::unique_ptr<pooledhttp::Response>> PostForm(
      std::string_view url, const std::vector<std::pair<std::string, std::string>>& values);

 private:
  struct Attempt;

  std::shared_ptr<pooledhttp::Transport> transport();
  void drainBody(pooledhttp::Response& resp);
  Attempt send(pooledhttp::Transport& http, Request& req, const CheckRetryFunc& checkRetry,
               retryhttp::PrintfLogger* hookLog, int attemptNum);
  void logAttempt(const Attempt& a, const std::string& method, const std::string& url,
                  retryhttp::PrintfLogger* hookLog);
  bool waitToRetry(const base::Context& ctx, std::string desc, const pooledhttp::Response* resp,
                   int attemptNum);
  base::Result<std::unique_ptr<pooledhttp::Response>> giveUp(
      Attempt last, const std::optional<base::Error>& prepareErr, const std::string& request,
      int attempts);

  std::once_flag clientInit_;
};

// A transport that sends every request through a Client, for code that takes a standard
// transport. A URL failure of Do is returned as its cause, so that it is not wrapped twice.
class RoundTripper final : public pooledhttp::Transport {
 public:
  // Without a client, one is made with NewClient at the first request.
  explicit RoundTripper(std::shared_ptr<Client> client = nullptr) : client_(std::move(client)) {}
  base::Result<std::unique_ptr<pooledhttp::Response>> RoundTrip(
      pooledhttp::Request& request) override;
  void CloseIdleConnections() override;

 private:
  std::shared_ptr<Client> get();

  std::once_flag init_;
  std::shared_ptr<Client> client_;
};

// A standard transport whose requests go through `client`.
std::shared_ptr<pooledhttp::Transport> StandardClient(std::shared_ptr<Client> client);

// A client with the defaults: a new pooled transport, the standard-error logger, waits of 1 s
// to 30 s and 4 retries.
std::unique_ptr<Client> NewClient();
// The same on `transport`.
std::unique_ptr<Client> NewClient(std::shared_ptr<pooledhttp::Transport> transport);

}  // namespace retryhttp

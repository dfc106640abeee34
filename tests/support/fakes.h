// Stand-ins for the two interfaces that reach outside the process: token sources and HTTP
// transports. Header-only and free of GoogleTest, so that fuzz targets can use them too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "oauth2/token.h"
#include "pooledhttp/http.h"

namespace testsupport {

// Hands out one token every time; without a token, fails with "no token today".
class FixedTokenSource final : public oauth2::TokenSource {
 public:
  FixedTokenSource() : FixedTokenSource(oauth2::Token{"t0ken", "Bearer", "", {}}) {}
  explicit FixedTokenSource(std::optional<oauth2::Token> token) : token_(std::move(token)) {}
  base::Result<oauth2::Token> Token() override {
    if (!token_) return base::Error("no token today");
    return *token_;
  }

 private:
  std::optional<oauth2::Token> token_;
};

// Hands out numbered tokens ("minted-1", "minted-2", ...) that live `lifetime` from the clock's
// present (no expiry for a zero lifetime), or fails with `failWith` while the test sets it. Every
// call counts, failed ones too.
class ScriptedTokenSource final : public oauth2::TokenSource {
 public:
  ScriptedTokenSource(const base::Clock& clock, std::chrono::seconds lifetime)
      : clock_(clock), lifetime_(lifetime) {}
  base::Result<oauth2::Token> Token() override {
    const int n = ++calls;
    if (failWith) return base::Error(*failWith);
    oauth2::Token t;
    t.AccessToken = "minted-" + std::to_string(n);
    t.TokenType = "Bearer";
    if (lifetime_.count() != 0) t.Expiry = base::Time::utc(clock_.now() + lifetime_);
    return t;
  }

  std::atomic<int> calls{0};
  std::optional<std::string> failWith;

 private:
  const base::Clock& clock_;
  std::chrono::seconds lifetime_;
};

// Answers every request with `status`, `body` and, when not empty, `contentType`. The members
// may change between requests.
class FixedAnswerTransport final : public pooledhttp::Transport {
 public:
  base::Result<std::unique_ptr<pooledhttp::Response>> RoundTrip(pooledhttp::Request&) override {
    auto resp = std::make_unique<pooledhttp::Response>();
    resp->statusCode = status;
    if (!contentType.empty()) resp->header.Set("Content-Type", contentType);
    resp->body = std::make_unique<pooledhttp::StringReader>(body);
    return resp;
  }
  void CloseIdleConnections() override {}

  int status = 200;
  std::string contentType;
  std::string body;
};

// What a recording transport saw of one request; the body is read to its end.
struct SentRequest {
  std::string method;
  std::string url;
  std::optional<std::string> authorization;
  std::optional<std::string> contentType;
  std::string body;
  std::int64_t contentLength = 0;
  std::optional<base::Context::Clock::time_point> deadline;
};

// Records every request, then fails it with `failure`: for code that must not reach the network,
// or of which only what it sends matters. Read `sent` once the requests are done.
class RecordingTransport : public pooledhttp::Transport {
 public:
  explicit RecordingTransport(std::string failure = "no network in this test")
      : failure_(std::move(failure)) {}

  base::Result<std::unique_ptr<pooledhttp::Response>> RoundTrip(pooledhttp::Request& req) final {
    std::lock_guard lock(mu_);
    SentRequest s;
    s.method = req.method;
    s.url = req.url.String();
    s.authorization = req.header.Get("Authorization");
    s.contentType = req.header.Get("Content-Type");
    s.contentLength = req.contentLength;
    s.deadline = req.context.deadline();
    if (req.body) {
      base::Result<std::string> body = pooledhttp::ReadAll(*req.body);
      s.body = body.ok() ? std::move(body).value() : "(unreadable: " + body.error().message() + ")";
    }
    sent.push_back(std::move(s));
    return answer();
  }
  void CloseIdleConnections() override {}

  std::vector<SentRequest> sent;

 protected:
  // The answer to the request just recorded; called with the lock held.
  virtual base::Result<std::unique_ptr<pooledhttp::Response>> answer() {
    return base::Error(failure_);
  }

 private:
  std::mutex mu_;
  std::string failure_;
};

// One answer of a scripted transport: a response, or a failure of the transport itself.
struct ScriptedAnswer {
  ScriptedAnswer(int s, std::string type, std::string b)
      : status(s), contentType(std::move(type)), body(std::move(b)) {}
  static ScriptedAnswer failing(std::string why) {
    ScriptedAnswer a(0, "", "");
    a.failure = std::move(why);
    return a;
  }

  int status;
  std::string contentType;  // set on the response when not empty
  std::string body;
  std::optional<std::string> failure;
};

// Records every request and answers from its script in order; the last answer repeats.
class ScriptedTransport final : public RecordingTransport {
 public:
  explicit ScriptedTransport(std::deque<ScriptedAnswer> script) : script_(std::move(script)) {}

 protected:
  base::Result<std::unique_ptr<pooledhttp::Response>> answer() override {
    if (script_.empty()) return base::Error("the script has no answer");
    const ScriptedAnswer a = script_.front();
    if (script_.size() > 1) script_.pop_front();
    if (a.failure) return base::Error(*a.failure);
    auto resp = std::make_unique<pooledhttp::Response>();
    resp->statusCode = a.status;
    if (!a.contentType.empty()) resp->header.Set("Content-Type", a.contentType);
    resp->body = std::make_unique<pooledhttp::StringReader>(a.body);
    return resp;
  }

 private:
  std::deque<ScriptedAnswer> script_;
};

}  // namespace testsupport

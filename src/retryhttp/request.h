// A request that may be sent more than once: the standard request plus a body source that gives
// the same bytes for every attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "pooledhttp/http.h"

namespace retryhttp {

// Produces a reader positioned at the start of the body; called once per attempt.
using ReaderFunc = std::function<base::Result<std::unique_ptr<pooledhttp::BodyReader>>()>;

// A reader that can tell how many unread bytes it holds.
class LenReader {
 public:
  virtual ~LenReader() = default;
  virtual std::size_t Len() const = 0;
};

// Checks the response of an attempt.
using ResponseHandlerFunc = std::function<base::Status(pooledhttp::Response&)>;

// The kinds of body a caller may give, tried in this order:
// - a body source, called once by SetBody for its length (the reader's Len when it has one);
// - bytes, sent whole on every attempt;
// - a byte reader, whose unread part is snapshotted by SetBody;
// - an input stream: a seekable one is moved to its start before every attempt and must stay
//   alive for the life of the request; one that cannot seek is read to its end by SetBody;
// - any other body reader, read to its end by SetBody;
// - none.
using RawBody =
    std::variant<std::monostate, ReaderFunc, std::string, std::shared_ptr<pooledhttp::StringReader>,
                 std::shared_ptr<std::istream>, std::shared_ptr<pooledhttp::BodyReader>>;

struct WriteToResult {
  std::int64_t written = 0;
  base::Status status;
};

class Request;
base::Result<std::unique_ptr<Request>> FromRequest(pooledhttp::Request request);

class Request {
 public:
  // Wraps a standard request whose body is left as it is.
  explicit Request(pooledhttp::Request request) : req_(std::move(request)) {}
  // A request without body, its standard request made in place.
  Request(std::string method, base::URL url, base::Context ctx) {
    req_.method = std::move(method);
    req_.url = std::move(url);
    req_.context = std::move(ctx);
  }

  // Derives the body source and content length; on failure nothing changes.
  base::Status SetBody(RawBody body);
  // The whole body; nullopt (and no failure) without a body source.
  base::Result<std::optional<std::string>> BodyBytes() const;
  // Copies the body to `out`; without a body source nothing is written.
  WriteToResult WriteTo(std::ostream& out) const;
  void SetResponseHandler(ResponseHandlerFunc handler) { responseHandler_ = std::move(handler); }
  // A new request with a copy of the wrapped one, the given context, and the same body source
  // and response handler; this one is left unchanged.
  std::unique_ptr<Request> WithContext(base::Context ctx) const;

  // The wrapped standard request and its parts.
  pooledhttp::Request& Raw() { return req_; }
  const pooledhttp::Request& Raw() const { return req_; }
  pooledhttp::Headers& Header() { return req_.header; }
  const pooledhttp::Headers& Header() const { return req_.header; }
  const std::string& Method() const { return req_.method; }
  const base::URL& URL() const { return req_.url; }
  const base::Context& Context() const { return req_.context; }
  std::int64_t ContentLength() const { return req_.contentLength; }
  void SetBasicAuth(std::string_view user, std::string_view password);
  std::optional<std::string> UserAgent() const { return req_.header.Get("User-Agent"); }

  const ReaderFunc& bodySource() const { return body_; }
  const ResponseHandlerFunc& responseHandler() const { return responseHandler_; }

 private:
  friend base::Result<std::unique_ptr<Request>> FromRequest(pooledhttp::Request request);

  ReaderFunc body_;  // empty for a request without body
  ResponseHandlerFunc responseHandler_;
  pooledhttp::Request req_;
};

// Builds the standard request (an invalid method or a URL that does not parse fails with its
// reason) and applies SetBody.
base::Result<std::unique_ptr<Request>> NewRequestWithContext(base::Context ctx, std::string method,
                                                             std::string_view url,
                                                             RawBody body = {});
// The same with the URL parsed already: a caller that sends to a few fixed URLs parses each once.
base::Result<std::unique_ptr<Request>> NewRequestWithContext(base::Context ctx, std::string method,
                                                             base::URL url, RawBody body = {});
base::Result<std::unique_ptr<Request>> NewRequest(std::string method, std::string_view url,
                                                  RawBody body = {});

// Wraps a standard request, deriving the body source from its body stream; its content length
// and get-body hook are left alone.
base::Result<std::unique_ptr<Request>> FromRequest(pooledhttp::Request request);

}  // namespace retryhttp

// The standard HTTP vocabulary of the program: headers, body streams, requests, responses and
// the transport interface that sends one request. Nothing here depends on libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"

namespace pooledhttp {

// Header fields in the order they were set; names compare without regard to letter case.
class Headers {
 public:
  void Set(std::string name, std::string value);  // replaces every value of that name
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  std::optional<std::string> Get(std::string_view name) const;  // the first value
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A stream of body bytes, read once from its start.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` bytes into `buf`; 0 means the end of the body.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  virtual void Close() {}
};

// Reads to the end (or up to `limit` bytes).
base::Result<std::string> ReadAll(BodyReader& body, std::size_t limit = SIZE_MAX);

// A reader over bytes it owns.
class StringReader final : public BodyReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  std::size_t Len() const { return data_.size() - pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// TLS client settings. Absent settings (std::nullopt where an optional is taken) mean the
// defaults: the server's certificate is verified against the system's trust store.
struct TLSConfig {
  bool insecureSkipVerify = false;
};

// Which redirects a transport follows for a request.
enum class RedirectPolicy {
  kFollow,      // up to 10, to http and https anywhere
  kSameOrigin,  // only within the request's scheme, host and port; any other one fails the request
};

// The standard request that a transport sends.
struct Request {
  std::string method = "GET";
  base::URL url;  // parsed once, by whoever made the request
  Headers header;
  base::Context context;
  // The body stream of this attempt; null for a request without body.
  std::shared_ptr<BodyReader> body;
  std::int64_t contentLength = 0;
  // Produces the body again from its start (used when the transport must resend it).
  std::function<base::Result<std::unique_ptr<BodyReader>>()> getBody;
  RedirectPolicy redirects = RedirectPolicy::kFollow;
};

struct Response {
  int statusCode = 0;
  Headers header;
  // Never null. The caller owns the response and closes the body when done; a body not read to
  // the end when closed costs its connection.
  std::unique_ptr<BodyReader> body;

  ~Response() {
    if (body) body->Close();
  }
};

// Sends one request and returns its response once the headers have arrived.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<std::unique_ptr<Response>> RoundTrip(Request& request) = 0;
  virtual void CloseIdleConnections() = 0;
};

// The connection-pooling transport on libcurl. Each one has its own connections.
class PooledTransport;

// The failure of a request as every transport reports it, `Post "<shownURL>": <cause>`, of kind
// kUrl; the caller hides the URL's password (base::URL::Redacted).
base::Error urlError(std::string_view method, std::string_view shownURL, base::Error cause);

// Whether the text is an HTTP token (RFC 9110): a valid method or header field name.
bool isToken(std::string_view text);

// A new transport, not shared with anyone else, with the program's limits and pool sizes.
std::shared_ptr<PooledTransport> DefaultPooledTransport();

}  // namespace pooledhttp

/*
 * Turns the forms a caller can give a request body in into one source function, which opens a
 * reader per call so that a retry can send the body again. The conversion is done by derive;
 * SetBody and FromRequest keep its source in body_, and BodyBytes and WriteTo call that source to
 * read the body out. The constructing functions settle the method, and the URL where it is text,
 * before a request exists to receive its body.
 */
#include "retryhttp/request.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <sstream>

#include "base/text.h"
#include "pooledhttp/form.h"

namespace retryhttp {
namespace {

using pooledhttp::BodyReader;
using pooledhttp::StringReader;

// Shares one in-memory body between attempts without copying it.
class SharedBytesReader final : public BodyReader, public LenReader {
 public:
  // `pos` must not exceed the data's size: the remaining length is an unsigned subtraction and
  // would wrap.
  explicit SharedBytesReader(std::shared_ptr<const std::string> data, std::size_t pos = 0)
      : data_(std::move(data)), pos_(pos) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // With 10 bytes, pos_ at 8 and n = 4, k is 2; the next call returns 0, which marks the end.
    const std::size_t k = std::min(n, data_->size() - pos_);
    if (k > 0) std::memcpy(buf, data_->data() + pos_, k);
    pos_ += k;
    return k;
  }
  std::size_t Len() const override { return data_->size() - pos_; }

 private:
  std::shared_ptr<const std::string> data_;
  std::size_t pos_;
};

// Reads a stream from where it stands; the stream belongs to the caller.
class IstreamReader final : public BodyReader {
 public:
  explicit IstreamReader(std::shared_ptr<std::istream> in) : in_(std::move(in)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (in_->bad()) return base::Error("read failure on body stream");
    // Reaching the end inside a read sets the fail bit but not the bad bit, so a short last piece
    // still counts as data: with 10 bytes left and n = 4096 this returns 10, then 0.
    in_->read(buf, static_cast<std::streamsize>(n));
    const std::streamsize got = in_->gcount();
    if (in_->bad()) return base::Error("read failure on body stream");
    return static_cast<std::size_t>(got);
  }

 private:
  std::shared_ptr<std::istream> in_;
};

// Each call of the source starts a new reader at position 0 over the same string, which stays
// alive as long as the source or one of its readers holds it.
ReaderFunc bytesSource(std::shared_ptr<const std::string> data) {
  return [data = std::move(data)]() -> base::Result<std::unique_ptr<BodyReader>> {
    return std::unique_ptr<BodyReader>(std::make_unique<SharedBytesReader>(data));
  };
}

std::optional<std::size_t> lenOf(BodyReader& r) {
  if (auto* lr = dynamic_cast<LenReader*>(&r)) return lr->Len();
  if (auto* sr = dynamic_cast<StringReader*>(&r)) return sr->Len();
  return std::nullopt;
}

// An empty source means no body. A contentLength of 0 stands for an empty body and also for one
// whose length could not be told.
struct Derived {
  ReaderFunc source;
  std::int64_t contentLength = 0;
};

base::Result<Derived> derive(RawBody body) {
  struct Visitor {
    base::Result<Derived> operator()(std::monostate) const { return Derived{}; }
    base::Result<Derived> operator()(ReaderFunc& fn) const {
      if (!fn) return Derived{};
      // The source is opened once here just to measure it, so a caller's function runs once more
      // than the body is sent.
      base::Result<std::unique_ptr<BodyReader>> r = fn();
      if (!r) return r.error();
      std::int64_t len = 0;
      if (*r) {
        if (std::optional<std::size_t> n = lenOf(**r)) len = static_cast<std::int64_t>(*n);
        (*r)->Close();
      }
      return Derived{std::move(fn), len};
    }
    base::Result<Derived> operator()(std::string& bytes) const {
      // The size is taken before the string is moved into shared ownership.
      const auto len = static_cast<std::int64_t>(bytes.size());
      return Derived{bytesSource(std::make_shared<const std::string>(std::move(bytes))), len};
    }
    base::Result<Derived> operator()(std::shared_ptr<StringReader>& reader) const {
      if (!reader) return Derived{};
      // A snapshot: later reads of the caller's reader do not change the body.
      const StringReader snapshot = *reader;
      const auto len = static_cast<std::int64_t>(snapshot.Len());
      ReaderFunc fn = [snapshot]() -> base::Result<std::unique_ptr<BodyReader>> {
        return std::unique_ptr<BodyReader>(std::make_unique<StringReader>(snapshot));
      };
      return Derived{std::move(fn), len};
    }
    base::Result<Derived> operator()(std::shared_ptr<std::istream>& in) const {
      if (!in) return Derived{};
      const std::istream::pos_type here = in->tellg();
      if (here != std::istream::pos_type(-1)) {
        // Seekable: rewound to its start before every attempt. Its length is what lies between
        // the start and the end.
        in->seekg(0, std::ios::end);
        const std::istream::pos_type end = in->tellg();
        // Measuring moved the stream to its end; this puts the caller's position back.
        in->seekg(here);
        // The end offset is the whole length because attempts start at offset 0: a 10-byte stream
        // standing at 4 gives 10, not 6.
        const std::int64_t len = end == std::istream::pos_type(-1) ? 0 : std::int64_t(end);
        ReaderFunc fn = [in]() -> base::Result<std::unique_ptr<BodyReader>> {
          // The previous attempt read to the end and left the fail bit set, with which seekg would
          // fail.
          in->clear();
          in->seekg(0, std::ios::beg);
          if (in->fail()) return base::Error("cannot seek body stream to its start");
          return std::unique_ptr<BodyReader>(std::make_unique<IstreamReader>(in));
        };
        return Derived{std::move(fn), len};
      }
      // A stream that cannot tell its position can be read only once, so the rest of it is kept in
      // memory and served as a string.
      IstreamReader reader(in);
      base::Result<std::string> all = pooledhttp::ReadAll(reader);
      if (!all) return all.error();
      return (*this)(*all);
    }
    base::Result<Derived> operator()(std::shared_ptr<BodyReader>& reader) const {
      if (!reader) return Derived{};
      base::Result<std::string> all = pooledhttp::ReadAll(*reader);
      if (!all) return all.error();
      return (*this)(*all);
    }
  };
  return std::visit(Visitor{}, body);
}

}  // namespace

base::Status Request::SetBody(RawBody body) {
  base::Result<Derived> d = derive(std::move(body));
  // A failure returns before anything is assigned, so the request keeps its earlier body and
  // length.
  if (!d) return d.error();
  body_ = std::move(d->source);
  req_.contentLength = d->contentLength;
  if (body_) {
    req_.getBody = body_;
  } else {
    req_.getBody = []() -> base::Result<std::unique_ptr<BodyReader>> {
      return std::unique_ptr<BodyReader>(std::make_unique<StringReader>(""));
    };
  }
  return base::okStatus();
}

// Gives nullopt when there is no body, but an empty string when the source yields a null reader.
base::Result<std::optional<std::string>> Request::BodyBytes() const {
  if (!body_) return std::optional<std::string>();
  base::Result<std::unique_ptr<BodyReader>> r = body_();
  if (!r) return r.error();
  if (!*r) return std::optional<std::string>(std::string());
  base::Result<std::string> all = pooledhttp::ReadAll(**r);
  (*r)->Close();
  if (!all) return all.error();
  return std::optional<std::string>(std::move(*all));
}

WriteToResult Request::WriteTo(std::ostream& out) const {
  WriteToResult res;
  if (!body_) return res;
  base::Result<std::unique_ptr<BodyReader>> r = body_();
  if (!r) {
    res.status = r.error();
    return res;
  }
  if (!*r) return res;
  char buf[16384];
  for (;;) {
    base::Result<std::size_t> n = (*r)->Read(buf, sizeof buf);
    if (!n) {
      res.status = n.error();
      break;
    }
    if (*n == 0) break;
    out.write(buf, static_cast<std::streamsize>(*n));
    if (!out) {
      // The failed piece is not counted: if an in-memory body of 20000 bytes fails on its second
      // write, `written` stays 16384.
      res.status = base::Error("short write");
      break;
    }
    res.written += static_cast<std::int64_t>(*n);
  }
  (*r)->Close();
  return res;
}

std::unique_ptr<Request> Request::WithContext(base::Context ctx) const {
  auto copy = std::make_unique<Request>(*this);
  copy->req_.context = std::move(ctx);
  return copy;
}

void Request::SetBasicAuth(std::string_view user, std::string_view password) {
  // The server splits the pair at the first colon, so the user name cannot contain one, while the
  // password can.
  req_.header.Set("Authorization", "Basic " + pooledhttp::base64Encode(std::string(user) + ":" +
                                                                       std::string(password)));
}

base::Result<std::unique_ptr<Request>> NewRequestWithContext(base::Context ctx, std::string method,
                                                             std::string_view url, RawBody body) {
  if (method.empty()) method = "GET";
  // Checked before the URL is parsed, so a bad method is the error reported when both are wrong.
  if (!pooledhttp::isToken(method)) {
    return base::Error("net/http: invalid method " + base::quote(method));
  }
  base::Result<base::URL> parsed = base::ParseURL(url);
  if (!parsed) return parsed.error();
  return NewRequestWithContext(std::move(ctx), std::move(method), std::move(*parsed),
                               std::move(body));
}

base::Result<std::unique_ptr<Request>> NewRequestWithContext(base::Context ctx, std::string method,
                                                             base::URL url, RawBody body) {
  if (method.empty()) method = "GET";
  if (!pooledhttp::isToken(method)) {
    return base::Error("net/http: invalid method " + base::quote(method));
  }
  auto req = std::make_unique<Request>(std::move(method), std::move(url), std::move(ctx));
  if (base::Status s = req->SetBody(std::move(body)); !s) return s.error();
  return req;
}

base::Result<std::unique_ptr<Request>> NewRequest(std::string method, std::string_view url,
                                                  RawBody body) {
  return NewRequestWithContext(base::Context(), std::move(method), url, std::move(body));
}

base::Result<std::unique_ptr<Request>> FromRequest(pooledhttp::Request request) {
  RawBody body;
  // Taken before the request is moved from below. derive then reads this reader to its end, which
  // uses it up for others sharing it.
  if (request.body) body = request.body;
  auto req = std::make_unique<Request>(std::move(request));
  base::Result<Derived> d = derive(std::move(body));
  if (!d) return d.error();
  // Only the source is kept; the request's contentLength stays as it came in, unlike in SetBody.
  req->body_ = std::move(d->source);
  return req;
}

}  // namespace retryhttp

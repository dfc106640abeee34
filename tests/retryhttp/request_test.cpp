#include <gtest/gtest.h>

#include <sstream>

#include "retryhttp/request.h"

namespace retryhttp {
namespace {

using pooledhttp::BodyReader;
using pooledhttp::StringReader;

class FailingReader final : public BodyReader {
 public:
  base::Result<std::size_t> Read(char*, std::size_t) override {
    return base::Error("disk on fire");
  }
};

// A stream over a buffer that refuses to seek, like a pipe.
class PipeBuf final : public std::stringbuf {
 public:
  explicit PipeBuf(const std::string& s) : std::stringbuf(s) {}

 protected:
  pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override {
    return pos_type(off_type(-1));
  }
  pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(off_type(-1)); }
};

struct PipeStream : std::istream {
  explicit PipeStream(const std::string& s) : std::istream(nullptr), buf(s) { rdbuf(&buf); }
  PipeBuf buf;
};

std::string readOnce(const Request& req) {
  base::Result<std::unique_ptr<BodyReader>> r = req.bodySource()();
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return "";
  return pooledhttp::ReadAll(**r).value();
}

TEST(RequestTest, EachBodyKindGivesTheSameBytesOnEveryAttempt) {
  auto partlyRead = std::make_shared<StringReader>("skipped|kept");
  char skip[8];
  ASSERT_EQ(partlyRead->Read(skip, 8).value(), 8u);
  auto seekable = std::make_shared<std::istringstream>("seekable");
  seekable->get();  // rewound anyway
  auto lenSource = [] {
    return base::Result<std::unique_ptr<BodyReader>>(std::make_unique<StringReader>("fn"));
  };

  const struct {
    const char* name;
    RawBody body;
    std::string want;
    std::int64_t wantLength;
  } cases[] = {
      {"bytes", std::string("{\"a\":1}"), "{\"a\":1}", 7},
      {"empty bytes", std::string(), "", 0},
      {"body source reporting its length", ReaderFunc(lenSource), "fn", 2},
      {"byte reader read in part", partlyRead, "kept", 4},
      {"seekable stream", std::shared_ptr<std::istream>(seekable), "seekable", 8},
      {"stream that cannot seek",
       std::shared_ptr<std::istream>(std::make_shared<PipeStream>("pipe")), "pipe", 4},
      {"other reader", std::shared_ptr<BodyReader>(std::make_shared<StringReader>("other")),
       "other", 5},
      {"empty other reader", std::shared_ptr<BodyReader>(std::make_shared<StringReader>("")), "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::unique_ptr<Request>> req =
        NewRequestWithContext(base::Context(), "POST", "http://h/x", c.body);
    ASSERT_TRUE(req.ok()) << req.error().message();
    EXPECT_EQ((*req)->ContentLength(), c.wantLength);
    ASSERT_TRUE((*req)->bodySource());
    EXPECT_EQ(readOnce(**req), c.want);
    EXPECT_EQ(readOnce(**req), c.want);
    EXPECT_EQ((*req)->BodyBytes().value(), c.want);
    base::Result<std::unique_ptr<BodyReader>> again = (*req)->Raw().getBody();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(pooledhttp::ReadAll(**again).value(), c.want);
  }
  // The caller's byte reader was left where it stood.
  EXPECT_EQ(partlyRead->Len(), 4u);
}

TEST(RequestTest, WithoutBodyHasNoSourceAndAnEmptyGetBody) {
  base::Result<std::unique_ptr<Request>> req = NewRequest("GET", "http://h/");
  ASSERT_TRUE(req.ok());
  EXPECT_FALSE((*req)->bodySource());
  EXPECT_EQ((*req)->ContentLength(), 0);
  base::Result<std::optional<std::string>> bytes = (*req)->BodyBytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, std::nullopt);
  base::Result<std::unique_ptr<BodyReader>> empty = (*req)->Raw().getBody();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(pooledhttp::ReadAll(**empty).value(), "");
  std::ostringstream out;
  WriteToResult w = (*req)->WriteTo(out);
  EXPECT_TRUE(w.status.ok());
  EXPECT_EQ(w.written, 0);
}

TEST(RequestTest, FailuresComeBackUnchanged) {
  const struct {
    const char* name;
    std::string method;
    std::string url;
    RawBody body;
    std::string want;
  } cases[] = {
      {"reader failing while read", "POST", "http://h/",
       std::shared_ptr<BodyReader>(std::make_shared<FailingReader>()), "disk on fire"},
      {"body source failing", "POST", "http://h/", ReaderFunc([] {
         return base::Result<std::unique_ptr<BodyReader>>(base::Error("no source"));
       }),
       "no source"},
      {"invalid method", "BAD METHOD", "http://h/", {}, "net/http: invalid method \"BAD METHOD\""},
      {"url that does not parse", "GET", "::", {}, "parse \"::\": missing protocol scheme"},
      {"invalid port",
       "GET",
       "http://h:x/",
       {},
       "parse \"http://h:x/\": invalid port \":x\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::unique_ptr<Request>> req =
        NewRequestWithContext(base::Context(), c.method, c.url, c.body);
    ASSERT_FALSE(req.ok());
    EXPECT_EQ(req.error().message(), c.want);
  }
}

TEST(RequestTest, SetBodyFailureChangesNothingAndWithContextCopies) {
  base::Result<std::unique_ptr<Request>> req =
      NewRequest("POST", "http://h/", std::string("first"));
  ASSERT_TRUE(req.ok());
  base::Status s = (*req)->SetBody(std::shared_ptr<BodyReader>(std::make_shared<FailingReader>()));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ((*req)->ContentLength(), 5);
  EXPECT_EQ((*req)->BodyBytes().value(), "first");

  (*req)->Header().Set("X-A", "1");
  base::Context ctx = base::Context().withCancel();
  std::unique_ptr<Request> copy = (*req)->WithContext(ctx);
  copy->Header().Set("X-A", "2");
  ctx.cancel();
  EXPECT_TRUE(copy->Context().done());
  EXPECT_FALSE((*req)->Context().done());
  EXPECT_EQ((*req)->Header().Get("X-A"), "1");
  EXPECT_EQ(copy->BodyBytes().value(), "first");

  std::ostringstream out;
  WriteToResult w = copy->WriteTo(out);
  EXPECT_TRUE(w.status.ok());
  EXPECT_EQ(w.written, 5);
  EXPECT_EQ(out.str(), "first");
}

TEST(RequestTest, FromRequestTakesTheBodyStream) {
  pooledhttp::Request raw;
  raw.method = "PUT";
  raw.url = base::ParseURL("http://h/").value();
  raw.body = std::make_shared<StringReader>("streamed");
  raw.contentLength = 8;
  base::Result<std::unique_ptr<Request>> req = FromRequest(raw);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ((*req)->BodyBytes().value(), "streamed");
  EXPECT_EQ((*req)->BodyBytes().value(), "streamed");
  EXPECT_EQ((*req)->ContentLength(), 8);
}

TEST(RequestTest, BasicAuth) {
  base::Result<std::unique_ptr<Request>> req = NewRequest("GET", "http://h/");
  ASSERT_TRUE(req.ok());
  (*req)->SetBasicAuth("Aladdin", "open sesame");
  EXPECT_EQ((*req)->Header().Get("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace
}  // namespace retryhttp

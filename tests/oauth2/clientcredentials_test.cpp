#include "oauth2/clientcredentials.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "pooledhttp/form.h"
#include "support/fakes.h"

namespace oauth2 {
namespace {

using namespace std::chrono_literals;
using pooledhttp::base64Encode;
using pooledhttp::queryEscape;
using testsupport::ScriptedAnswer;
using testsupport::ScriptedTransport;

const base::SystemTime kNow = base::parseRFC3339("2025-06-01T12:00:00Z")->toSystem();

ClientCredentialsConfig testConfig(std::string tokenURL = "https://idp.test/oauth2/token") {
  return {"my id", "s3cr+t/&", std::move(tokenURL), {}, {{"audience", "https://api.zel.cloud"}}};
}

const std::string kBasic = "Basic " + base64Encode("my+id:s3cr%2Bt%2F%26");
const std::string kOK = R"({"access_token":"at-1","token_type":"bearer","expires_in":3600})";

class ClientCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { resetAuthStyleCache(); }
  // Every request that reached a transport declared the length of the body it carried.
  void TearDown() override {
    for (const auto& transport : transports_) {
      for (const testsupport::SentRequest& s : transport->sent) {
        EXPECT_EQ(static_cast<std::size_t>(s.contentLength), s.body.size()) << s.body;
      }
    }
  }

  // Records every request and answers from `script` (the last answer repeats).
  std::shared_ptr<ScriptedTransport> scripted(std::deque<ScriptedAnswer> script) {
    transports_.push_back(std::make_shared<ScriptedTransport>(std::move(script)));
    return transports_.back();
  }

  base::ManualClock clock_{kNow};

 private:
  std::vector<std::shared_ptr<ScriptedTransport>> transports_;
};

TEST_F(ClientCredentialsTest, BasicAuthFirstWithAudience) {
  auto transport = scripted({{200, "application/json", kOK}});
  ClientCredentialsTokenSource src(testConfig(), transport, clock_);
  base::Result<Token> tok = src.Token();
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  EXPECT_EQ(tok->AccessToken, "at-1");
  EXPECT_EQ(tok->TokenType, "bearer");
  EXPECT_EQ(tok->Expiry, base::Time::local(kNow + 3600s));

  ASSERT_EQ(transport->sent.size(), 1u);
  const testsupport::SentRequest& s = transport->sent[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.url, "https://idp.test/oauth2/token");
  EXPECT_EQ(s.authorization, kBasic);
  EXPECT_EQ(s.contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(s.body, "audience=https%3A%2F%2Fapi.zel.cloud&grant_type=client_credentials");
  // The whole request runs under a 60-second limit.
  ASSERT_TRUE(s.deadline.has_value());
  EXPECT_LE(*s.deadline, base::Context::Clock::now() + 60s);
  EXPECT_GT(*s.deadline, base::Context::Clock::now() + 50s);
}

TEST_F(ClientCredentialsTest, FallsBackToFormFieldsOnceAndKeepsWhatWorked) {
  auto transport = scripted(
      {{401, "application/json", R"({"error":"invalid_client"})"}, {200, "application/json", kOK}});
  ClientCredentialsTokenSource src(testConfig(), transport, clock_);
  ASSERT_TRUE(src.Token().ok());
  ASSERT_EQ(transport->sent.size(), 2u);
  EXPECT_EQ(transport->sent[1].authorization, std::nullopt);
  EXPECT_EQ(transport->sent[1].body,
            "audience=https%3A%2F%2Fapi.zel.cloud&client_id=my+id&client_secret=s3cr%2Bt%2F%26&"
            "grant_type=client_credentials");

  // Later requests of the process, even from another source, go the way that worked.
  ClientCredentialsTokenSource other(testConfig(), transport, clock_);
  ASSERT_TRUE(other.Token().ok());
  ASSERT_EQ(transport->sent.size(), 3u);
  EXPECT_EQ(transport->sent[2].authorization, std::nullopt);
}

TEST_F(ClientCredentialsTest, RefusalShowsStatusAndAnswerButNeverTheSecret) {
  const std::string echoed =
      R"({"error":"invalid_client","got":"s3cr+t/&","form":"s3cr%2Bt%2F%26"})";
  auto transport = scripted({{400, "application/json", echoed}});
  ClientCredentialsTokenSource src(testConfig(), transport, clock_);
  base::Result<Token> tok = src.Token();
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(transport->sent.size(), 2u);
  EXPECT_EQ(tok.error().message(),
            "oauth2: cannot fetch token: 400 Bad Request\nResponse: "
            R"({"error":"invalid_client","got":"[redacted]","form":"[redacted]"})");
}

TEST_F(ClientCredentialsTest, RefusalHidesEveryEncodingOfTheSecretThatAProviderMayEcho) {
  // A quote, a backslash, a blank, "%", "+", "/" and a non-ASCII letter.
  const std::string secret = "s\"e\\c r%e+t/\xc3\xa9x";
  ClientCredentialsConfig config = testConfig();
  config.ClientSecret = secret;
  const struct {
    const char* name;
    std::string echoed;
  } cases[] = {
      {"raw", secret},
      {"JSON", "s\\\"e\\\\c r%e+t/\xc3\xa9x"},
      {"JSON, ASCII only", R"(s\"e\\c r%e+t\/\u00e9x)"},
      {"JSON, ASCII only, upper-case hex", R"(s\u0022e\u005Cc\u0020r%e\u002bt/\u00E9x)"},
      {"form, upper-case hex", "s%22e%5Cc+r%25e%2Bt%2F%C3%A9x"},
      {"form, lower-case hex, %20", "s%22e%5cc%20r%25e%2bt%2f%c3%a9x"},
      {"percent-encoded path, slash kept", "s%22e%5Cc%20r%25e%2Bt/%C3%A9x"},
      {"HTML", "s&quot;e\\c r%e+t/&#233;x"},
      {"Basic value", base64Encode("my+id:" + queryEscape(secret))},
      {"Basic of the plain pair", base64Encode("my id:" + secret)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetAuthStyleCache();
    auto transport = scripted(
        {{401, "application/json", "{\"error\":\"invalid_client\",\"got\":\"" + c.echoed + "\"}"}});
    ClientCredentialsTokenSource src(config, transport, clock_);
    base::Result<Token> tok = src.Token();
    ASSERT_FALSE(tok.ok());
    EXPECT_EQ(tok.error().message(),
              "oauth2: cannot fetch token: 401 Unauthorized\nResponse: "
              R"({"error":"invalid_client","got":"[redacted]"})");
  }
}

TEST_F(ClientCredentialsTest, RefusalCarriesTheStatusAndTheProvidersErrorCode) {
  const struct {
    int status;
    std::string body;
    std::string code;  // the refusal's detail
  } cases[] = {
      {401, R"({"error":"invalid_client","error_description":"no"})", "invalid_client"},
      {503, R"({"error":"temporarily_unavailable"})", "temporarily_unavailable"},
      {502, "<html>bad gateway</html>", ""},
      {400, R"({"error":7})", ""},
      {400, R"(["invalid_client"])", ""},
      // What the text hides, the field does not show.
      {401, R"({"error":"s3cr+t/&"})", "[redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    resetAuthStyleCache();
    ClientCredentialsTokenSource src(testConfig(),
                                     scripted({{c.status, "application/json", c.body}}), clock_);
    const base::Result<Token> tok = src.Token();
    ASSERT_FALSE(tok.ok());
    const base::Error* refused = tok.error().find(base::ErrorKind::kTokenRefused);
    ASSERT_NE(refused, nullptr) << tok.error().message();
    EXPECT_EQ(refused->code(), c.status);
    EXPECT_EQ(refused->detail(), c.code);
  }

  // An answer of 2xx that holds no token is no refusal.
  ClientCredentialsTokenSource empty(testConfig(), scripted({{200, "application/json", "{}"}}),
                                     clock_);
  const base::Result<Token> tok = empty.Token();
  ASSERT_FALSE(tok.ok());
  EXPECT_FALSE(tok.error().is(base::ErrorKind::kTokenRefused)) << tok.error().message();
}

TEST_F(ClientCredentialsTest, TransportFailureNamesTheRequest) {
  auto transport = scripted({ScriptedAnswer::failing("dial tcp 127.0.0.1:1: connection refused")});
  ClientCredentialsTokenSource src(testConfig("https://u:pw@idp.test/oauth2/token"), transport,
                                   clock_);
  base::Result<Token> tok = src.Token();
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().message(),
            "Post \"https://u:xxxxx@idp.test/oauth2/token\": dial tcp 127.0.0.1:1: connection "
            "refused");
  EXPECT_TRUE(tok.error().is(base::ErrorKind::kUrl));
}

TEST_F(ClientCredentialsTest, AnswerForms) {
  const struct {
    const char* name;
    std::string contentType;
    std::string body;
    std::string token;  // empty: a failure
    std::string refresh;
    std::optional<std::chrono::seconds> expiresIn;
    std::string failure;
  } cases[] = {
      {"json", "application/json; charset=utf-8",
       R"({"access_token":"a","refresh_token":"r","expires_in":60})", "a", "r", 60s, ""},
      {"json string lifetime", "application/json", R"({"access_token":"a","expires_in":"120"})",
       "a", "", 120s, ""},
      {"huge lifetime is a century", "application/json",
       R"({"access_token":"a","expires_in":18446744073709551615})", "a", "", 3153600000s, ""},
      {"no lifetime", "application/json", R"({"access_token":"a"})", "a", "", std::nullopt, ""},
      {"form", "application/x-www-form-urlencoded",
       "access_token=a%2Bb&token_type=bearer&expires_in=30", "a+b", "", 30s, ""},
      {"text/plain is form", "text/plain", "access_token=a&refresh_token=r", "a", "r", std::nullopt,
       ""},
      {"missing token", "application/json", R"({"token_type":"bearer"})", "", "", std::nullopt,
       "oauth2: server response missing access_token"},
      {"not json", "application/json", "at-secret-garbage", "", "", std::nullopt,
       "oauth2: cannot parse json: the answer is not JSON"},
      {"NUL and more after the object", "application/json",
       std::string(R"({"access_token":"a"})") + '\0' + "junk", "", "", std::nullopt,
       "oauth2: cannot parse json: the answer is not JSON"},
      {"bad lifetime", "application/json", R"({"access_token":"a","expires_in":"soon"})", "", "",
       std::nullopt, "oauth2: cannot parse json: expires_in is not a number"},
      // Lifetimes as text: one sign, blanks around, digits beyond any integer type.
      {"signed string lifetime", "application/json", R"({"access_token":"a","expires_in":" +90 "})",
       "a", "", 90s, ""},
      {"negative string lifetime", "application/json", R"({"access_token":"a","expires_in":"-30"})",
       "a", "", -30s, ""},
      {"string lifetime beyond any integer", "application/json",
       R"({"access_token":"a","expires_in":"99999999999999999999999"})", "a", "", 3153600000s, ""},
      {"form lifetime beyond a century", "application/x-www-form-urlencoded",
       "access_token=a&expires_in=-3153600001", "a", "", -3153600000s, ""},
      {"two signs", "application/json", R"({"access_token":"a","expires_in":"--5"})", "", "",
       std::nullopt, "oauth2: cannot parse json: expires_in is not a number"},
      {"a sign alone", "application/x-www-form-urlencoded", "access_token=a&expires_in=%2B", "", "",
       std::nullopt, "oauth2: cannot parse expires_in of the token answer"},
      {"digits then a letter", "application/json", R"({"access_token":"a","expires_in":"12a"})", "",
       "", std::nullopt, "oauth2: cannot parse json: expires_in is not a number"},
      // What the library would refuse or misread stays refused.
      {"byte order mark", "application/json", "\xEF\xBB\xBF{\"access_token\":\"a\"}", "", "",
       std::nullopt, "oauth2: cannot parse json: the answer is not JSON"},
      {"invalid UTF-8", "application/json", "{\"access_token\":\"a\xFF\"}", "", "", std::nullopt,
       "oauth2: cannot parse json: the answer is not JSON"},
      {"lone surrogate", "application/json", R"({"access_token":"a\ud800"})", "", "", std::nullopt,
       "oauth2: cannot parse json: the answer is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetAuthStyleCache();
    auto transport = scripted({{200, c.contentType, c.body}});
    ClientCredentialsTokenSource src(testConfig(), transport, clock_);
    base::Result<Token> tok = src.Token();
    if (c.token.empty()) {
      ASSERT_FALSE(tok.ok());
      EXPECT_EQ(tok.error().message(), c.failure);
      continue;
    }
    ASSERT_TRUE(tok.ok()) << tok.error().message();
    EXPECT_EQ(tok->AccessToken, c.token);
    EXPECT_EQ(tok->RefreshToken, c.refresh);
    if (c.expiresIn) {
      EXPECT_EQ(tok->Expiry, base::Time::local(kNow + *c.expiresIn));
    } else {
      EXPECT_TRUE(tok->Expiry.isZero());
    }
  }
}

TEST_F(ClientCredentialsTest, KeptTokenIsReusedUntilTenSecondsBeforeExpiry) {
  auto transport =
      scripted({{200, "application/json", R"({"access_token":"first","expires_in":60})"},
                {200, "application/json", R"({"access_token":"second"})"}});
  ClientCredentialsTokenSource src(testConfig(), transport, clock_);
  ASSERT_EQ(src.Token()->AccessToken, "first");
  clock_.advance(49s);
  EXPECT_EQ(src.Token()->AccessToken, "first");
  clock_.advance(1s);  // exactly ten seconds left: no longer valid
  EXPECT_EQ(src.Token()->AccessToken, "second");
  // A token without expiry stays for good.
  clock_.advance(24h * 365);
  EXPECT_EQ(src.Token()->AccessToken, "second");
  EXPECT_EQ(transport->sent.size(), 2u);
}

TEST_F(ClientCredentialsTest, TwoThreadsCauseOneRequest) {
  auto transport = scripted({{200, "application/json", kOK}});
  ClientCredentialsTokenSource src(testConfig(), transport, clock_);
  std::thread a([&] { EXPECT_TRUE(src.Token().ok()); });
  std::thread b([&] { EXPECT_TRUE(src.Token().ok()); });
  a.join();
  b.join();
  EXPECT_EQ(transport->sent.size(), 1u);
}

}  // namespace
}  // namespace oauth2

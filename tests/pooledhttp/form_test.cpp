#include "pooledhttp/form.h"

#include <gtest/gtest.h>

namespace pooledhttp {
namespace {

TEST(Form, EscapingAndBase64) {
  const struct {
    std::string raw;
    const char* escaped;
  } escapes[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b+c&d=e/f:g", "a+b%2Bc%26d%3De%2Ff%3Ag"},
      {"\xC3\xA9\x01", "%C3%A9%01"},
      {"", ""},
  };
  for (const auto& c : escapes) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(queryEscape(c.raw), c.escaped);
    std::string back;
    ASSERT_TRUE(queryUnescape(c.escaped, back));
    EXPECT_EQ(back, c.raw);
  }
  std::string out;
  EXPECT_FALSE(queryUnescape("%", out));
  EXPECT_FALSE(queryUnescape("%4", out));
  EXPECT_FALSE(queryUnescape("%zz", out));

  const struct {
    const char* raw;
    const char* encoded;
  } b64[] = {{"", ""},
             {"f", "Zg=="},
             {"fo", "Zm8="},
             {"foo", "Zm9v"},
             {"foob", "Zm9vYg=="},
             {"id:s%2Bcret", "aWQ6cyUyQmNyZXQ="},
             {"\xFF\xFE\xFD", "//79"}};
  for (const auto& c : b64) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(base64Encode(c.raw), c.encoded);
  }
}

TEST(Form, EncodeSortsAndParseTakesFirstValue) {
  EXPECT_EQ(encodeForm({{"grant_type", "client_credentials"}, {"audience", "https://a.b"}}),
            "audience=https%3A%2F%2Fa.b&grant_type=client_credentials");
  FormValues parsed = parseForm("b=2&a=1&a=3&&bad=%zz&flag&c=x+y%21");
  EXPECT_EQ(parsed, (FormValues{{"a", "1"}, {"b", "2"}, {"flag", ""}, {"c", "x y!"}}));
  // A list keeps every value of a key, in the order given.
  EXPECT_EQ(encodeFormPairs({{"b", "2 3"}, {"a", "x&y"}, {"b", "1"}, {"a", "0"}}),
            "a=x%26y&a=0&b=2+3&b=1");
}

}  // namespace
}  // namespace pooledhttp

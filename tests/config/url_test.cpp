#include "config/url.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(URL, ParsesAndPrints) {
  const struct {
    const char* text;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* printed;
  } cases[] = {
      {"https://auth.zel.cloud", "https", "auth.zel.cloud", "", "", "https://auth.zel.cloud"},
      {"HTTPS://Auth.Example:8443/a%20b/c?x=1&y#frag", "https", "Auth.Example:8443", "/a b/c",
       "x=1&y", "https://Auth.Example:8443/a%20b/c?x=1&y#frag"},
      {"https://user:pw@[::1]:99/", "https", "[::1]:99", "/", "", "https://user:pw@[::1]:99/"},
      {"http://127.0.0.1:1234", "http", "127.0.0.1:1234", "", "", "http://127.0.0.1:1234"},
      {"", "", "", "", "", ""},
      {"auth.zel.cloud", "", "", "auth.zel.cloud", "", "auth.zel.cloud"},
      {"/just/a/path", "", "", "/just/a/path", "", "/just/a/path"},
      {"mailto:someone@example.com", "mailto", "", "", "", "mailto:someone@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<URL> u = ParseURL(c.text);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->String(), c.printed);
  }
  base::Result<URL> withPassword = ParseURL("https://me:secret@host/x");
  ASSERT_TRUE(withPassword.ok());
  EXPECT_EQ(withPassword->Redacted(), "https://me:xxxxx@host/x");
  EXPECT_EQ(withPassword->Hostname(), "host");
  base::Result<URL> v6 = ParseURL("https://[fe80::1]:8443");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->Hostname(), "fe80::1");
  EXPECT_EQ(v6->Port(), "8443");
}

TEST(URL, Failures) {
  const struct {
    const char* text;
    const char* failure;
  } cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"https://host:port", R"(parse "https://host:port": invalid port ":port" after host)"},
      {"https://[::1", R"(parse "https://[::1": missing ']' in host)"},
      {"https://ho st", R"(parse "https://ho st": invalid character " " in host name)"},
      {"https://h/%zz", R"(parse "https://h/%zz": invalid URL escape "%zz")"},
      {"https://h/\n", R"(parse "https://h/\n": net/url: invalid control character in URL)"},
      {"a:b/c", nullptr},
      {"a/b:c", nullptr},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"https://us\"er@h", R"(parse "https://us\"er@h": net/url: invalid userinfo)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<URL> u = ParseURL(c.text);
    if (c.failure == nullptr) {
      EXPECT_TRUE(u.ok()) << u.error().message();
    } else {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().message(), c.failure);
    }
  }
}

}  // namespace
}  // namespace config

#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(URL, ParsesAndPrints) {
  const struct {
    const char* text;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* printed;
    const char* redacted;  // nullptr: as printed
  } cases[] = {
      {"https://auth.zel.cloud", "https", "auth.zel.cloud", "", "", "https://auth.zel.cloud",
       nullptr},
      {"HTTPS://Auth.Example:8443/a%20b/c?x=1&y#frag", "https", "Auth.Example:8443", "/a b/c",
       "x=1&y", "https://Auth.Example:8443/a%20b/c?x=1&y#frag", nullptr},
      {"https://user:pw@[::1]:99/", "https", "[::1]:99", "/", "", "https://user:pw@[::1]:99/",
       "https://user:xxxxx@[::1]:99/"},
      {"http://127.0.0.1:1234", "http", "127.0.0.1:1234", "", "", "http://127.0.0.1:1234", nullptr},
      {"", "", "", "", "", "", nullptr},
      {"auth.zel.cloud", "", "", "auth.zel.cloud", "", "auth.zel.cloud", nullptr},
      {"/just/a/path", "", "", "/just/a/path", "", "/just/a/path", nullptr},
      {"mailto:someone@example.com", "mailto", "", "", "", "mailto:someone@example.com", nullptr},
      {"http://127.0.0.1:1/x", "http", "127.0.0.1:1", "/x", "", "http://127.0.0.1:1/x", nullptr},
      {"https://user:pa%40ss@host.example/p?q=1", "https", "host.example", "/p", "q=1",
       "https://user:pa%40ss@host.example/p?q=1", "https://user:xxxxx@host.example/p?q=1"},
      {"https://user@host/", "https", "host", "/", "", "https://user@host/", nullptr},
      {"http://[::1]:8080/", "http", "[::1]:8080", "/", "", "http://[::1]:8080/", nullptr},
      // A path written with escapes that need not be there is sent as it was written.
      {"https://h/projects/a%2Fb%2C/x", "https", "h", "/projects/a/b,/x", "",
       "https://h/projects/a%2Fb%2C/x", nullptr},
      // The query is kept as written, escapes and all.
      {"http://h/?a=%zz&b=%41", "http", "h", "/", "a=%zz&b=%41", "http://h/?a=%zz&b=%41", nullptr},
      // An escaped host name means the name itself: the connection, the proxy rules and the
      // failure texts all see "exAmple.com".
      {"http://ex%41mple.com/", "http", "exAmple.com", "/", "", "http://exAmple.com/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<URL> u = ParseURL(c.text);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->String(), c.printed);
    EXPECT_EQ(u->Redacted(), c.redacted != nullptr ? c.redacted : c.printed);
  }
  Result<URL> withPassword = ParseURL("https://me:secret@host/x");
  ASSERT_TRUE(withPassword.ok());
  EXPECT_EQ(withPassword->Redacted(), "https://me:xxxxx@host/x");
  EXPECT_EQ(withPassword->Hostname(), "host");
  Result<URL> v6 = ParseURL("https://[fe80::1]:8443");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->Hostname(), "fe80::1");
  EXPECT_EQ(v6->Port(), "8443");
}

TEST(URL, PortOrTheSchemesDefault) {
  const struct {
    const char* text;
    const char* port;
  } cases[] = {
      {"http://h/", "80"},        {"https://h/", "443"},       {"HTTPS://h", "443"},
      {"http://h:8080/", "8080"}, {"https://[::1]:99/", "99"}, {"ftp://h/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseURL(c.text).value().PortOrDefault(), c.port);
  }
}

TEST(CleanPath, LexicalOnly) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"", "."},         {"/", "/"},          {"//a//b//", "/a/b"},       {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"}, {"/../../a", "/a"},  {"a/../../b", "../b"},      {"./a/", "a"},
      {"a/..", "."},     {"/a/b/../..", "/"}, {"/p%2F..%2Fq/../x", "/x"}, {"/.../a", "/.../a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path), c.want);
  }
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
      {"::", R"(parse "::": missing protocol scheme)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://a%zzb/", R"(parse "http://a%zzb/": invalid URL escape "%zz")"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<URL> u = ParseURL(c.text);
    if (c.failure == nullptr) {
      EXPECT_TRUE(u.ok()) << u.error().message();
    } else {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().message(), c.failure);
    }
  }
}

}  // namespace
}  // namespace base

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pooledhttp/proxy.h"

namespace pooledhttp {
namespace {

TEST(ProxyForURLTest, FollowsTheEnvironmentRules) {
  const struct {
    std::map<std::string, std::string, std::less<>> env;
    std::string url;
    std::string want;
  } cases[] = {
      {{{"HTTP_PROXY", "proxy:3128"}}, "http://example.com/", "http://proxy:3128"},
      {{{"http_proxy", "http://lower:1"}}, "http://example.com/", "http://lower:1"},
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}},
       "http://a.b/",
       "http://upper:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "https://p:1"}}, "https://example.com/", "https://p:1"},
      {{{"https_proxy", "socks5://p:1"}}, "https://example.com/", "socks5://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.1:8443/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://localhost/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://api.example.com/",
       ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".example.com"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.com, *"}}, "https://x.y/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ample.com"}},
       "https://example.com/",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}},
       "https://example.com/",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}},
       "https://example.com:8443/",
       ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}},
       "https://a.example.com/",
       ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "[fd00::1]:443"}}, "https://[fd00::1]/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "[fd00::1]:8443"}},
       "https://[fd00::1]/",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "fd00::1"}}, "https://[fd00::1]:9/", ""},
      // Entries that name no host exempt nothing.
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ":443,[],[]:443"}},
       "https://example.com/",
       "http://p:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(proxyForURL(base::mapEnv(c.env), base::ParseURL(c.url).value()), c.want);
  }
}

}  // namespace
}  // namespace pooledhttp

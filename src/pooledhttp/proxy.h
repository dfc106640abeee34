// Which proxy a request goes through, by the environment variables every HTTP client reads.
#pragma once

#include <string>

#include "base/env.h"
#include "base/url.h"

namespace pooledhttp {

// The proxy URL for a request URL by the usual environment rules ("" for a direct connection):
// HTTP_PROXY/http_proxy for http, HTTPS_PROXY/https_proxy for https (upper case first), unless
// NO_PROXY/no_proxy names the host; loopback hosts never go through a proxy.
std::string proxyForURL(const base::EnvLookup& env, const base::URL& url);

}  // namespace pooledhttp

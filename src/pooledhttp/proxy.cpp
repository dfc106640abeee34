/*
 * Picks the proxy for a request URL from environment variables, read through a lookup that the
 * caller passes in. proxyForURL takes the variable for the URL's scheme, stops early on an empty
 * value or a loopback host, then tests host and port against the comma-separated exemption list.
 * The first entry that matches means a direct connection, returned as an empty string.
 */
#include "pooledhttp/proxy.h"

#include <optional>
#include <utility>

#include "base/text.h"

namespace pooledhttp {
namespace {

bool isLoopback(const std::string& host) {
  if (base::equalFold(host, "localhost")) return true;
  if (host == "::1") return true;
  return host.rfind("127.", 0) == 0;
}

// A variable set to the empty string counts as unset, so an empty HTTPS_PROXY falls through to
// https_proxy.
std::string firstSet(const base::EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    std::optional<std::string> v = env(name);
    if (v && !v->empty()) return *v;
  }
  return std::string();
}

// Whether one NO_PROXY entry (lower case, trimmed, not empty) exempts the host and port.
bool noProxyEntryMatches(std::string entry, const std::string& host, const std::string& port) {
  if (entry == "*") return true;
  // An entry may carry a port, which must then match too. IPv6 literals come bracketed; an
  // unbracketed entry with several colons is an address without a port.
  std::string entryPort;
  const std::size_t colon = entry.rfind(':');
  const std::size_t bracket = entry.rfind(']');
  const bool hasPort = colon != std::string::npos &&
                       (bracket != std::string::npos ? colon > bracket : entry.find(':') == colon);
  if (hasPort) {
    entryPort = entry.substr(colon + 1);
    entry.resize(colon);
  }
  if (!entry.empty() && entry.front() == '[' && entry.back() == ']') {
    entry = entry.substr(1, entry.size() - 2);
  }
  if (entry.empty() || (!entryPort.empty() && entryPort != port)) return false;
  // "*.example.com" becomes ".example.com", so both spellings share the tests below.
  if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
  if (entry == host) return true;
  // The leading dot holds the match to a label boundary: "example.com" covers "a.example.com" but
  // not "notexample.com".
  const std::string suffix = entry.front() == '.' ? entry : "." + entry;
  if (host.size() > suffix.size() &&
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return true;
  }
  // A dotted entry covers the bare domain too: ".example.com" matches "example.com".
  return entry.front() == '.' && host == entry.substr(1);
}

}  // namespace

std::string proxyForURL(const base::EnvLookup& env, const base::URL& url) {
  std::string proxy;
  if (url.Scheme == "https") {
    proxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
  } else if (url.Scheme == "http") {
    proxy = firstSet(env, "HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return "";
  const std::string host = base::toLower(url.Hostname());
  if (isLoopback(host)) return "";
  const std::string port = url.PortOrDefault();
  const std::string noProxy = firstSet(env, "NO_PROXY", "no_proxy");
  std::size_t start = 0;
  // An empty list or a trailing comma yields one last empty entry, which is skipped; start then
  // passes the size and ends the loop.
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = base::toLower(base::trimSpace(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (!entry.empty() && noProxyEntryMatches(std::move(entry), host, port)) return "";
  }
  if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
  return proxy;
}

}  // namespace pooledhttp

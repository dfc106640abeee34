// The per-user token cache file, shared with the platform's other programs: its path, its exact
// JSON form, and reading and replacing it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/time.h"

namespace tokencache {

struct cacheEntry {
  std::string AccessToken;       // "access_token", left out when empty
  std::string RefreshToken;      // "refresh_token", left out when empty
  base::Time AccessTokenExpiry;  // "access_token_expiry", always written

  bool operator==(const cacheEntry&) const = default;
};

struct tokenCache {
  std::optional<cacheEntry> Login;                      // "login"
  std::map<std::string, cacheEntry> ServicePrincipals;  // "service-principals"
  std::map<std::string, cacheEntry> Workloads;          // "workloads"

  bool operator==(const tokenCache&) const = default;
};

// The file's text: keys in fixed order, map keys ascending, four-space indent, no final line
// break, "{}" for an empty cache.
std::string encodeCache(const tokenCache& cache);

// Reads what it can: on a failure the cache holds the parts that were decoded. Failure texts
// name keys, never values, as values may be tokens.
struct decodeResult {
  tokenCache cache;
  std::optional<base::Error> failure;
  // The file's text as read, when it could be read (not when it was missing or unreadable).
  std::optional<std::string> text;
};
decodeResult decodeCache(std::string_view text);

// "<home>/.config/zel/creds-cache.json", HOME taken from `env`.
base::Result<std::string> TokenCacheFile(const base::EnvLookup& env);

// Lexical clean-up of a path: repeated and trailing separators, "." and ".." resolved.
std::string cleanPath(std::string_view path);

// A missing file is an empty cache without failure.
decodeResult readCache(const std::string& path);

// Creates the directory (0755) and replaces the file atomically: a private temporary file in the
// same directory, renamed over the old one. New files get 0700, an existing file keeps its bits.
base::Status writeCache(const tokenCache& cache, const std::string& path);

// writeCache, unless the file already holds exactly this cache's text: `onDisk` is what the file
// was last seen to hold, and is updated after a write. Rewriting identical bytes would change
// nothing but cost a file replacement on every call.
base::Status writeCacheIfChanged(const tokenCache& cache, const std::string& path,
                                 std::optional<std::string>& onDisk);

// The directory part of a path ("." when there is none).
std::string dirName(const std::string& path);

// Creates a directory and its missing parents with `mode`; an existing directory is fine.
base::Status mkdirAll(const std::string& dir, unsigned mode);

// Drops service-principal and workload entries without refresh token whose expiry lies before
// `now`. The login entry stays.
void removeExpiredTokens(tokenCache& cache, const base::Time& now);

}  // namespace tokencache

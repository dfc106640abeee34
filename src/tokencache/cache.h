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

struct TokenCache {
  std::optional<cacheEntry> Login;                      // "login"
  std::map<std::string, cacheEntry> ServicePrincipals;  // "service-principals"
  std::map<std::string, cacheEntry> Workloads;          // "workloads"

  bool operator==(const TokenCache&) const = default;
};

// The file's text: keys in fixed order, map keys ascending, four-space indent, no final line
// break, "{}" for an empty cache.
std::string encodeCache(const TokenCache& cache);

// Reads what it can: on a failure the cache holds the parts that were decoded. Failure texts
// name keys, never values, as values may be tokens.
struct DecodeResult {
  TokenCache cache;
  std::optional<base::Error> failure;
  // The file's text as read, when it could be read (not when it was missing or unreadable).
  std::optional<std::string> text;
};
DecodeResult decodeCache(std::string_view text);

// "<home>/.config/zel/creds-cache.json", HOME taken from `env`.
base::Result<std::string> TokenCacheFile(const base::EnvLookup& env);

// A missing file is an empty cache without failure.
DecodeResult readCache(const std::string& path);

// readCache for a caller that reads the same file again and again. The file is opened and read
// every time, so any change by another process is seen by the next read; only bytes equal to
// those of the last read are not decoded again.
class CacheReader {
 public:
  // The file as it is now; valid until the next read.
  const DecodeResult& read(const std::string& path);

  // True when the last read's text is exactly the encoding of the cache it held.
  bool lastIsExact() const { return exact_; }

  // True when `text` is the text of the last read, that text is exactly the encoding of the
  // cache it held, and `cache` equals that cache: then `text` is known to be `cache`'s
  // encoding without encoding it again.
  bool isEncodingOf(const TokenCache& cache, const std::optional<std::string>& text) const;

 private:
  DecodeResult last_;
  bool exact_ = false;  // encodeCache(last_.cache) == *last_.text
};

// Creates the cache file's directory and its parent (0755) where they are missing, never the
// folder that holds them: that is the home directory, and a HOME that names a missing directory
// is a mistake to report, not a folder to make. Failures read "mkdir DIR: reason".
base::Status makeCacheDirectory(const std::string& path);

// Where a writer of the cache writes: the cache's own folder (its lock file, and the file itself
// unless it is a link) and, for a cache file linked elsewhere (as a dotfiles manager does), the
// folder of the file that the link ends in, where that file is replaced through a temporary one.
struct CacheFolders {
  std::string cacheDir;
  std::string linkedDir;  // empty: the file is no link, or it ends in the cache's own folder
  // Why `linkedDir` must not be opened to a confined writer; empty when it may be. It must not
  // when it is missing, or when it is the home directory or a folder above it (that would open
  // the whole home).
  std::string refusal;
};
CacheFolders cacheFolders(const std::string& path);

// Creates the directory (makeCacheDirectory) and replaces the file atomically: a first write links
// the complete unnamed file to its name; later ones rename a private temporary file in the same
// directory over the old one. New files get 0700, an existing file keeps its bits.
base::Status writeCache(const TokenCache& cache, const std::string& path);

// Removes the temporary files that writers of the cache left when they were killed mid-write,
// beside the file and beside the file it links to: they may hold tokens. A directory read, so
// once a process is enough.
void sweepTempFiles(const std::string& path);

// writeCache, unless the file already holds exactly this cache's text: `onDisk` is what the file
// was last seen to hold, and is updated after a write. Rewriting identical bytes would change
// nothing but cost a file replacement on every call.
base::Status writeCacheIfChanged(const TokenCache& cache, const std::string& path,
                                 std::optional<std::string>& onDisk);

// Drops service-principal and workload entries without refresh token whose expiry lies before
// `now`. The login entry stays.
void removeExpiredTokens(TokenCache& cache, const base::Time& now);

// True when removeExpiredTokens would drop something.
bool hasExpiredTokens(const TokenCache& cache, const base::Time& now);

}  // namespace tokencache

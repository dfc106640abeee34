// The per-user token cache file, shared with the platform's other programs: its path, its exact
// JSON form, and reading and replacing it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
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

// What tells one state of the file from another: device, inode, size, and the modification and
// change times to the nanosecond.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;

  bool operator==(const FileStamp&) const = default;
};
FileStamp stampOf(const struct stat& st);

// How long after its last change a file must have been read before its stamp alone may vouch for
// its content. A writer within the same tick of the file system's clock can leave every part of
// the stamp as it was; two seconds cover the coarsest clocks (one or two seconds) as well.
inline constexpr std::chrono::nanoseconds kDefaultSettle = std::chrono::seconds(2);

// readCache for a caller that reads the same file again and again. It still looks at the file
// every time, so that a change by another process is seen by the next read, but when the file has
// the stamp of the last read and that read came at least `settle` after the file's last change,
// the content is known: the open, the read and the parse are skipped and the last result is given
// again. Any later change sets a change time after that read (the kernel sets it, no program
// can), so it cannot keep the stamp. A file read again with the very bytes of the last read is not
// parsed again either.
class CacheReader {
 public:
  explicit CacheReader(std::chrono::nanoseconds settle = kDefaultSettle) : settle_(settle) {}

  DecodeResult read(const std::string& path);

  // True when `text` is the text of the last read, that text is exactly the encoding of the
  // cache it held, and `cache` equals that cache: then `text` is known to be `cache`'s
  // encoding without encoding it again.
  bool isEncodingOf(const TokenCache& cache, const std::optional<std::string>& text) const;

 private:
  struct LastRead {
    FileStamp stamp;
    DecodeResult result;
    bool exact = false;    // encodeCache(result.cache) == *result.text
    bool settled = false;  // the stamp alone vouches for the content
  };
  std::chrono::nanoseconds settle_;
  std::optional<LastRead> last_;
};

// Creates the directory (0755) and replaces the file atomically: a private temporary file in the
// same directory, renamed over the old one. New files get 0700, an existing file keeps its bits.
base::Status writeCache(const TokenCache& cache, const std::string& path);

// writeCache, unless the file already holds exactly this cache's text: `onDisk` is what the file
// was last seen to hold, and is updated after a write. Rewriting identical bytes would change
// nothing but cost a file replacement on every call.
base::Status writeCacheIfChanged(const TokenCache& cache, const std::string& path,
                                 std::optional<std::string>& onDisk);

// The directory part of a path ("." when there is none).
std::string dirName(const std::string& path);

// Creates a directory and its missing parents with `mode`; an existing directory is fine.
base::Status mkdirAll(const std::string& dir, unsigned mode);

// Drops service-principal and workload entries without refresh token whose expiry lies before
// `now`. The login entry stays.
void removeExpiredTokens(TokenCache& cache, const base::Time& now);

// True when removeExpiredTokens would drop something.
bool hasExpiredTokens(const TokenCache& cache, const base::Time& now);

}  // namespace tokencache

/*
 * Converts the token cache between its JSON text and a TokenCache, and moves that text to and from
 * disk. Reading goes from readText through decodeRead to decodeCache, which keeps whatever decodes
 * and the first failure; writing goes from encodeCache through writeCache, which makes the
 * directory before replacing the file. The exact bytes of encodeCache matter beyond the file,
 * since CacheReader and writeCacheIfChanged compare them with the text read to tell whether a
 * write can be skipped. Nothing here takes a lock: a read, change and write-back is guarded only
 * while the caller holds a CacheFileLock.
 */
#include "tokencache/cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_read.h"
#include "base/json_text.h"
#include "base/text.h"
#include "base/url.h"
#include "oauth2/token.h"

namespace tokencache {
namespace {

void appendIndent(std::string& out, int level) {
  out.append(static_cast<std::size_t>(level) * 4, ' ');
}

// `level` is the depth of the line that holds the opening brace, which the caller has already
// indented. A login entry at level 1 gets its fields at 8 spaces and its closing brace at 4.
void appendEntry(std::string& out, const cacheEntry& e, int level) {
  out += "{\n";
  // The optional fields can end in a comma unconditionally because the expiry, which is always
  // written, comes last.
  if (!e.AccessToken.empty()) {
    appendIndent(out, level + 1);
    out += "\"access_token\": ";
    base::appendJsonString(out, e.AccessToken);
    out += ",\n";
  }
  if (!e.RefreshToken.empty()) {
    appendIndent(out, level + 1);
    out += "\"refresh_token\": ";
    base::appendJsonString(out, e.RefreshToken);
    out += ",\n";
  }
  appendIndent(out, level + 1);
  out += "\"access_token_expiry\": ";
  base::appendJsonString(out, base::formatRFC3339(e.AccessTokenExpiry, true));
  out += "\n";
  appendIndent(out, level);
  out += "}";
}

void appendMap(std::string& out, const std::map<std::string, cacheEntry>& m, int level) {
  out += "{\n";
  bool first = true;
  for (const auto& [key, entry] : m) {
    if (!first) out += ",\n";
    first = false;
    appendIndent(out, level + 1);
    base::appendJsonString(out, key);
    out += ": ";
    appendEntry(out, entry, level + 1);
  }
  out += "\n";
  appendIndent(out, level);
  out += "}";
}

// Key matching is case-insensitive, as the other programs that share the file read it.
bool keyIs(std::string_view key, std::string_view name) { return base::equalFold(key, name); }

// Keeps the first failure and drops later ones, so decoding can go on after a bad value and still
// report where the trouble began.
void noteFailure(std::optional<base::Error>& failure, std::string message) {
  if (!failure) failure = base::Error(std::move(message));
}

// A bad field is noted and skipped while the others are still decoded; null counts as absent and
// unknown keys are ignored. `where` is the path so far, so that a failure can name the field
// without showing its value.
void decodeEntry(const nlohmann::json& j, const std::string& where, cacheEntry& out,
                 std::optional<base::Error>& failure) {
  if (!j.is_object()) {
    noteFailure(failure, fmt::format("cannot read {}: expected an object", where));
    return;
  }
  // Members come in ascending key order, so if both "ACCESS_TOKEN" and "access_token" are present,
  // the lower-case one is read last and wins.
  for (const auto& [key, value] : j.items()) {
    if (value.is_null()) continue;
    std::string* text = nullptr;
    if (keyIs(key, "access_token")) text = &out.AccessToken;
    if (keyIs(key, "refresh_token")) text = &out.RefreshToken;
    if (text != nullptr) {
      if (value.is_string()) {
        *text = value.get<std::string>();
      } else {
        noteFailure(failure, fmt::format("cannot read {}.{}: expected a string", where, key));
      }
    } else if (keyIs(key, "access_token_expiry")) {
      std::optional<base::Time> t;
      if (value.is_string()) t = base::parseRFC3339(value.get_ref<const std::string&>());
      if (t) {
        out.AccessTokenExpiry = *t;
      } else {
        noteFailure(failure,
                    fmt::format("cannot read {}.{}: expected an RFC 3339 time", where, key));
      }
    }
  }
}

void decodeMap(const nlohmann::json& j, const std::string& where,
               std::map<std::string, cacheEntry>& out, std::optional<base::Error>& failure) {
  if (!j.is_object()) {
    noteFailure(failure, fmt::format("cannot read {}: expected an object", where));
    return;
  }
  for (const auto& [key, value] : j.items()) {
    if (value.is_null()) continue;
    cacheEntry entry;
    decodeEntry(value, fmt::format("{}[{}]", where, base::quote(key)), entry, failure);
    // The entry is stored even when decodeEntry noted a failure, with the fields that could be
    // read.
    out[key] = std::move(entry);
  }
}

// A writer's temporary file is ".creds-cache-<pid>-<n>.tmp" beside the cache.
constexpr std::string_view kTempPrefix = ".creds-cache-";

}  // namespace

std::string encodeCache(const TokenCache& cache) {
  // Members are gathered first because any of the three may be absent: only then is it known which
  // one is last and takes no comma.
  std::vector<std::string> members;
  if (cache.Login) {
    std::string m = "    \"login\": ";
    appendEntry(m, *cache.Login, 1);
    members.push_back(std::move(m));
  }
  if (!cache.ServicePrincipals.empty()) {
    std::string m = "    \"service-principals\": ";
    appendMap(m, cache.ServicePrincipals, 1);
    members.push_back(std::move(m));
  }
  if (!cache.Workloads.empty()) {
    std::string m = "    \"workloads\": ";
    appendMap(m, cache.Workloads, 1);
    members.push_back(std::move(m));
  }
  if (members.empty()) return "{}";
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += members[i];
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

DecodeResult decodeCache(std::string_view text) {
  DecodeResult r;
  // The library's own text quotes the input, which may hold a token: only the offset goes on.
  base::JsonDocument read = base::readJsonDocument(text, base::kNoRepairs);
  if (read.strayByte != std::string_view::npos) {
    r.failure = base::Error(fmt::format("invalid JSON at offset {}", read.strayByte));
    return r;
  }
  if (read.value.is_discarded()) {
    if (!read.syntaxError) {
      r.failure = base::Error("invalid JSON");
    } else if (read.failedAt >= text.size()) {
      // A parse that failed at or past the end of the text means that the input was cut short, so
      // an offset would tell the reader nothing.
      r.failure = base::Error("unexpected end of JSON input");
    } else {
      r.failure = base::Error(fmt::format("invalid JSON at offset {}", read.failedAt));
    }
    return r;
  }
  const nlohmann::json doc = std::move(read.value);
  // A document that is just `null` is an empty cache, not a failure.
  if (doc.is_null()) return r;
  if (!doc.is_object()) {
    r.failure = base::Error("cannot read the cache: expected an object");
    return r;
  }
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    if (keyIs(key, "login")) {
      cacheEntry entry;
      decodeEntry(value, "login", entry, r.failure);
      // Unlike a map entry, a login that is not an object stays unset, so that callers do not take
      // it for a stored login.
      if (value.is_object()) r.cache.Login = std::move(entry);
    } else if (keyIs(key, "service-principals")) {
      decodeMap(value, "service-principals", r.cache.ServicePrincipals, r.failure);
    } else if (keyIs(key, "workloads")) {
      decodeMap(value, "workloads", r.cache.Workloads, r.failure);
    }
  }
  return r;
}

base::Result<std::string> TokenCacheFile(const base::EnvLookup& env) {
  const std::optional<std::string> home = env("HOME");
  // An empty HOME is refused like an unset one; otherwise the path would become
  // "/.config/zel/creds-cache.json", at the root of the file system.
  if (!home || home->empty()) {
    return base::Error("failed to retrieve user's home directory path: $HOME is not defined");
  }
  return base::cleanPath(*home + "/.config/zel/creds-cache.json");
}

namespace {

base::Error readFailure(const std::string& path, base::Error cause) {
  return base::Error::wrap(
      fmt::format("failed to read credentials cache from {}: %w", base::quote(path)),
      std::move(cause));
}

// The whole file, or none when it is missing (without failure) or cannot be read (`failure` says
// why).
std::optional<std::string> readText(const std::string& path, std::optional<base::Error>& failure) {
  base::Result<std::string> text = base::readWholeFile(path);
  if (text) return std::move(text).value();
  if (!text.error().is(base::ErrorKind::kNotFound)) failure = readFailure(path, text.error());
  return std::nullopt;
}

DecodeResult decodeRead(std::string content) {
  DecodeResult r = decodeCache(content);
  if (r.failure) {
    r.failure = base::Error::wrap("failed to unmarshal cached credentials: %w", *r.failure);
  }
  // decodeCache only views `content`, so the move has to wait until decoding is done. The text is
  // kept even when decoding failed, which lets CacheReader recognise the same bad bytes again.
  r.text = std::move(content);
  return r;
}

}  // namespace

DecodeResult readCache(const std::string& path) {
  DecodeResult r;
  std::optional<std::string> text = readText(path, r.failure);
  if (!text) return r;
  return decodeRead(*std::move(text));
}

const DecodeResult& CacheReader::read(const std::string& path) {
  std::optional<base::Error> failure;
  std::optional<std::string> text = readText(path, failure);
  // The same bytes decode the same way: only the comparison is paid again.
  if (text && text == last_.text) return last_;
  if (text) {
    last_ = decodeRead(*std::move(text));
    // Valid JSON can still be inexact: other spacing, key order or unknown members decode well but
    // differ from what encodeCache writes.
    exact_ = !last_.failure && encodeCache(last_.cache) == *last_.text;
  } else {
    last_ = DecodeResult{};
    last_.failure = std::move(failure);
    exact_ = false;
  }
  return last_;
}

bool CacheReader::isEncodingOf(const TokenCache& cache,
                               const std::optional<std::string>& text) const {
  // Testing `exact_` first guards the dereference of `last_.text`, as it is true only after a read
  // that yielded text. `text` is compared too because writeCacheIfChanged may have updated the
  // caller's copy since that read.
  return exact_ && text && *text == *last_.text && cache == last_.cache;
}

namespace {

// The home directory of a cache path made by TokenCacheFile: the folder above ".config/zel".
std::string homeOf(const std::string& path) {
  // Three steps up: "/home/u/.config/zel/creds-cache.json" gives "/home/u/.config/zel", then
  // "/home/u/.config", then "/home/u".
  return base::dirName(base::dirName(base::dirName(path)));
}

std::optional<std::string> realPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return real.string();
}

}  // namespace

base::Status makeCacheDirectory(const std::string& path) {
  const std::string dir = base::dirName(path);
  const std::string home = homeOf(path);
  struct stat st {};
  // The home directory is looked at only when the cache directory cannot be reached, and `errno`
  // then comes from that second stat. Errors other than ENOENT fall through to makeDirectories,
  // which reports its own.
  if (::stat(dir.c_str(), &st) != 0 && ::stat(home.c_str(), &st) != 0 && errno == ENOENT) {
    return base::Error(
        fmt::format("mkdir {}: the home directory {} does not exist (set HOME to an existing one)",
                    dir, home),
        base::ErrorKind::kNotFound, ENOENT);
  }
  return base::makeDirectories(dir, 0755);
}

base::Status writeCache(const TokenCache& cache, const std::string& path) {
  const std::string content = encodeCache(cache);
  if (base::Status s = makeCacheDirectory(path); !s) {
    return base::Error::wrap("failed to create credential cache directory, %w", s.error());
  }
  base::ReplaceOptions options;
  options.createMode = 0700;
  // sweepTempFiles looks for this same prefix; with another one here, files left by a killed
  // writer would not be found.
  options.tempPrefix = kTempPrefix;
  if (base::Status s = base::replaceFile(path, content, options); !s) {
    return base::Error::wrap("failed to write cached credentials to file: %w", s.error());
  }
  return base::okStatus();
}

CacheFolders cacheFolders(const std::string& path) {
  CacheFolders folders;
  folders.cacheDir = base::dirName(path);
  base::Result<std::string> target = base::linkTarget(path);
  if (!target || *target == path) return folders;
  const std::string linked = base::dirName(*target);
  const std::optional<std::string> real = realPath(linked);
  if (!real) {
    folders.linkedDir = linked;
    folders.refusal = fmt::format("{} does not exist", linked);
    return folders;
  }
  // Resolved paths are compared, so a link that reaches the cache's own folder by another route
  // does not count as a second folder.
  if (real == realPath(folders.cacheDir)) return folders;
  folders.linkedDir = *real;
  const std::string home = realPath(homeOf(path)).value_or(homeOf(path));
  // The added slash makes this a test for whole path components: for home "/home/user", "/home" is
  // above it but "/home/us" is not. The root needs its own test because "/" plus a slash is "//",
  // which is no prefix of the home path.
  if (*real == home || *real == "/" || home.rfind(*real + "/", 0) == 0) {
    folders.refusal = fmt::format(
        "{} is {}", *real, *real == home ? "the home directory" : "above the home directory");
  }
  return folders;
}

void sweepTempFiles(const std::string& path) {
  base::removeStaleTempFiles(base::dirName(path), kTempPrefix);
  if (base::Result<std::string> target = base::linkTarget(path); target && *target != path) {
    // The second sweep is needed because replacing a linked file puts the temporary file beside
    // the link's target.
    if (const std::string dir = base::dirName(*target); dir != base::dirName(path)) {
      base::removeStaleTempFiles(dir, kTempPrefix);
    }
  }
}

base::Status writeCacheIfChanged(const TokenCache& cache, const std::string& path,
                                 std::optional<std::string>& onDisk) {
  if (onDisk && *onDisk == encodeCache(cache)) return base::okStatus();
  base::Status written = writeCache(cache, path);
  if (written) {
    onDisk = encodeCache(cache);
  } else {
    // After a failed write the file's content is no longer taken as known, so the next call writes
    // instead of trusting an old copy.
    onDisk.reset();
  }
  return written;
}

namespace {
// An entry with a refresh token is kept however old it is, since it can still be renewed. The
// comparison is strict: an entry that expires exactly at `now` stays.
bool prunable(const cacheEntry& e, const base::Time& now) {
  return e.RefreshToken.empty() && oauth2::timeBefore(e.AccessTokenExpiry, now);
}
}  // namespace

void removeExpiredTokens(TokenCache& cache, const base::Time& now) {
  for (auto* m : {&cache.ServicePrincipals, &cache.Workloads}) {
    std::erase_if(*m, [&now](const auto& kv) { return prunable(kv.second, now); });
  }
}

bool hasExpiredTokens(const TokenCache& cache, const base::Time& now) {
  // Using the same test as removeExpiredTokens keeps the two in agreement; tokenWithoutWriting
  // relies on that when it skips the lock and the write.
  const auto expired = [&now](const auto& kv) { return prunable(kv.second, now); };
  return std::any_of(cache.ServicePrincipals.begin(), cache.ServicePrincipals.end(), expired) ||
         std::any_of(cache.Workloads.begin(), cache.Workloads.end(), expired);
}

}  // namespace tokencache

#include "tokencache/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "oauth2/token.h"

namespace tokencache {
namespace {

void appendIndent(std::string& out, int level) {
  out.append(static_cast<std::size_t>(level) * 4, ' ');
}

void appendEntry(std::string& out, const cacheEntry& e, int level) {
  out += "{\n";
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

void noteFailure(std::optional<base::Error>& failure, std::string message) {
  if (!failure) failure = base::Error(std::move(message));
}

void decodeEntry(const nlohmann::json& j, const std::string& where, cacheEntry& out,
                 std::optional<base::Error>& failure) {
  if (!j.is_object()) {
    noteFailure(failure, fmt::format("cannot read {}: expected an object", where));
    return;
  }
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
    out[key] = std::move(entry);
  }
}

base::Error pathError(std::string_view op, std::string_view path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, base::errnoText(err)),
                     err == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kNone, err);
}

}  // namespace

std::string dirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Status mkdirAll(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::okStatus();
    return pathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = dirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (base::Status s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return base::okStatus();
    }
    return pathError("mkdir", dir, err);
  }
  return base::okStatus();
}

namespace {

// A writer's temporary file is named ".creds-cache-<pid>-<n>.tmp".
constexpr std::string_view kTempPrefix = ".creds-cache-";
constexpr std::string_view kTempSuffix = ".tmp";
// No write takes this long: whoever made the file is gone, even if its process id is in use again.
constexpr std::time_t kAbandoned = 3600;

// The writer's process id in a temporary file's name, or 0 when the name is not one of ours.
pid_t tempFileWriter(std::string_view name) {
  if (name.size() <= kTempPrefix.size() + kTempSuffix.size() ||
      name.substr(0, kTempPrefix.size()) != kTempPrefix ||
      name.substr(name.size() - kTempSuffix.size()) != kTempSuffix) {
    return 0;
  }
  name = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  long long pid = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == dash) continue;
    if (name[i] < '0' || name[i] > '9') return 0;
    if (i < dash && pid < (1LL << 31)) pid = pid * 10 + (name[i] - '0');
  }
  return pid > 0 && pid < (1LL << 31) ? static_cast<pid_t>(pid) : 0;
}

// Removes the temporary files that writers killed in the middle of a write left behind: they may
// hold a whole cache with its tokens.
void removeStaleTempFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(d)) {
    const pid_t writer = tempFileWriter(entry->d_name);
    if (writer == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    const std::time_t age = now - st.st_mtime;
    const bool gone = ::kill(writer, 0) != 0 && errno == ESRCH;
    if (gone || age >= kAbandoned) {
      ::unlinkat(::dirfd(d), entry->d_name, 0);
    }
  }
  ::closedir(d);
}

// Gives the unnamed file `fd` the name `temp`; false when the system offers no way to.
bool linkUnnamed(int fd, const std::string& temp) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return ::linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0;
}

using TempNamer = std::function<std::string()>;

// Writes `content` to an open temporary file and gives it the permission bits to keep.
base::Status fillTemp(int fd, std::string_view content, std::optional<mode_t> keepBits,
                      const std::string& temp) {
  if (!base::writeAll(fd, content)) return pathError("write", temp, errno);
  if (keepBits && ::fchmod(fd, *keepBits) != 0) return pathError("chmod", temp, errno);
  return base::okStatus();
}

// Written unnamed, the file gets a name only once it is complete, and keeps it only until the
// rename: a writer killed before then leaves nothing. `linked` tells whether `temp` now names
// the complete file; it stays false where the file system has no unnamed files.
base::Status writeUnnamed(const std::string& dir, std::string_view content,
                          std::optional<mode_t> keepBits, std::string& temp,
                          const TempNamer& tempName, bool& linked) {
  linked = false;
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0700);
  if (fd < 0) return base::okStatus();
  base::Status result = fillTemp(fd, content, keepBits, temp);
  for (int attempt = 0; result && !linked && attempt < 100; ++attempt) {
    linked = linkUnnamed(fd, temp);
    if (!linked && errno != EEXIST) break;
    if (!linked) temp = tempName();
  }
  if (::close(fd) != 0 && result) result = pathError("close", temp, errno);
  if (!result && linked) ::unlink(temp.c_str());
  return result;
}

// A named temporary file, which the next write removes should its writer die. Created
// exclusively, so a planted file or link is never written through.
base::Status writeNamed(std::string_view content, std::optional<mode_t> keepBits, std::string& temp,
                        const TempNamer& tempName) {
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    if (attempt > 0) temp = tempName();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0 && errno != EEXIST) return pathError("open", temp, errno);
  }
  if (fd < 0) return pathError("open", temp, EEXIST);
  base::Status result = fillTemp(fd, content, keepBits, temp);
  if (::close(fd) != 0 && result) result = pathError("close", temp, errno);
  if (!result) ::unlink(temp.c_str());
  return result;
}

// A symbolic link stays a link: its target is what gets replaced.
std::string replacedFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      std::string target = resolved;
      std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own buffer
      return target;
    }
  }
  return path;
}

// Replaces `path` with `content` so that a reader sees either the old or the new file whole.
base::Status replaceFile(const std::string& path, std::string_view content) {
  const std::string target = replacedFile(path);
  struct stat st {};
  std::optional<mode_t> keepBits;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) keepBits = st.st_mode & 07777;

  static std::atomic<unsigned> counter{0};
  const std::string dir = dirName(target);
  removeStaleTempFiles(dir);
  const TempNamer tempName = [&dir] {
    return fmt::format("{}/{}{}-{}{}", dir, kTempPrefix, ::getpid(), counter.fetch_add(1),
                       kTempSuffix);
  };

  std::string temp = tempName();
  bool linked = false;
  if (base::Status s = writeUnnamed(dir, content, keepBits, temp, tempName, linked); !s) return s;
  if (!linked) {
    if (base::Status s = writeNamed(content, keepBits, temp, tempName); !s) return s;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return base::Error(fmt::format("rename {} {}: {}", temp, target, base::errnoText(err)));
  }
  return base::okStatus();
}

}  // namespace

std::string encodeCache(const TokenCache& cache) {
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
  // The library stops at a NUL byte; what follows it would be ignored, not refused.
  if (const std::size_t stray = base::strayJsonByte(text); stray != std::string_view::npos) {
    r.failure = base::Error(fmt::format("invalid JSON at offset {}", stray));
    return r;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own text quotes the input, which may hold a token: only the offset goes on.
    const std::size_t offset = e.byte > 0 ? e.byte - 1 : 0;  // the library counts from 1
    if (offset >= text.size()) {
      r.failure = base::Error("unexpected end of JSON input");
    } else {
      r.failure = base::Error(fmt::format("invalid JSON at offset {}", offset));
    }
    return r;
  } catch (const nlohmann::json::exception&) {
    r.failure = base::Error("invalid JSON");
    return r;
  }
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err != ENOENT) failure = readFailure(path, pathError("open", path, err));
    return std::nullopt;
  }
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      failure = readFailure(path, pathError("read", path, err));
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

DecodeResult decodeRead(std::string content) {
  DecodeResult r = decodeCache(content);
  if (r.failure) {
    r.failure = base::Error::wrap("failed to unmarshal cached credentials: %w", *r.failure);
  }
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
  return exact_ && text && *text == *last_.text && cache == last_.cache;
}

base::Status writeCache(const TokenCache& cache, const std::string& path) {
  const std::string content = encodeCache(cache);
  if (base::Status s = mkdirAll(dirName(path), 0755); !s) {
    return base::Error::wrap("failed to create credential cache directory, %w", s.error());
  }
  if (base::Status s = replaceFile(path, content); !s) {
    return base::Error::wrap("failed to write cached credentials to file: %w", s.error());
  }
  return base::okStatus();
}

base::Status writeCacheIfChanged(const TokenCache& cache, const std::string& path,
                                 std::optional<std::string>& onDisk) {
  if (onDisk && *onDisk == encodeCache(cache)) return base::okStatus();
  base::Status written = writeCache(cache, path);
  if (written) {
    onDisk = encodeCache(cache);
  } else {
    onDisk.reset();
  }
  return written;
}

namespace {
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
  const auto expired = [&now](const auto& kv) { return prunable(kv.second, now); };
  return std::any_of(cache.ServicePrincipals.begin(), cache.ServicePrincipals.end(), expired) ||
         std::any_of(cache.Workloads.begin(), cache.Workloads.end(), expired);
}

}  // namespace tokencache

/*
 * Runs seven checks in a fixed order and turns their results into a text or JSON report and an
 * exit status. A single Road object travels through them: the variable check fills in the
 * credentials, the settings check builds the service road and the host list, and the later checks
 * read what the earlier ones left there. A check whose groundwork is absent returns a skip that
 * names the reason, so one fault is not reported several times over. Secrets and tokens are shown
 * as a length and a short hash, and are replaced in messages that could repeat them. runDoctor
 * adds the registration results, which appear in the report but do not change the exit status.
 */
#include "doctor/doctor.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assembly/road_report.h"
#include "assembly/service_road.h"
#include "base/files.h"
#include "base/landlock.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "mcp/modern.h"
#include "version/version.h"

namespace doctor {
namespace {

using Clock = std::chrono::steady_clock;

// Bodies of failed answers are shown up to this many characters.
constexpr std::size_t kShortBody = 200;

// Measured on the steady clock, so that a change of the system time during a check cannot distort
// the result.
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One decimal below ten, none from there on: 3.27 gives "3.3 ms" and 48.6 gives "49 ms".
std::string ms(double v) {
  return v < 10 ? fmt::format("{:.1f} ms", v) : fmt::format("{:.0f} ms", v);
}

// A message cut to its first line and `max` characters.
std::string shortText(std::string_view text, std::size_t max = kShortBody) {
  // Without a line break find returns npos, and substr then takes the whole text.
  std::string out(text.substr(0, text.find('\n')));
  out = base::sanitizeUtf8(out);
  // The dots come on top of the limit: with max at 200, a line of 250 ends up 203 long.
  if (out.size() > max) out = out.substr(0, max) + "...";
  return out;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, so the loop below would never end. The client
  // secret is passed here as the search text and can be empty.
  if (what.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the search text is
  // not replaced again.
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// A diagnostic log kept in memory: what the token cache reports during the checks.
class MemoryLog {
 public:
  // The logger writes to an anonymous file in memory, which a program started by exec does not
  // inherit. If it cannot be created, fd_ is negative and the destructor has nothing to close.
  MemoryLog() : fd_(::memfd_create("doctor-diag", MFD_CLOEXEC)), log_(fd_, "", false) {}
  ~MemoryLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would hold the same descriptor, and both destructors would close it.
  MemoryLog(const MemoryLog&) = delete;
  MemoryLog& operator=(const MemoryLog&) = delete;
  base::PlainLogger& log() { return log_; }
  std::string text() const { return base::readFromStart(fd_); }

 private:
  // Must stay declared before log_: members are initialized in order of declaration, and log_ is
  // built from this descriptor.
  int fd_;
  base::PlainLogger log_;
};

// What the checks learn and hand on.
struct Road {
  // Keeps references only, so the environment and the options must outlive the Road. runChecks
  // ensures this by holding the Road as a local.
  Road(const base::EnvLookup& e, const DoctorOptions& o) : env(e), options(o) {}
  const base::EnvLookup& env;
  const DoctorOptions& options;
  std::string clientID, clientSecret, projectID;
  // Set by checkVariables and read by checkToken, which skips its request unless both the ID and
  // the secret passed.
  bool credentialsUsable = false;
  // Kept apart from the credentials: a bad project ID still lets the token be checked, and only
  // the search is skipped.
  bool projectUsable = false;

  // Declared before the service road, which is given a pointer to this log. Members are destroyed
  // in reverse order, so the log is still there while the road is taken down.
  MemoryLog diag;
  assembly::AnswerRecord answers;  // outlives the service road, which writes it
  // Null until checkSettings succeeds. Code that uses it must test it first, or rely on hosts
  // being non-empty, which implies it.
  std::unique_ptr<assembly::ServiceRoad> service;

  std::optional<base::Time> cachedValidUntil;  // a token the cache would hand out

  struct Host {
    std::string label;  // "identity provider", "API"
    assembly::Endpoint endpoint;
    bool https = false;
    bool insecure = false;
    std::string tlsVariable;  // ZEL_AUTH_TLS, ZEL_API_TLS
    std::optional<assembly::ProbeResult> probe;
    std::string probeFailure;  // libcurl could not be loaded
    bool reached = false;      // the TCP connection (or the proxy's tunnel) stood
  };
  // Stays empty when the settings do not build, which the network and TLS checks take as their
  // sign to skip.
  std::vector<Host> hosts;

  bool tokenObtained = false;
};

// 1. The three mandatory variables.
CheckResult checkVariables(Road& road) {
  CheckResult r{"variables", Mark::kPass, "", ""};
  struct Row {
    const char* name;
    std::string* into;
    bool secret;
  };
  // Each row ties a variable to the Road field it fills. The secret flag decides both how the
  // value is shown and which usability flag a problem clears.
  const Row rows[] = {{"ZEL_CLIENT_ID", &road.clientID, false},
                      {"ZEL_CLIENT_SECRET", &road.clientSecret, true},
                      {"ZEL_PROJECT_ID", &road.projectID, false}};
  std::vector<std::string> parts;
  bool idOk = true, secretOk = true, projectOk = true;
  for (const Row& row : rows) {
    // An unset variable and one set to the empty string are treated alike from here on.
    const std::string value = road.env(row.name).value_or("");
    *row.into = value;
    // The secret appears only as its fingerprint. The other two are quoted, which makes stray
    // white space visible.
    const std::string shown = row.secret ? "(" + fingerprint(value) + ")" : base::quote(value);
    std::string problem, fix;
    // The first matching case wins, so the order matters: a value of blanks only would also
    // satisfy the white space test further down, but is better described as blank.
    if (value.empty()) {
      problem = fmt::format("{} is not set", row.name);
      fix = fmt::format(
          "Set {} in the client's entry for this server ({} config CLIENT prints "
          "one).",
          row.name, version::kProgramName);
    } else if (base::trimSpace(value).empty()) {
      problem = fmt::format("{} is blank", row.name);
      fix = fmt::format("Give {} its real value.", row.name);
    } else if (std::optional<std::string> shape = placeholderShape(value)) {
      problem =
          fmt::format("{} holds an unexpanded placeholder ({} form) {}", row.name, *shape, shown);
      fix =
          "The client passed the placeholder literally: put the real value in its "
          "configuration, or set the variable where the client can expand it.";
    } else if (base::trimSpace(value).size() != value.size()) {
      // The sizes differ as soon as anything was trimmed: " abc" has 4 characters and its trimmed
      // form 3.
      problem = fmt::format("{} has white space around it {}", row.name, shown);
      fix = fmt::format("Remove the white space around the value of {}.", row.name);
    } else if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
               value.back() == value.front()) {
      // The minimum length of two keeps a lone quote character from counting as both the opening
      // and the closing one.
      problem = fmt::format("{} is wrapped in quotes {}", row.name, shown);
      fix = fmt::format("Remove the quotes around the value of {}.", row.name);
    }
    if (problem.empty()) {
      parts.push_back(fmt::format("{} {}", row.name, shown));
      continue;
    }
    parts.push_back(problem);
    // Tested before the mark is set below, so the fix of the first faulty variable stands while
    // the problems of all of them are listed.
    if (r.mark != Mark::kFail) r.fix = fix;
    r.mark = Mark::kFail;
    if (std::string_view(row.name) == "ZEL_PROJECT_ID") {
      projectOk = false;
    } else if (row.secret) {
      secretOk = false;
    } else {
      idOk = false;
    }
  }
  road.credentialsUsable = idOk && secretOk;
  road.projectUsable = projectOk;
  // The separator goes in front of each part but the first, so two parts read "a; b".
  for (const std::string& p : parts) r.found += (r.found.empty() ? "" : "; ") + p;
  return r;
}

// The verified mode leaves the switch for the final return. With no default label, a compiler can
// warn when a mode is added and not handled here.
std::string tlsWords(assembly::TLSMode tls) {
  switch (tls) {
    case assembly::TLSMode::kDisabled:
      return "TLS disabled";
    case assembly::TLSMode::kUnverified:
      return "TLS without certificate check";
    case assembly::TLSMode::kVerified:
      break;
  }
  return "TLS, certificate verified";
}

// Picks the advice by searching the error message for known wording. If such a message is reworded
// where it is made, its case here no longer matches and the general advice at the end is given
// instead.
CheckResult settingsFailure(const std::string& message) {
  CheckResult r{"settings", Mark::kFail, "the settings do not build: " + message, ""};
  if (message.find("invalid TLS setting value") != std::string::npos) {
    r.fix = "Set the TLS variable named above to \"insecure\" or \"disabled\", or unset it.";
  } else if (message.find("home directory") != std::string::npos) {
    r.fix = "Set HOME to the user's home directory.";
  } else if (message.find("https at its scheme") != std::string::npos) {
    r.fix = "Give ZEL_AUTH_URL an https:// URL.";
  } else {
    r.fix = "Correct the variable the message names, or unset it to use the default.";
  }
  return r;
}

// 2. The platform settings, built as `stdio` builds them: the same road, sending each request
// once and logging nothing, its token cache's messages kept for the token check.
CheckResult checkSettings(Road& road) {
  CheckResult r{"settings", Mark::kPass, "", ""};
  assembly::RoadOptions options;
  options.projectID = road.projectID;
  options.clientID = road.clientID;
  options.clientSecret = road.clientSecret;
  options.env = road.env;
  // The cache's complaints gather in memory, and checkToken reads them once it has asked for a
  // token.
  options.diagnostics = &road.diag.log();
  // The recorder writes the status and error body into the Road, from where checkSearch takes them
  // to explain a failed search.
  options.wrapTransport = assembly::recordAnswers(road.answers);
  // The report is the output: no request log on standard error.
  options.requestLog = false;
  base::Result<std::unique_ptr<assembly::ServiceRoad>> built =
      assembly::buildServiceRoad(std::move(options));
  // Returning here leaves service null and hosts empty. The later checks rely on both to recognise
  // that there is nothing to run against.
  if (!built) return settingsFailure(built.error().message());
  road.service = std::move(built).value();

  const assembly::Endpoint auth = road.service->identityProvider();
  const assembly::Endpoint api = road.service->api();
  // The proxy's text is redacted before it is shown, since a proxy URL can carry a user name and
  // password.
  auto via = [](const std::string& proxy) {
    return proxy.empty() ? std::string("direct") : "via proxy " + base::RedactedURLText(proxy);
  };
  r.found =
      fmt::format("identity provider {} ({}, {}); API {} ({}, {})", auth.shown, tlsWords(auth.tls),
                  via(auth.proxy), api.shown, tlsWords(api.tls), via(api.proxy));

  const auto host = [](const char* label, assembly::Endpoint endpoint, const char* variable) {
    Road::Host h;
    h.label = label;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    h.https = endpoint.origin.rfind("https://", 0) == 0;
    h.insecure = endpoint.tls == assembly::TLSMode::kUnverified;
    // The endpoint is moved last, because the two lines above still read its origin and TLS mode.
    h.endpoint = std::move(endpoint);
    h.tlsVariable = variable;
    return h;
  };
  // The order here is the order in which the network and TLS checks visit the hosts and list them
  // in their lines.
  road.hosts.push_back(host("identity provider", auth, "ZEL_AUTH_TLS"));
  road.hosts.push_back(host("API", api, "ZEL_API_TLS"));
  return r;
}

// The cache check's findings, joined by "; " at the end; the first failure's fix stands, a
// warning's fix only while nothing is worse.
struct CacheFindings {
  CheckResult r{"cache", Mark::kPass, "", ""};
  std::vector<std::string> parts;

  // Overwrites the mark and the fix whatever was there, so a failure takes over from an earlier
  // warning.
  void fail(std::string found, std::string fix) {
    r.mark = Mark::kFail;
    parts.push_back(std::move(found));
    r.fix = std::move(fix);
  }
  // Only the first warning sets the fix. Later ones, and those after a failure, add their words
  // and leave the advice alone.
  void warn(std::string found, std::string fix) {
    if (r.mark == Mark::kPass) {
      r.mark = Mark::kWarn;
      r.fix = std::move(fix);
    }
    parts.push_back(std::move(found));
  }
  // Call it once, at the end: it appends to found, so a second call would repeat the parts.
  CheckResult done() {
    for (const std::string& p : parts) r.found += (r.found.empty() ? "" : "; ") + p;
    return r;
  }
};

// Whether the cache directory exists and is usable; if it does not exist, whether the first
// tool call can make it.
bool checkCacheDir(CacheFindings& f, const std::string& dir) {
  // True means that the directory exists and can be written, so its contents can be examined.
  // False covers a failure as well as a directory that is yet to be made, and the mark tells the
  // two apart.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      f.fail(fmt::format("{} is not a directory", dir),
             fmt::format("Move {} out of the way so that the cache directory can be made.", dir));
      return false;
    }
    // Making a file in a directory takes both write and search permission on it.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      f.fail(fmt::format("cannot write to {}: {}", dir, base::errnoText(errno)),
             fmt::format("Make {} writable for this user.", dir));
      return false;
    }
    f.parts.push_back(fmt::format("directory {}", dir));
    return true;
  }
  // The first tool call makes it: what matters is that the nearest existing parent allows it.
  std::string parent = dir;
  while (parent.size() > 1 && ::stat(parent.c_str(), &st) != 0) parent = base::dirName(parent);
  if (!S_ISDIR(st.st_mode)) {
    f.fail(fmt::format("{} cannot be made: {} is not a directory", dir, parent),
           fmt::format("Move {} out of the way so that the cache directory can be made.", parent));
  } else if (::access(parent.c_str(), W_OK | X_OK) != 0) {
    f.fail(fmt::format("{} cannot be made: cannot write to {}: {}", dir, parent,
                       base::errnoText(errno)),
           fmt::format("Make {} writable for this user.", parent));
  } else {
    f.parts.push_back(fmt::format("directory {} will be made at the first token request", dir));
  }
  // Also reached when the directory can be made, which is no failure: there is simply no file,
  // link or lock in it to look at yet.
  return false;
}

// The token of this client ID in the cache that was read.
void checkCachedToken(CacheFindings& f, Road& road, const assembly::CachedToken& cached) {
  if (!cached.found) {
    f.parts.push_back("no token for this client ID");
    return;
  }
  if (cached.usable) {
    // Set only for a usable token. checkToken later reads it to word its result as a reuse from
    // the cache.
    road.cachedValidUntil = cached.expiry;
    f.parts.push_back(fmt::format("a token for this client ID valid until {} ({} min left)",
                                  base::formatRFC3339(cached.expiry, false),
                                  cached.secondsLeft / 60));
  } else {
    // An expired token leaves the mark as it is, because the token check can obtain a new one.
    f.parts.push_back(fmt::format("the token for this client ID expired at {}",
                                  base::formatRFC3339(cached.expiry, false)));
  }
}

// The cache file in an existing directory: its mode, whether it can be written and read, and
// the token it holds.
void checkCacheFile(CacheFindings& f, Road& road, const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so for a linked cache file the mode shown below is that of the
  // file at the link's end.
  if (::stat(path.c_str(), &st) != 0) {
    f.parts.push_back("no cache file yet");
    return;
  }
  // The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
  // 0600.
  const unsigned mode = st.st_mode & 07777;
  std::string fileWords = fmt::format("file {} (mode {:04o})", path, mode);
  if (::access(path.c_str(), W_OK) != 0) {
    f.fail(fmt::format("{} cannot be written: {}", fileWords, base::errnoText(errno)),
           fmt::format("Make {} writable for this user, or remove it.", path));
  } else {
    f.parts.push_back(fileWords);
  }
  // Tests the read bits of group and others: mode 0640 leaves 0040 and warns, mode 0600 leaves 0.
  // After a failure the step is skipped, so that its fix does not replace the more urgent one.
  if ((mode & 0044) != 0 && f.r.mark != Mark::kFail) {
    f.r.mark = Mark::kWarn;
    f.parts.push_back("the file is readable by other users");
    f.r.fix = fmt::format("Run chmod 600 {}: it holds access tokens.", path);
  }
  const assembly::CachedToken cached = assembly::readCachedToken(path, road.clientID);
  // The check goes on after a read failure, because the entry for this client ID may still be
  // among what could be read.
  if (cached.failure) {
    f.warn(cached.failure->message(),
           "The next token request rewrites the file from what could be read.");
  }
  checkCachedToken(f, road, cached);
}

// A cache file linked out of its folder is written where the link ends. The serving thread's
// confinement opens that folder to it, but not one that would open the whole home directory, nor
// one that does not exist: then no process keeps a token in the cache.
void checkCacheLink(CacheFindings& f, const Road& road, const std::string& path) {
  const assembly::CacheLink link = assembly::cacheLink(path);
  if (link.folder.empty()) return;
  const std::string& ends = link.target;
  // A refusal matters only where this environment confines writes. Otherwise the link is merely
  // mentioned and the mark stays.
  if (link.refusal.empty() || !base::confinesWrites(road.env)) {
    f.parts.push_back(fmt::format("the file links to {}", ends));
    return;
  }
  struct stat st {};
  // Serves only to choose the advice: a missing folder can be created, while an existing one that
  // was refused calls for a different place.
  const bool missing = ::stat(link.folder.c_str(), &st) != 0;
  f.warn(fmt::format("the file links to {}, but {}: the server cannot write the cache there, so "
                     "every process asks the identity provider for its own token",
                     ends, link.refusal),
         missing ? fmt::format("Create {}, or replace the link {} with a file.", link.folder, path)
                 : fmt::format("Replace the link {} with the file itself, or link it to a file "
                               "in a folder of its own.",
                               path));
}

// A lock that cannot be taken is a warning and not a failure, since tool calls work without it.
// The time shown covers the whole call, so any wait for the lock is part of it.
void checkCacheLock(CacheFindings& f, const std::string& path) {
  const Clock::time_point start = Clock::now();
  const base::Status locked = assembly::tryCacheLock(path);
  if (locked) {
    f.parts.push_back(fmt::format("lock taken in {}", ms(msSince(start))));
  } else {
    f.warn("lock not taken: " + locked.error().message(),
           "Another process holds the lock file for long; tool calls go on without it.");
  }
}

// 3. HOME, the cache directory and file, the token it holds and its lock.
CheckResult checkCache(Road& road) {
  CacheFindings f;
  const std::string home = road.env("HOME").value_or("");
  base::Result<std::string> path = assembly::tokenCacheFile(road.env);
  if (home.empty() || !path) {
    // Writes the result directly and returns it without done(), as no parts have been gathered
    // yet.
    f.r.mark = Mark::kFail;
    f.r.found =
        home.empty() ? "HOME is not set, so there is no token cache" : path.error().message();
    f.r.fix = "Set HOME to the user's home directory.";
    return f.r;
  }
  // The cache does not make a home directory that HOME names but that does not exist.
  if (struct stat st{}; ::stat(home.c_str(), &st) != 0 && errno == ENOENT) {
    // Only a home directory that does not exist ends the check here. Any other stat error goes on
    // to the directory check, which reports on the path itself.
    f.fail(fmt::format("the home directory {} does not exist, and the token cache is not made "
                       "there: every process asks the identity provider for its own token",
                       home),
           "Set HOME to an existing directory, the user's home.");
    return f.done();
  }
  // The order of the three settles whose advice is shown when several warn: the file's comes
  // before the link's, and the link's before the lock's.
  if (checkCacheDir(f, base::dirName(*path))) {
    checkCacheFile(f, road, *path);
    checkCacheLink(f, road, *path);
    checkCacheLock(f, *path);
  }
  return f.done();
}

// Gives host and port for messages, with the scheme's default port where the URL names none. A
// name that contains a colon is an IPv6 address and gets brackets, so "::1" with port 8443 becomes
// "[::1]:8443". A URL that does not parse is returned unchanged.
std::string hostPort(const std::string& url) {
  base::Result<base::URL> u = base::ParseURL(url);
  if (!u) return url;
  const std::string name = u->Hostname();
  const std::string host = name.find(':') != std::string::npos ? "[" + name + "]" : name;
  return host + ":" + u->PortOrDefault();
}

// One host's probe, as a part of the network check's line; a failure sets the mark and the fix.
std::string probeHost(Road& road, Road::Host& h, CheckResult& r) {
  base::Result<assembly::ProbeResult> p =
      road.service->probe(h.endpoint, road.options.probeTimeout);
  const std::string target = hostPort(h.endpoint.origin);
  // An error here means that the probe could not run at all. A host that cannot be reached is a
  // successful result, with the stage it stopped at in failedAt.
  if (!p) {
    h.probeFailure = p.error().message();
    r.mark = Mark::kFail;
    r.fix = "Install libcurl4: the server needs it for every request.";
    return fmt::format("{} {}: not checked: {}", h.label, target, h.probeFailure);
  }
  // Kept for checkTLS, which reports on the handshake from this same probe and does not connect
  // again.
  h.probe = *p;
  using Stage = assembly::ProbeResult::Stage;
  const std::string proxy = base::RedactedURLText(h.endpoint.proxy);
  std::string line = h.endpoint.proxy.empty()
                         ? fmt::format("{} {}", h.label, target)
                         : fmt::format("{} {} via proxy {}", h.label, target, proxy);
  // Adds the reason to the line. The fix is set before the mark, so when both hosts fail in this
  // way the first one's advice stands.
  auto failed = [&](const std::string& what, std::string fix) {
    line += ": " + what;
    if (r.mark != Mark::kFail) r.fix = std::move(fix);
    r.mark = Mark::kFail;
  };
  switch (p->failedAt) {
    case Stage::kResolve:
      failed(
          "name not resolved (" + p->error + ")",
          fmt::format("Check the host name of the {} and this machine's DNS settings.", h.label));
      break;
    case Stage::kProxy:
      // A status other than 0 means that the proxy answered and declined. With 0 there is no
      // answer to quote, so the probe's error text is shown.
      failed(p->proxyStatus != 0
                 ? fmt::format("the proxy refused the tunnel (HTTP {})", p->proxyStatus)
                 : "the proxy failed: " + p->error,
             fmt::format("Let the proxy reach {}, or name the host in NO_PROXY.", target));
      break;
    case Stage::kConnect:
      failed(
          fmt::format("no connection ({})", p->error),
          fmt::format("Check the address and port of the {} and any firewall between.", h.label));
      break;
    case Stage::kTLS:
    case Stage::kTLSUnanswered:
    case Stage::kVerify:
    case Stage::kDone:
      // These stages all lie beyond the TCP connection, so the network check passes even when the
      // handshake failed. The flag lets checkTLS report that failure as its own.
      h.reached = true;
      // Through a proxy, the address and the connection time are those of the proxy. A tunnel is
      // mentioned only for HTTPS, because plain HTTP requests are handed to the proxy without one.
      line += h.endpoint.proxy.empty()
                  ? fmt::format(": resolved in {}, connected to {} in {}", ms(p->lookupMs),
                                p->address, ms(p->connectMs))
                  : fmt::format(": proxy {} connected in {}{}", p->address, ms(p->connectMs),
                                h.https ? ", tunnel open" : "");
      break;
  }
  return line;
}

// 4. Name resolution and TCP to both hosts (through the proxy where one applies).
CheckResult checkNetwork(Road& road) {
  CheckResult r{"network", Mark::kPass, "", ""};
  if (road.hosts.empty()) return {"network", Mark::kSkip, "not run: the settings do not build", ""};
  for (Road::Host& h : road.hosts) {
    // probeHost changes the mark and the fix of r but leaves found alone, so it can be called
    // while found is being extended.
    r.found += (r.found.empty() ? "" : "; ") + probeHost(road, h, r);
  }
  return r;
}

// One HTTPS host's part of the TLS check's line; a failure or a warning sets the mark and the fix.
std::string tlsPart(const Road& road, const Road::Host& h, CheckResult& r) {
  // The caller must have made sure that the probe is present, as checkTLS does before it calls.
  const assembly::ProbeResult& p = *h.probe;
  using Stage = assembly::ProbeResult::Stage;
  // Names the variable beside the path when it is set, so the reader sees where the choice came
  // from: "/x/ca.pem (SSL_CERT_FILE)" as against plain "/x/ca.pem".
  const auto store = [&](const std::string& used, const char* variable) {
    if (used.empty()) return std::string("none");
    return road.env(variable).value_or("").empty() ? used : fmt::format("{} ({})", used, variable);
  };
  const std::string trust =
      fmt::format("CA file {}, CA directory {}", store(p.caFile, "SSL_CERT_FILE"),
                  store(p.caDir, "SSL_CERT_DIR"));
  switch (p.failedAt) {
    case Stage::kVerify:
      // A failure replaces the mark and fix left by the host before it, so a warning about a test
      // setting cannot hide it.
      r.mark = Mark::kFail;
      r.fix =
          "Point SSL_CERT_FILE (a PEM bundle) or SSL_CERT_DIR (a hashed directory) at the CA "
          "that issued the server's certificate.";
      return fmt::format("{}: certificate not trusted ({}); {}", h.label, p.error, trust);
    case Stage::kTLS:
      r.mark = Mark::kFail;
      r.fix = fmt::format(
          "Check that SSL_CERT_FILE and SSL_CERT_DIR name readable PEM certificates, and that {} "
          "speaks TLS (a proxy or firewall may intercept it).",
          hostPort(h.endpoint.origin));
      return fmt::format("{}: handshake failed ({}); {}", h.label, p.error, trust);
    case Stage::kTLSUnanswered:
      r.mark = Mark::kFail;
      r.fix = fmt::format(
          "Check that {} is the TLS port of the {}: it took the connection but never answered the "
          "handshake (a proxy or firewall may hold it).",
          hostPort(h.endpoint.origin), h.label);
      return fmt::format("{}: {} {} in {}, TLS handshake unanswered ({})", h.label,
                         h.endpoint.proxy.empty() ? "connected to" : "tunnel open through proxy",
                         p.address, ms(p.connectMs), p.error);
    // Only kDone arrives here in practice. For the other three, probeHost leaves reached unset,
    // and checkTLS then does not call this function.
    case Stage::kDone:
    case Stage::kResolve:
    case Stage::kProxy:
    case Stage::kConnect:
      break;
  }
  if (h.insecure) {
    // An unchecked certificate only warns, and must not lower the mark or replace the fix of
    // another host's failure.
    if (r.mark == Mark::kPass) {
      r.mark = Mark::kWarn;
      r.fix = fmt::format("Unset {} outside a local test set-up.", h.tlsVariable);
    }
    // Both times count from the same start, so the difference is the handshake alone: connected at
    // 20 ms and finished at 65 ms gives 45 ms.
    return fmt::format("{}: handshake in {}, certificate not checked ({}=insecure)", h.label,
                       ms(p.tlsMs - p.connectMs), h.tlsVariable);
  }
  return fmt::format("{}: handshake in {}, certificate verified (CA file {})", h.label,
                     ms(p.tlsMs - p.connectMs), p.caFile.empty() ? "none" : p.caFile);
}

// 5. TLS to each HTTPS host.
CheckResult checkTLS(Road& road) {
  CheckResult r{"tls", Mark::kPass, "", ""};
  if (road.hosts.empty()) return {"tls", Mark::kSkip, "not run: the settings do not build", ""};
  std::vector<std::string> parts;
  for (const Road::Host& h : road.hosts) {
    if (!h.https) {
      parts.push_back(fmt::format("{}: plain HTTP ({}=disabled), the token travels unencrypted",
                                  h.label, h.tlsVariable));
      // Plain HTTP is something the user has set, so it warns and does not fail. An earlier
      // failure keeps its mark and advice.
      if (r.mark == Mark::kPass) {
        r.mark = Mark::kWarn;
        r.fix = fmt::format("Unset {} outside a local test set-up.", h.tlsVariable);
      }
    } else if (!h.reached || !h.probe) {
      // The mark is left alone, because the network check has already failed for this host.
      parts.push_back(fmt::format("{}: not checked (no connection)", h.label));
    } else {
      parts.push_back(tlsPart(road, h, r));
    }
  }
  for (const std::string& p : parts) r.found += (r.found.empty() ? "" : "; ") + p;
  return r;
}

// The error code is looked at before the status, so invalid_client gives the advice on credentials
// even when it comes with a 5xx status.
std::string providerHint(const std::string& code, int status) {
  if (code == "invalid_client") {
    return "The client ID or secret is wrong or was rotated: set the current ZEL_CLIENT_ID and "
           "ZEL_CLIENT_SECRET.";
  }
  if (code == "unauthorized_client") {
    return "This principal may not use the client-credentials grant: ask the platform's "
           "administrator.";
  }
  if (status >= 500) return "The identity provider failed: try again later.";
  return "The identity provider refused the request: check that ZEL_AUTH_URL names the "
         "platform's identity provider and that the ID and secret are current.";
}

// 6. A token for these credentials, from the cache or the provider.
CheckResult checkToken(Road& road) {
  CheckResult r{"token", Mark::kPass, "", ""};
  if (!road.credentialsUsable) {
    return {"token", Mark::kSkip, "not run: the client ID or secret is not usable", ""};
  }
  if (!road.service) return {"token", Mark::kSkip, "not run: the settings do not build", ""};
  const Clock::time_point start = Clock::now();
  base::Result<oauth2::Token> token = road.service->token();
  const double took = msSince(start);
  if (!token) {
    r.mark = Mark::kFail;
    // Separates a refusal by the provider, which has a code and a status, from every other error,
    // where the way to the provider is the likelier cause.
    if (const base::Error* refused = token.error().find(base::ErrorKind::kTokenRefused)) {
      std::string code = refused->detail();
      // The code is text from the other side and could repeat the secret, so it is replaced before
      // the code is shown or used to choose the advice.
      replaceAll(code, road.clientSecret, "[redacted]");
      r.found = fmt::format("refused by the identity provider: {} (HTTP {})",
                            code.empty() ? "no error code" : code, refused->code());
      r.fix = providerHint(code, refused->code());
    } else {
      std::string message = token.error().message();
      // Done before shortening: a cut through the middle of the secret would leave a piece that no
      // longer matches.
      replaceAll(message, road.clientSecret, "[redacted]");
      r.found = "no token: " + shortText(message);
      r.fix = "Reach the identity provider first (see the network and TLS checks).";
    }
    return r;
  }
  // Opens the way for checkSearch, which skips itself without a token.
  road.tokenObtained = true;
  const std::string expiry = token->Expiry.isZero()
                                 ? std::string("no expiry given")
                                 : "valid until " + base::formatRFC3339(token->Expiry, false);
  // The wording follows what the cache check saw earlier in this run. The time is given only for a
  // request, as a reuse involves no provider.
  r.found = road.cachedValidUntil
                ? fmt::format("reused from the cache, {}", expiry)
                : fmt::format("requested from the identity provider in {}, {}", ms(took), expiry);
  r.found += fmt::format(" (token {})", fingerprint(token->AccessToken));
  // Read after the token call, so that the messages it caused are included.
  std::string diag = road.diag.text();
  while (!diag.empty() && diag.back() == '\n') diag.pop_back();
  // Joins the messages into one line, because shortText keeps nothing beyond the first line break.
  replaceAll(diag, "\n", "; ");
  if (!diag.empty()) {
    replaceAll(diag, token->AccessToken, "[redacted]");
    // The token itself was obtained, so trouble with the cache only lowers the result to a warning
    // and the search still runs.
    r.mark = Mark::kWarn;
    r.found += "; " + shortText(diag, 400);
    r.fix = "Make the token cache writable (see the cache check) so that runs share tokens.";
  }
  return r;
}

// 7. One minimal search in the project through the service client.
CheckResult checkSearch(Road& road) {
  // The project ID is tested before the token, so when both are missing the line names the project
  // ID.
  if (!road.projectUsable) {
    return {"search", Mark::kSkip, "not run: the project ID is not usable", ""};
  }
  if (!road.tokenObtained) return {"search", Mark::kSkip, "not run: no token", ""};
  CheckResult r{"search", Mark::kPass, "", ""};
  const Clock::time_point start = Clock::now();
  // Limits the search to 30 seconds, so that a service which does not answer cannot hold up the
  // report.
  const base::Context ctx = base::Context().withTimeout(std::chrono::seconds(30));
  auto found = road.service->client().SearchDataSources(ctx, {.pagination = {1, 1}});
  const double took = msSince(start);
  if (found) {
    // An answer without a list counts as zero. That is still a pass, since the request itself was
    // accepted.
    const std::size_t n = found->has_value() ? (*found)->size() : 0;
    r.found = fmt::format("project {}: {} in {} (HTTP {})", base::quote(road.projectID),
                          n == 0 ? "no data sources yet" : "1 data source found", ms(took),
                          road.answers.status);
    return r;
  }
  r.mark = Mark::kFail;
  // The status comes from the recorded answer and picks the explanation below. When it is 0, the
  // last branch falls back on the client's own error message.
  const int status = road.answers.status;
  std::string body = shortText(road.answers.errorBody);
  if (status == 404) {
    r.found = fmt::format("project {} not found (HTTP 404)", base::quote(road.projectID));
    r.fix = "The project ID is wrong: set ZEL_PROJECT_ID to the ID of your Ostrel Pellux project.";
  } else if (status == 401 || status == 403) {
    r.found = fmt::format("access refused (HTTP {}){}", status, body.empty() ? "" : ": " + body);
    r.fix =
        "The service principal lacks access to this project: grant it access, or use one "
        "that has it.";
  } else if (status != 0) {
    r.found = fmt::format("HTTP {}{}", status, body.empty() ? "" : ": " + body);
    r.fix =
        "The service answered with an error: try again later, and quote this line if you "
        "report it.";
  } else {
    r.found = shortText(found.error().message(), 300);
    r.fix = "Reach the API first (see the network and TLS checks).";
  }
  return r;
}

// These words go into the JSON report, where programs may compare them. The text report takes its
// tags from markTag.
const char* markWord(Mark m) {
  switch (m) {
    case Mark::kPass:
      return "pass";
    case Mark::kWarn:
      return "warning";
    case Mark::kFail:
      return "fail";
    case Mark::kSkip:
      break;
  }
  return "skip";
}

const char* markTag(Mark m) {
  switch (m) {
    case Mark::kPass:
      return "[pass]";
    case Mark::kWarn:
      return "[warn]";
    case Mark::kFail:
      return "[FAIL]";
    case Mark::kSkip:
      break;
  }
  return "[skip]";
}

}  // namespace

// Returns the form of the placeholder, for use in a message, or nothing for an ordinary value. An
// empty value is safe to pass: each test that looks at the first or last character first requires
// a length or a prefix.
std::optional<std::string> placeholderShape(const std::string& v) {
  const std::size_t open = v.find("${");
  // This form is recognised anywhere in the value, so "id-${X}" matches. The forms below must span
  // the whole value.
  if (open != std::string::npos && v.find('}', open) != std::string::npos) return "${...}";
  if (v.rfind("{env:", 0) == 0 && v.back() == '}') return "{env:...}";
  if (v.size() >= 2 && v.front() == '<' && v.back() == '>') return "<...>";
  if (v.size() >= 2 && v.front() == '$') {
    const bool name = std::all_of(v.begin() + 1, v.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    // A name cannot begin with a digit, so "$HOME" is reported while "$5abc" is taken as a real
    // value.
    if (name && !(v[1] >= '0' && v[1] <= '9')) return "$NAME";
  }
  // The minimum length of three asks for at least one character between the signs, so "%%" does
  // not match.
  if (v.size() >= 3 && v.front() == '%' && v.back() == '%') return "%NAME%";
  return std::nullopt;
}

// Lets two values be compared without showing either. Eight hexadecimal digits are the first four
// bytes of the hash.
std::string fingerprint(const std::string& value) {
  return fmt::format("{} chars, sha256 {}", value.size(), base::sha256Hex(value).substr(0, 8));
}

std::vector<CheckResult> runChecks(const base::EnvLookup& env, const DoctorOptions& options) {
  // The order of the calls below is part of the design: each check may read what the ones before
  // it stored in the Road, and moving one up would make it skip or work on empty fields.
  Road road(env, options);
  std::vector<CheckResult> out;
  out.push_back(checkVariables(road));
  out.push_back(checkSettings(road));
  out.push_back(checkCache(road));
  out.push_back(checkNetwork(road));
  out.push_back(checkTLS(road));
  out.push_back(checkToken(road));
  out.push_back(checkSearch(road));
  return out;
}

std::string formatResults(const std::vector<CheckResult>& results, const DoctorOptions& options) {
  // The null pointer leaves the registrations out of both report forms.
  return formatResults(results, nullptr, options);
}

std::string formatResults(const std::vector<CheckResult>& results,
                          const std::vector<RegistrationResult>* registrations,
                          const DoctorOptions& options) {
  int counts[4] = {0, 0, 0, 0};
  // Uses the mark's numeric value as the index. The summaries read 0 to 3 as passed, warnings,
  // failed and skipped, so the enumerators of Mark must keep that order.
  for (const CheckResult& c : results) ++counts[static_cast<int>(c.mark)];
  if (options.json) {
    nlohmann::ordered_json doc;
    doc["version"] = version::GetHumanVersion();
    doc["protocolVersions"] = mcp::kSupportedProtocolVersions;
    doc["checks"] = nlohmann::ordered_json::array();
    for (const CheckResult& c : results) {
      nlohmann::ordered_json j = {{"name", c.name}, {"mark", markWord(c.mark)}, {"found", c.found}};
      // JSON carries a fix whenever there is one, whereas the text form below also leaves it out
      // for a passed check.
      if (!c.fix.empty()) j["fix"] = c.fix;
      doc["checks"].push_back(std::move(j));
    }
    if (registrations != nullptr) doc["registrations"] = registrationsJSON(*registrations);
    doc["summary"] = {{"passed", counts[0]},
                      {"warnings", counts[1]},
                      {"failed", counts[2]},
                      {"skipped", counts[3]}};
    // Only failures count against it, in line with the exit status. Warnings and skipped checks
    // leave it true.
    doc["ok"] = counts[2] == 0;
    // Findings can contain bytes that are not valid UTF-8. The replace handler substitutes them,
    // where the default one would throw and lose the whole report.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  }
  std::string out;
  for (const CheckResult& c : results) {
    out += fmt::format("{} {}: {}", markTag(c.mark), c.name, c.found);
    if (!c.fix.empty() && c.mark != Mark::kPass) out += " Fix: " + c.fix;
    out += "\n";
  }
  if (registrations != nullptr) out += registrationLines(*registrations);
  // Reads three entries by position, so the list of revisions must hold at least three, with the
  // per-request one first.
  out += fmt::format("MCP revisions served: {} (per request), {} and {} (after initialize)\n",
                     mcp::kSupportedProtocolVersions[0], mcp::kSupportedProtocolVersions[1],
                     mcp::kSupportedProtocolVersions[2]);
  out += fmt::format("{} passed, {} warning{}, {} failed{}\n", counts[0], counts[1],
                     counts[1] == 1 ? "" : "s", counts[2],
                     counts[3] ? fmt::format(", {} skipped", counts[3]) : "");
  return out;
}

int runDoctor(const base::EnvLookup& env, const DoctorOptions& options, int out) {
  const std::vector<CheckResult> results = runChecks(env, options);
  const std::vector<RegistrationResult> registrations = checkRegistrations(env);
  // Looks at the checks alone, so a problem among the registrations is shown without making the
  // command fail.
  const bool failed = std::any_of(results.begin(), results.end(),
                                  [](const CheckResult& c) { return c.mark == Mark::kFail; });
  // A report that could not be written counts as a failure, even when all checks passed.
  if (!base::writeAll(out, formatResults(results, &registrations, options))) return 1;
  return failed ? 1 : 0;
}

}  // namespace doctor

/*
 * Spawns the sandbox executable with its standard output on a pipe, reads the one line of JSON it
 * prints there, and keeps the addresses from that line together with the child's pid. Later calls
 * go through control(), which makes a new HTTP client for the API address each time and turns a
 * failed exchange, a status other than 200 or an unparsable answer into a base::Error; the typed
 * methods build its body or unpack its answer. A caller gets the object only after the address
 * line has been parsed, and if that fails the destructor stops the child.
 */
#include "support/sandbox_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/text.h"

extern char** environ;

namespace testsupport {
namespace {

// Sanitizer builds take a while to start and to make the key pair.
constexpr auto kStartTimeout = std::chrono::seconds(30);

// Reads errno, so it has to run before another call can change it.
base::Error sysError(const std::string& what) {
  return base::Error(what + ": " + std::strerror(errno));
}

// Reads one line from `fd`, giving up at the deadline or at the end of the stream.
base::Result<std::string> readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  // A line cut off by the deadline or by the end of the stream is dropped, and only the error is
  // returned.
  std::string line;
  for (;;) {
    // Worked out afresh on each turn, so neither signals nor a slow trickle of bytes extend the
    // deadline. The cast drops fractions, so less than 1 ms left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Error("sandbox announced no addresses in time");
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return sysError("poll");
    }
    // The poll timed out; the check at the top of the loop then reports it.
    if (n == 0) {
      continue;
    }
    // One byte at a time, each after its own poll: nothing beyond the line feed is consumed, and
    // read() is not entered until there is data or the end of the stream.
    char c = 0;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return sysError("read");
    }
    // The end of the stream shows only once no process holds the write end, which is why start()
    // closes its own copy before it reads.
    if (got == 0) {
      return base::Error("sandbox exited before announcing its addresses");
    }
    if (c == '\n') {
      return line;
    }
    line.push_back(c);
  }
}

// Finds the value as the element after the name, so "--project=x" in one piece is not recognised.
// The first match wins, and a name in last place has no value; `i + 1 < size` also holds for an
// empty list, where `size - 1` would wrap around.
std::optional<std::string> argValue(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) {
      return args[i + 1];
    }
  }
  return std::nullopt;
}

}  // namespace

std::string defaultSandboxBinary() { return PELLUX_SANDBOX_BINARY; }

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (base::equalFold(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<SandboxProcess>> SandboxProcess::start(std::vector<std::string> args,
                                                                    const std::string& binary) {
  std::unique_ptr<SandboxProcess> sandbox(new SandboxProcess());
  // The identities given to the sandbox are mirrored here so that serverEnv() hands out the same
  // ones; without a flag the member's default stays.
  if (auto v = argValue(args, "--project")) sandbox->projectId_ = *v;
  if (auto v = argValue(args, "--client-id")) sandbox->clientId_ = *v;
  if (auto v = argValue(args, "--client-secret")) sandbox->clientSecret_ = *v;

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child. The duplicate made on its standard output
  // does not carry the flag, so that one stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return sysError("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Owns the strings that argv points into. It must be complete before the pointers are taken,
  // because growing it could move them.
  std::vector<std::string> argv_storage;
  argv_storage.push_back(binary);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawn returns its error number instead of setting errno. It is copied over after the
  // close, which could itself change errno.
  if (rc != 0) {
    ::close(fds[0]);
    errno = rc;
    return sysError("cannot start " + binary);
  }
  // From here on, an early return destroys the object, and that terminates and reaps the child.
  sandbox->pid_ = pid;

  auto line = readLine(fds[0], std::chrono::steady_clock::now() + kStartTimeout);
  // The sandbox writes nothing more to standard output; closing our end is harmless.
  ::close(fds[0]);
  if (!line) {
    return line.error();
  }
  try {
    auto j = nlohmann::json::parse(*line);
    sandbox->authUrl_ = j.at("auth_url").get<std::string>();
    sandbox->apiAddress_ = j.at("api_address").get<std::string>();
    // Optional, and empty when the sandbox names no proxy; the two addresses above are required,
    // and at() throws without them.
    sandbox->proxyUrl_ = j.value("proxy_url", "");
  } catch (const nlohmann::json::exception& e) {
    return base::Error("unexpected address line from the sandbox " + base::quote(*line) + ": " +
                       e.what());
  }
  return sandbox;
}

// A destructor cannot report the exit status, so a test that cares about it calls stop() itself
// first.
SandboxProcess::~SandboxProcess() { (void)stop(); }

base::Status SandboxProcess::stop() {
  // Besides making a second call harmless, this keeps -1 away from kill(), where it would mean
  // every process we may signal.
  if (pid_ <= 0) {
    return base::okStatus();
  }
  pid_t pid = pid_;
  // Forgotten before the wait, so a later call cannot signal a pid that the system has given to
  // another process.
  pid_ = -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return sysError("waitpid");
    }
  }
  // Only an orderly exit with code 0 is a success. The number reported below is the raw wait
  // status: on Linux exit code 1 shows as 256, and death by SIGTERM as 15.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return base::okStatus();
  }
  return base::Error("sandbox ended with status " + std::to_string(status));
}

std::map<std::string, std::string> SandboxProcess::serverEnv(const std::string& home) const {
  // Just these variables, not merged with the test's own environment; a server that needs others
  // must be given them by the caller.
  return {
      {"HOME", home},
      {"ZEL_AUTH_URL", authUrl_},
      {"ZEL_AUTH_TLS", "insecure"},
      {"ZEL_API_ADDRESS", apiAddress_},
      {"ZEL_API_TLS", "disabled"},
      {"ZEL_CLIENT_ID", clientId_},
      {"ZEL_CLIENT_SECRET", clientSecret_},
      {"ZEL_PROJECT_ID", projectId_},
  };
}

base::Result<nlohmann::json> SandboxProcess::control(const std::string& method,
                                                     const std::string& path,
                                                     const nlohmann::json& body) {
  auto colon = apiAddress_.rfind(':');
  if (colon == std::string::npos) {
    return base::Error("bad API address " + base::quote(apiAddress_));
  }
  httplib::Client cli(apiAddress_.substr(0, colon), std::stoi(apiAddress_.substr(colon + 1)));
  cli.set_connection_timeout(std::chrono::seconds(5));
  cli.set_read_timeout(std::chrono::seconds(30));
  std::string target = "/_sandbox/" + path;
  // Any method other than "GET" is sent as a POST, and a GET ignores the body.
  httplib::Result res =
      method == "GET" ? cli.Get(target) : cli.Post(target, body.dump(), "application/json");
  // No answer arrived at all; an answer with an error status is handled next.
  if (!res) {
    return base::Error("sandbox control " + method + " " + target + ": " +
                       httplib::to_string(res.error()));
  }
  if (res->status != 200) {
    return base::Error("sandbox control " + method + " " + target + " answered " +
                       std::to_string(res->status) + ": " + res->body);
  }
  try {
    return nlohmann::json::parse(res->body);
  } catch (const nlohmann::json::exception& e) {
    return base::Error("sandbox control " + target + " answered no JSON: " + e.what());
  }
}

base::Status SandboxProcess::failNextApiRequests(const ApiFault& fault) {
  nlohmann::json body = {{"count", fault.count}, {"delay_ms", fault.delayMs}};
  // Unset members are left out of the JSON instead of being sent as null.
  if (fault.status) body["status"] = *fault.status;
  if (fault.body) body["body"] = *fault.body;
  auto r = control("POST", "api-fault", body);
  if (!r) return r.error();
  return base::okStatus();
}

base::Status SandboxProcess::refuseTokens(int status, int count) {
  auto r = control("POST", "token-fault", {{"status", status}, {"count", count}});
  if (!r) return r.error();
  return base::okStatus();
}

base::Status SandboxProcess::refuseProxy(int status) {
  auto r = control("POST", "proxy-settings", {{"refuse", status}});
  if (!r) return r.error();
  return base::okStatus();
}

base::Status SandboxProcess::setTokenSettings(const nlohmann::json& settings) {
  auto r = control("POST", "token-settings", settings);
  if (!r) return r.error();
  return base::okStatus();
}

base::Status SandboxProcess::reset() {
  auto r = control("POST", "reset");
  if (!r) return r.error();
  return base::okStatus();
}

base::Result<std::vector<RecordedRequest>> SandboxProcess::requests() {
  auto r = control("GET", "requests");
  if (!r) return r.error();
  std::vector<RecordedRequest> out;
  // One malformed record fails the whole call, so a test never sees a partial list.
  try {
    for (const auto& j : r->at("requests")) {
      RecordedRequest req;
      req.server = j.at("server").get<std::string>();
      req.method = j.at("method").get<std::string>();
      req.path = j.at("path").get<std::string>();
      req.body = j.at("body").get<std::string>();
      // Each header is a [name, value] pair; order and repeated names are kept, which header()
      // relies on to return the first.
      for (const auto& h : j.at("headers")) {
        req.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
      }
      out.push_back(std::move(req));
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Error(std::string("unexpected recorded requests: ") + e.what());
  }
  return out;
}

base::Result<SandboxCounters> SandboxProcess::counters() {
  auto r = control("GET", "counters");
  if (!r) return r.error();
  try {
    SandboxCounters c;
    c.tokenRequests = r->at("token_requests").get<int>();
    c.tokensIssued = r->at("tokens_issued").get<int>();
    c.apiConnections = r->at("api_connections").get<int>();
    c.apiRequests = r->at("api_requests").get<int>();
    c.proxyRequests = r->value("proxy_requests", 0);
    return c;
  } catch (const nlohmann::json::exception& e) {
    return base::Error(std::string("unexpected counters: ") + e.what());
  }
}

}  // namespace testsupport

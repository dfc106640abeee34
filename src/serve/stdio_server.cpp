#include "serve/stdio_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "base/files.h"
#include "base/text.h"
#include "serve/confine.h"
#include "serve/wiring.h"
#include "version/version.h"

namespace serve {
namespace {

// Watches SIGINT and SIGTERM through a signalfd. The signals are blocked in the calling thread
// and therefore in every thread started after it; a signal that arrives early stays pending until
// the main thread waits. Releasing the watch restores the signal mask.
class SignalWatch {
 public:
  SignalWatch() = default;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() {
    if (fd_ >= 0) ::close(fd_);
    if (blocked_) pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }

  base::Status start() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, &oldMask_); rc != 0) {
      return base::Error("failed to block signals: " + base::errnoText(rc));
    }
    blocked_ = true;
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (fd_ < 0) return base::Error("failed to watch signals: " + base::errnoText(errno));
    return base::okStatus();
  }

  int fd() const { return fd_; }

 private:
  sigset_t oldMask_{};
  bool blocked_ = false;
  int fd_ = -1;
};

// One slot for the loop task's outcome: the task can always deliver it and end. Delivery also
// makes an eventfd readable, so the main thread can wait on it together with the signals.
class ResultQueue {
 public:
  ResultQueue() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~ResultQueue() {
    if (fd_ >= 0) ::close(fd_);
  }
  ResultQueue(const ResultQueue&) = delete;
  ResultQueue& operator=(const ResultQueue&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void put(base::Status outcome) {
    {
      std::lock_guard lock(mu_);
      slot_.emplace(std::move(outcome));
    }
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  std::optional<base::Status> take() {
    std::lock_guard lock(mu_);
    return std::move(slot_);
  }

 private:
  int fd_;
  std::mutex mu_;
  std::optional<base::Status> slot_;
};

enum class Woken { kSignal, kOutcome };

// Blocks until a stop signal or the loop's outcome; a signal wins when both are there.
Woken waitForStopOrOutcome(const SignalWatch& signals, const ResultQueue& results) {
  pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {results.fd(), POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0) continue;  // EINTR; nothing else can fail with valid descriptors
    if (fds[0].revents != 0) return Woken::kSignal;
    if (fds[1].revents != 0) return Woken::kOutcome;
  }
}

// Sends the protocol to a duplicate of descriptor 1 and points descriptor 1 at standard error, so
// stray writes from any library cannot corrupt the stream.
class ProtectedStdout {
 public:
  ProtectedStdout() : protocolFd_(::fcntl(1, F_DUPFD_CLOEXEC, 3)) {
    if (protocolFd_ >= 0) (void)::dup2(2, 1);
  }
  ~ProtectedStdout() {
    if (protocolFd_ < 0) return;
    (void)::dup2(protocolFd_, 1);
    ::close(protocolFd_);
  }
  ProtectedStdout(const ProtectedStdout&) = delete;
  ProtectedStdout& operator=(const ProtectedStdout&) = delete;

  // When descriptor 1 could not be duplicated, the protocol goes to it directly.
  int fd() const { return protocolFd_ >= 0 ? protocolFd_ : 1; }

 private:
  int protocolFd_;
};

// The loop thread runs every tool call, and before the first one it confines itself with the
// token cache directory writable, creating that directory: a process that never calls a tool
// (such as a client's probe, which only asks "server/discover") creates nothing.
BeforeFirstCall confineOnFirstCall(base::Logger& logger, const base::EnvLookup& env) {
  return [&logger, env] {
    base::Status st = confineToolThread(env);
    if (!st.ok()) logger.error("Failed to confine the server", {base::errorField(st.error())});
    return st;
  };
}

// The loop task may be inside a tool call: do not wait for it, and tear nothing down under it.
[[noreturn]] void shutDown(const base::Context& stop, base::Logger& logger) {
  stop.cancel();
  logger.info("shutting down server...");
  std::fflush(nullptr);
  ::_exit(0);
}

void logBridged(base::Logger& logger, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return;
  while (text.size() > kMaxBridgedEntry) {
    logger.info(text.substr(0, kMaxBridgedEntry));
    text.remove_prefix(kMaxBridgedEntry);
  }
  logger.info(text);
}

}  // namespace

mcp::ErrorLog stdioErrorLogBridge(base::Logger& logger) {
  return [&logger](std::string_view line) {
    const std::string text = "stdioserver" + std::string(line);
    std::string_view rest = text;
    // One entry per line of the text, as a line-oriented bridge would carry it.
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      logBridged(logger, rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  };
}

std::unique_ptr<mcp::Server> newServer(const std::string& version,
                                       const std::vector<mcp::ServerOption>& options) {
  std::vector<mcp::ServerOption> all = {mcp::withToolCapabilities(true),
                                        mcp::withResourceCapabilities(true, true)};
  all.insert(all.end(), options.begin(), options.end());
  return std::make_unique<mcp::Server>(version::kProgramName, version, all);
}

}  // namespace serve

namespace serve {

base::Status runStdioServer(base::Logger& logger, const std::string& projectID,
                            const std::string& clientID, const std::string& clientSecret) {
  // A closed standard output must show up as a write failure, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  const base::Context stop = base::Context().withCancel();
  SignalWatch signals;
  if (base::Status st = signals.start(); !st.ok()) return st;
  ResultQueue results;
  if (!results.valid()) {
    return base::Error("failed to create result queue: " + base::errnoText(errno));
  }

  const ProtectedStdout out;
  // Declared before the server so that it outlives the tools that the server holds.
  std::unique_ptr<assembly::ServiceRoad> road;
  std::unique_ptr<mcp::Server> mcpServer = newServer(version::baseVersion());
  // The main logging handle is the logger itself: handles carry no fields here.
  base::Logger& mainLog = logger;
  const base::EnvLookup env = base::processEnv();
  auto wired = initWiring(*mcpServer, mainLog, projectID, clientID, clientSecret,
                          confineOnFirstCall(logger, env));
  if (!wired.ok()) return wired.error();
  road = std::move(wired).value();

  mcp::StdioServer stdio(*mcpServer);
  stdio.setErrorLogger(stdioErrorLogBridge(logger));
  // Start-up is done: the main thread writes no file from here on. It confines itself once the
  // loop thread exists, as Landlock binds only the calling thread and those it starts later; the
  // loop thread waits for that before it serves.
  std::promise<bool> mainConfined;
  std::thread loop([&, confined = mainConfined.get_future()]() mutable {
    if (confined.get()) results.put(stdio.listen(stop, 0, out.fd()));
  });
  if (base::Status st = confineMainThread(logger, env); !st.ok()) {
    mainConfined.set_value(false);
    loop.join();
    return st;
  }
  // The banner goes first so that nothing the loop logs can come before it.
  (void)base::writeAll(2, kBanner);
  mainConfined.set_value(true);

  if (waitForStopOrOutcome(signals, results) == Woken::kSignal) shutDown(stop, logger);
  loop.join();
  const base::Status outcome = results.take().value_or(base::okStatus());
  if (!outcome.ok()) return base::Error::wrap("error running server: %w", outcome.error());
  return base::okStatus();
}

}  // namespace serve

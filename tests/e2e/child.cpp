/*
 * Spawns the server on three pipes, lets a test wait for output or send a signal, then feeds it
 * input and gathers what it wrote. One deadline, set at construction, bounds the waits for output.
 * Standard error read by waitForStderr() stays in the buffer that finish() returns, so nothing
 * read early is lost. finish() reaps the child and resets pid_, so it comes last and once.
 */
#include "e2e/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/log.h"

namespace e2e {
namespace {

// Covers the child's whole life, not each wait.
constexpr std::chrono::seconds kDeadline(60);

// Reads what is available from `fd` into `sink`; false once the stream has ended.
bool drain(int fd, std::string& sink) {
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    sink.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // An interrupted read counts as still open and the caller polls again; end of file and other
  // errors both end the stream.
  return n < 0 && errno == EINTR;
}

// Never negative, since poll() takes a negative timeout as "wait for ever".
int msLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Child::Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
             bool closedStdout, int notOpened)
    : deadline_(std::chrono::steady_clock::now() + kDeadline) {
  // A child that ends early must not take the test down with a broken pipe.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child. If it held the write end of its own
  // input, it would never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Indexed by the descriptor each end becomes in the child.
  const int ends[3] = {in[0], out[1], err[1]};
  for (int fd = 0; fd < 3; ++fd) {
    if (fd == notOpened) {
      // An explicit close, as the child would otherwise inherit the test's own descriptor.
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_adddup2(&actions, ends[fd], fd);
    }
  }

  std::vector<std::string> argStore = {PELLUX_SERVER_BINARY};
  argStore.insert(argStore.end(), args.begin(), args.end());
  // Filled only once argStore is complete, because growing it could move the strings pointed to.
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = env;
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc =
      ::posix_spawn(&pid_, PELLUX_SERVER_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // With the read end gone, the child's writes find no reader. The -1 makes finish() skip this
  // stream.
  if (closedStdout || notOpened == 1) {
    ::close(out_);
    out_ = -1;
  }
  if (notOpened == 0) {
    ::close(in_);
    in_ = -1;
  }
  if (notOpened == 2) {
    ::close(err_);
    err_ = -1;
  }
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << rc;
    // Keeps the destructor from signalling a process that never started.
    pid_ = -1;
  }
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Child::waitForStderr(const std::string& text) {
  while (errSoFar_.find(text) == std::string::npos) {
    pollfd p = {err_, POLLIN, 0};
    // Both a timeout and a poll() error count as failure.
    if (::poll(&p, 1, msLeft(deadline_)) <= 0) return false;
    if (!drain(err_, errSoFar_)) return false;
  }
  return true;
}

// Call before finish(), which sets pid_ to -1.
void Child::signal(int sig) { ::kill(pid_, sig); }

Outcome Child::finish(const std::string& input, bool closeInput) {
  std::thread writer;
  if (in_ >= 0) {
    // Capturing `input` by reference holds because the thread is joined before finish() returns.
    writer = std::thread([this, &input, closeInput] {
      (void)base::writeAll(in_, input);
      if (closeInput) {
        ::close(in_);
        in_ = -1;
      }
    });
  }
  Outcome result;
  while (out_ >= 0 || err_ >= 0) {
    // poll() ignores an entry whose descriptor is -1, so a stream that has ended no longer wakes
    // the loop.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int n = ::poll(fds, 2, msLeft(deadline_));
    if (n == 0) {
      ADD_FAILURE() << "the server did not end in time";
      ::kill(pid_, SIGKILL);
      break;
    }
    if (n < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is reported without being asked for; the read then returns 0 and closes the
      // stream.
      if (fds[i].revents == 0) continue;
      int& fd = i == 0 ? out_ : err_;
      if (!drain(fd, i == 0 ? outSoFar_ : errSoFar_)) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  // After a kill the input pipe has lost its reader, so a blocked write fails and the join
  // returns.
  if (writer.joinable()) writer.join();
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) {
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -1;
  }
  pid_ = -1;
  result.out = outSoFar_;
  result.err = errSoFar_;
  return result;
}

std::string tempDir(const std::string& name) {
  // Unique per call: tests run in parallel processes, and a shared HOME would share token caches.
  std::string pattern =
      (std::filesystem::path(::testing::TempDir()) / ("pellux-e2e-" + name + "-XXXXXX")).string();
  // mkdtemp() replaces the X's in place, so `pattern` becomes the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  return pattern;
}

std::vector<std::string> baseEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"HOME=" + tempDir("home"), "PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TZ"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<std::string> serveEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env =
      baseEnv({"ZEL_CLIENT_ID=client", "ZEL_CLIENT_SECRET=secret", "ZEL_PROJECT_ID=project"});
  // Appended, not merged: a name given again in `extra` appears twice.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace e2e

// Starts the built server as a child process with a controlled environment and pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

struct Outcome {
  bool exited = false;  // ended by exit(), not by a signal
  int status = -1;      // exit status when `exited`
  std::string out;
  std::string err;
};

class Child {
 public:
  // `env` replaces the environment entirely (NAME=value entries). With `closedStdout` the read end
  // of the child's standard output is closed before anything is written. `notOpened` (0, 1 or 2)
  // is a standard descriptor that the child starts without.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
        bool closedStdout = false, int notOpened = -1);

  pid_t pid() const { return pid_; }
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard error until it contains `text` (or the deadline passes); false on timeout.
  bool waitForStderr(const std::string& text);
  void signal(int sig);

  // Writes `input` from a separate thread (so big inputs cannot dead-lock against big outputs),
  // closes standard input, then collects both outputs until they end and reaps the child. A child
  // still running at the deadline is killed and the test fails.
  Outcome finish(const std::string& input = "", bool closeInput = true);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outSoFar_;
  std::string errSoFar_;
  std::chrono::steady_clock::time_point deadline_;
};

// HOME (a fresh temporary directory), PATH, the sanitizer settings of the test run, and `extra`.
std::vector<std::string> baseEnv(const std::vector<std::string>& extra = {});
std::vector<std::string> serveEnv(const std::vector<std::string>& extra = {});

// A fresh empty directory under the test's temporary directory.
std::string tempDir(const std::string& name);

}  // namespace e2e

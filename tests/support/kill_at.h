// A writer killed at a chosen step of a file replace: the body runs in a forked child that sends
// itself SIGKILL the moment its write reaches the step, as a kill from outside would land there.
// Header-only and free of GoogleTest; the test links pellux_base.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>

#include "base/files.h"

namespace testsupport {

namespace killat_detail {
inline base::WriteStep& killStep() {
  static base::WriteStep step = base::WriteStep::kCreated;
  return step;
}
inline void killAtStep(base::WriteStep step) {
  if (step == killStep()) ::kill(::getpid(), SIGKILL);
}
}  // namespace killat_detail

// How the child ended: "killed" when the kill came at the step, else what happened instead.
// `body` runs in the child only; a body that returns means the step was never reached. Without a
// step, the body kills itself where it likes.
inline std::string runKilledAt(std::optional<base::WriteStep> step,
                               const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (step) {
      killat_detail::killStep() = *step;
      base::setWriteStepHook(killat_detail::killAtStep);
    }
    body();
    ::_exit(0);  // no exit handlers of the parent's test run in the child
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "waitpid failed";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return "killed";
  if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
  return "exited " + std::to_string(WEXITSTATUS(status)) + " without reaching the step";
}

}  // namespace testsupport

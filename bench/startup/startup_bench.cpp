// Spawns the server (and the floor program) many times, sends "initialize", and prints the median
// time from spawn to the answer and the peak resident memory of each.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Measures cold starts: each run spawns a fresh process, writes this one line to its stdin and
// stops the clock when a full line comes back. runOnce yields one sample per process, summarize
// reduces the samples of one program to a row of figures, and main alternates the two programs and
// prints both rows with their ratio. A failed run is counted but adds nothing to the times or the
// memory peak.
constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"0"}}})"
    "\n";

// ok starts as false, so a run that returns early counts as a failure.
struct Sample {
  double ms = 0;
  long maxRssKiB = 0;
  bool ok = false;
};

// The environment is taken by value because posix_spawn wants pointers to mutable strings, and
// envp points into this copy.
Sample runOnce(const char* binary, const std::vector<std::string>& args,
               std::vector<std::string> env) {
  Sample s;
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. The dup2 actions below make
  // descriptors 0, 1 and 2 without that flag, so those survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return s;
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, devNull, 2);
  std::vector<std::string> argStore = {binary};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The clock starts after the arguments and pipes are ready, so the time covers the spawn, the
  // program's start and the exchange.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(devNull);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return s;
  }
  const std::string line = kInitialize;
  bool answered = ::write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  std::string got;
  char buf[4096];
  // The answer may arrive in pieces, so reading goes on until a line feed. End of input before
  // that marks the run as failed.
  while (answered && got.find('\n') == std::string::npos) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      answered = false;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  // Taken before the pipes are closed and the child is reaped, so shutdown time is not measured.
  const auto end = std::chrono::steady_clock::now();
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  s.ms = std::chrono::duration<double, std::milli>(end - start).count();
  s.maxRssKiB = usage.ru_maxrss;
  // A run counts when the answer names a protocol version and the process then exits with status 0
  // after its input is closed.
  s.ok = answered && got.find("\"protocolVersion\"") != std::string::npos && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
  return s;
}

struct Summary {
  double medianMs = 0;
  double minMs = 0;
  double maxMs = 0;
  long peakRssKiB = 0;
  int failures = 0;
};

Summary summarize(std::vector<Sample> samples) {
  Summary out;
  std::vector<double> ms;
  for (const Sample& s : samples) {
    if (!s.ok) {
      ++out.failures;
      continue;
    }
    ms.push_back(s.ms);
    out.peakRssKiB = std::max(out.peakRssKiB, s.maxRssKiB);
  }
  // With no good run the figures stay 0, which main checks before dividing.
  if (ms.empty()) return out;
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  // For 30 samples this is the mean of indexes 14 and 15; for 5 it is index 2.
  out.medianMs = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  out.minMs = ms.front();
  out.maxMs = ms.back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number becomes 0 in atoi and is raised to 1, so at least one run takes place.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  char home[] = "/tmp/pellux-bench-home-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  // This is the child's whole environment; nothing is inherited from the shell that starts the
  // benchmark.
  const std::vector<std::string> env = {
      std::string("HOME=") + home, "PATH=/usr/bin:/bin", "ZEL_CLIENT_ID=bench-client",
      "ZEL_CLIENT_SECRET=bench-secret", "ZEL_PROJECT_ID=bench-project"};

  std::vector<Sample> server, floor;
  // Interleaved, so both see the same machine load.
  for (int i = 0; i < runs; ++i) {
    server.push_back(runOnce(PELLUX_SERVER_BINARY, {"stdio"}, env));
    floor.push_back(runOnce(PELLUX_FLOOR_BINARY, {}, env));
  }
  ::rmdir(home);

  const Summary s = summarize(server);
  const Summary f = summarize(floor);
  std::printf("start-to-answer of \"initialize\" over %d runs\n", runs);
  std::printf("%-8s %10s %10s %10s %14s %9s\n", "program", "median ms", "min ms", "max ms",
              "peak RSS KiB", "failures");
  std::printf("%-8s %10.2f %10.2f %10.2f %14ld %9d\n", "server", s.medianMs, s.minMs, s.maxMs,
              s.peakRssKiB, s.failures);
  std::printf("%-8s %10.2f %10.2f %10.2f %14ld %9d\n", "floor", f.medianMs, f.minMs, f.maxMs,
              f.peakRssKiB, f.failures);
  const double ratio = f.medianMs > 0 ? s.medianMs / f.medianMs : 0;
  std::printf(
      "median ratio server/floor: %.2f (target <= 2.00); server peak RSS %.2f MiB "
      "(target < 10 MiB)\n",
      ratio, static_cast<double>(s.peakRssKiB) / 1024.0);
  // The exit status reflects failed runs alone; a missed target shows only in the printed figures.
  return s.failures == 0 && f.failures == 0 ? 0 : 1;
}

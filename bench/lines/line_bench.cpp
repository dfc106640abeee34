// Sends the server one line of 64 MiB of each shape below, in each protocol era (each to a fresh
// process), and prints the time from the first byte sent to the answer, the peak resident memory
// and the answer's start.
// Usage: line_bench [server binary] [MiB] [handshake|per-request|both] (both eras by default)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Shape {
  const char* name;
  std::string prefix;
  std::string unit;  // repeated until the line has its size
  std::string suffix;
};

std::string build(const Shape& s, std::size_t size) {
  std::string line = s.prefix;
  line.reserve(size + s.suffix.size() + 1);
  while (line.size() + s.unit.size() + s.suffix.size() <= size) line += s.unit;
  // No separator before the closing text: units end in one only when the suffix takes it.
  line += s.suffix;
  line += '\n';
  return line;
}

struct Sample {
  double ms = 0;
  double peakMiB = 0;
  std::string answer;
  int status = -1;
};

long peakKiB(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char row[256];
  long kib = 0;
  while (std::fgets(row, sizeof row, f) != nullptr) {
    if (std::sscanf(row, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

Sample runOnce(const char* binary, const std::string& line) {
  Sample s;
  char home[] = "/tmp/pellux-line-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) return s;
  std::vector<std::string> env = {
      std::string("HOME=") + home, "PATH=/usr/bin:/bin", "ZEL_CLIENT_ID=bench-client",
      "ZEL_CLIENT_SECRET=bench-secret", "ZEL_PROJECT_ID=bench-project",
      // Nothing listens there: a tool call fails fast.
      "ZEL_AUTH_URL=https://127.0.0.1:1", "ZEL_API_ADDRESS=127.0.0.1:1", "ZEL_API_TLS=disabled"};
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return s;
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, devNull, 2);
  std::vector<std::string> argStore = {binary, "stdio"};
  std::vector<char*> argv, envp;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(devNull);
  if (rc != 0) return s;

  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(in[1], line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  });
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    // Only the new bytes are searched: an answer of 64 MiB searched whole on every read would
    // take seconds of this program's own time.
    if (std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr) {
      s.answer.append(buf, static_cast<std::size_t>(n));
      break;
    }
    s.answer.append(buf, static_cast<std::size_t>(n));
  }
  const auto end = std::chrono::steady_clock::now();
  writer.join();
  // The high-water mark of the server's own memory: wait4's figure would also count this
  // program's, which the spawned process shares until it executes the server.
  s.peakMiB = static_cast<double>(peakKiB(pid)) / 1024.0;
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  s.ms = std::chrono::duration<double, std::milli>(end - start).count();
  std::string rm = std::string("rm -rf ") + home;
  (void)!std::system(rm.c_str());
  return s;
}

// The shapes of one line in one protocol era: in the per-request one, every message names its
// revision in "_meta", the first member of its "params".
std::vector<Shape> shapesOf(bool modern) {
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                           R"("io.modelcontextprotocol/clientCapabilities":{}})";
  const std::string params = std::string(R"("params":{)") + (modern ? meta + "," : "");
  // For messages that have no other parameters.
  const std::string onlyMeta = modern ? R"("params":{)" + meta + "}," : "";
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":)";
  const std::string call =
      head + R"("tools/call",)" + params + R"("name":"query_ostrel_pellux_events","arguments":{)";
  const std::string ping = head + R"("ping",)" + params;
  return {
      {"wide {}", head + R"("x",)" + params + R"("a":[{})", ",{}", "]}}"},
      {"flat [1,...]", "[1", ",1", "]"},
      {"flat [\"\",...]", "[\"\"", ",\"\"", "]"},
      {"members", ping + R"("m0":0)", "", "}}"},
      {"one string", ping + R"("pad":")", "x", "\"}}"},
      {"bad UTF-8 string", ping + R"("pad":")", "\xff", "\"}}"},
      {"lone surrogates", ping + R"("pad":")", "\\ud800", "\"}}"},
      {"deep", "", "[", ""},
      {"number id", R"({"jsonrpc":"2.0","method":"ping",)" + onlyMeta + R"("id":1)", "0", "}"},
      {"string id", R"({"jsonrpc":"2.0","method":"ping",)" + onlyMeta + R"("id":")", "i", "\"}"},
      {"valid UTF-8 string", ping + R"("pad":")", "\xc3\xa9", "\"}}"},
      {"escapes", ping + R"("pad":")", "\\n\\u00e9", "\"}}"},
      {"unterminated", ping + R"("pad":")", "x", ""},
      {"member name", ping + R"(")", "k", "\":0}}"},
      {"number value", ping + R"("n":1)", "1", "}}"},
      {"strings of 80", ping + R"("a":[")" + std::string(80, 's') + "\"",
       ",\"" + std::string(80, 's') + "\"", "]}}"},
      {"objects", ping + R"("a":[{})", ",{\"" + std::string(130, 'k') + "\":0}", "]}}"},
      {"method name", R"({"jsonrpc":"2.0","id":1,)" + onlyMeta + R"("method":")", "m", "\"}"},
      {"tool list argument", call + R"("secret_types":"a)", ",a", "\"}}}"},
      {"tool list item", call + R"("secret_types":"a,)", "a", "\"}}}"},
      {"tool text argument", call + R"("order_by":")", "x", "\"}}}"},
  };
}

std::string lineOf(const Shape& shape, std::size_t size) {
  if (std::string(shape.name) != "members") return build(shape, size);
  // Distinct member names, as repeated ones collapse into one.
  std::string line = shape.prefix;
  for (std::size_t i = 1; line.size() + 24 < size; ++i) line += ",\"m" + std::to_string(i) + "\":0";
  return line + shape.suffix + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const char* binary = argc > 1 ? argv[1] : PELLUX_SERVER_BINARY;
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  const std::string eras = argc > 3 ? argv[3] : "both";
  const std::size_t size = mib * 1024 * 1024;
  ::signal(SIGPIPE, SIG_IGN);

  std::printf("one line of %zu MiB per run; server %s\n", mib, binary);
  std::printf("%-12s %-20s %10s %14s %7s  %s\n", "era", "shape", "ms", "peak RSS MiB", "status",
              "answer (start)");
  double worstMs = 0, worstMiB = 0;
  for (const bool modern : {false, true}) {
    const char* era = modern ? "per-request" : "handshake";
    if (eras != "both" && eras != era) continue;
    for (const Shape& shape : shapesOf(modern)) {
      const Sample s = runOnce(binary, lineOf(shape, size));
      std::string shown = s.answer.substr(0, 90);
      if (!shown.empty() && shown.back() == '\n') shown.pop_back();
      std::printf("%-12s %-20s %10.0f %14.1f %7d  %s\n", era, shape.name, s.ms, s.peakMiB, s.status,
                  shown.c_str());
      std::fflush(stdout);
      worstMs = std::max(worstMs, s.ms);
      worstMiB = std::max(worstMiB, s.peakMiB);
    }
  }
  std::printf("worst: %.0f ms (target < 5000), %.1f MiB peak RSS (target < 512)\n", worstMs,
              worstMiB);
  return 0;
}

// Prints the median time per tools/call of the event query tool through the server, against the
// same POST sent by a bare reused libcurl handle, the connections the service saw, and the
// server's peak memory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pooledhttp/curl_api.h"
#include "support/sandbox_process.h"

// Runs the server binary as a child on two pipes against a sandbox service and times 200 JSON-RPC
// calls, one after another. It then replays the first API request the sandbox recorded through a
// single libcurl handle, again 200 times, so that both medians cover the same POST. The order
// matters: a warm-up call precedes the timing, the counters and recorded requests are read before
// the replay, and the child's peak memory is known once it has been reaped.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 200;

// Takes the upper of the two middle values when the count is even: of 200 samples it returns index
// 100, the 101st smallest. The vector must not be empty.
double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A read can end in the middle of a line or run past it, so the bytes after the line feed stay in
// buffer for the next call: "ab\ncd" yields "ab" and keeps "cd". Returns false at end of input or
// on a read error.
bool readLine(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    const std::size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) std::exit(1);
    done += static_cast<std::size_t>(n);
  }
}

// Stores one space per byte received, since the content is not needed. libcurl takes any return
// value other than the full size as a failed transfer.
std::size_t sink(char*, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, ' ');
  return size * n;
}

}  // namespace

int main() {
  auto sandbox = testsupport::SandboxProcess::start();
  if (!sandbox.ok()) {
    std::fprintf(stderr, "sandbox: %s\n", sandbox.error().message().c_str());
    return 1;
  }
  // The token cache lives under this HOME; TMPDIR picks the file system it is measured on.
  const char* tmp = std::getenv("TMPDIR");
  std::string homeTemplate = std::string(tmp != nullptr ? tmp : "/tmp") + "/road-bench-XXXXXX";
  const std::string home = mkdtemp(homeTemplate.data());
  std::vector<std::string> envStore = {"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : (*sandbox)->serverEnv(home)) envStore.push_back(k + "=" + v);
  // These pointers refer into the strings of envStore, so envStore must not grow or change until
  // the spawn is done.
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // If the child kept the write end of its own input pipe, it would not see end of input when the
  // parent closes in[1].
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char arg0[] = PELLUX_SERVER_BINARY;
  char arg1[] = "stdio";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, PELLUX_SERVER_BINARY, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 1;
  // The parent drops the child's ends. With out[1] still open here, readLine would block forever
  // instead of seeing end of input if the server died.
  close(in[0]);
  close(out[1]);

  std::string buffer, answer;
  const auto request = [&](int id) {
    const nlohmann::json msg = {
        {"jsonrpc", "2.0"},
        {"id", id},
        {"method", "tools/call"},
        {"params",
         {{"name", "query_ostrel_pellux_events"},
          {"arguments", {{"severities", "critical,high"}, {"limit", 10}}}}}};
    writeAll(in[1], msg.dump() + "\n");
    if (!readLine(out[0], buffer, answer) || answer.find("\"result\"") == std::string::npos) {
      std::fprintf(stderr, "bad answer: %s\n", answer.c_str());
      std::exit(1);
    }
  };
  // The first call fetches and caches the token; the measured run starts after it.
  request(0);
  (void)(*sandbox)->reset();
  std::vector<double> serverMs;
  for (int i = 1; i <= kCalls; ++i) {
    const auto t0 = Clock::now();
    request(i);
    serverMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // Read before the floor loop, whose POSTs go to the same service and would otherwise be counted
  // too.
  auto counters = (*sandbox)->counters();
  auto recorded = (*sandbox)->requests();
  // Closing its input tells the server to finish; wait4 then blocks until it exits and fills in
  // the usage of that one process.
  close(in[1]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);

  // The floor: the very request the server sent, from a bare reused libcurl handle.
  std::string url, body, authorization;
  for (const auto& r : *recorded) {
    if (r.server != "api") continue;
    url = "http://" + (*sandbox)->apiAddress() + r.path;
    body = r.body;
    authorization = "Authorization: " + r.header("Authorization").value_or("");
    break;
  }
  auto api = pooledhttp::curlapi::get();
  if (!api.ok()) {
    std::fprintf(stderr, "%s\n", api.error().message().c_str());
    return 1;
  }
  const pooledhttp::curlapi::Api& c = **api;
  CURL* h = c.easy_init();
  curl_slist* headers = nullptr;
  headers = c.slist_append(headers, authorization.c_str());
  headers = c.slist_append(headers, "User-Agent: ostrel-pellux-mcp-server/1.0.0");
  // A header name with nothing after the colon makes libcurl leave out the header it would add by
  // itself.
  headers = c.slist_append(headers, "Accept:");
  headers = c.slist_append(headers, "Content-Type:");
  std::string sinkBuffer;
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Turns the request into a POST. libcurl keeps the pointer without copying, so body must outlive
  // the last easy_perform.
  c.easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &sinkBuffer);
  std::vector<double> floorMs;
  // Using one handle throughout lets libcurl keep the connection open between requests, so
  // connection setup weighs on the first sample and not on the median.
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = Clock::now();
    if (c.easy_perform(h) != CURLE_OK) {
      std::fprintf(stderr, "floor request failed\n");
      return 1;
    }
    floorMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // The handle refers to this list without copying it, so it is freed after the last transfer.
  c.slist_free_all(headers);
  c.easy_cleanup(h);

  const double server = medianMs(serverMs);
  const double floor = medianMs(floorMs);
  std::printf("%d sequential tools/call of query_ostrel_pellux_events (cached token)\n", kCalls);
  std::printf("  server median per call:      %.3f ms\n", server);
  std::printf("  bare libcurl median per POST: %.3f ms (floor)\n", floor);
  // A floor of 0.4 ms gives a target of 1.6 ms. The verdict is printed but does not change the
  // exit status.
  std::printf("  target 1.5 x floor + 1 ms:    %.3f ms -> %s\n", 1.5 * floor + 1.0,
              server <= 1.5 * floor + 1.0 ? "met" : "MISSED");
  std::printf("  connections seen by the service: %d for %d requests\n",
              counters.ok() ? counters->apiConnections : -1,
              counters.ok() ? counters->apiRequests : -1);
  // Linux reports ru_maxrss in KiB, so 12288 prints as 12.0 MiB.
  std::printf("  server peak RSS: %.1f MiB (target < 16 MiB)\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

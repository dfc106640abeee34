// Prints the median time per request of sequential POSTs of a 1 KiB JSON body to a local server,
// sent through retryhttp::Client::Do and through one bare reused libcurl handle (the floor), and
// the number of connections each run used.
//
//   http_bench [requests per round, default 2000] [rounds, default 5]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pooledhttp/curl_api.h"
#include "retryhttp/client.h"
#include "support/local_server.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string jsonBody() {
  std::string body = "{\"filters\":[";
  while (body.size() < 1000) body += "{\"attribute\":\"severity\",\"operator\":\"EQ\"},";
  body.back() = ']';
  body += ",\"page\":1}";
  body.resize(1024, ' ');
  return body;
}

size_t collect(char* ptr, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(ptr, size * n);
  return size * n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int perRound = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // "do" or "floor" runs one path only (for profiling).
  const std::string only = argc > 3 ? argv[3] : "";
  // One server per path, so that each counts the connections of its own path.
  testsupport::LocalServer srv;
  testsupport::LocalServer floorSrv;
  auto answerSearch = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("{\"received\":" + std::to_string(req.body.size()) + "}", "application/json");
  };
  srv.server().Post("/search", answerSearch);
  floorSrv.server().Post("/search", answerSearch);
  // Holds each request until the bench cancels it, to time how fast a cancellation lands.
  std::mutex stallMu;
  std::condition_variable stallCv;
  int arrived = 0;
  // Each held request is let go once the bench has seen its cancellation, so that the server's
  // few worker threads are not used up.
  int cancelled = 0;
  srv.server().Post("/stall", [&](const httplib::Request&, httplib::Response&) {
    std::unique_lock lock(stallMu);
    const int mine = arrived++;
    stallCv.notify_all();
    stallCv.wait(lock, [&] { return cancelled > mine; });
  });
  srv.start();
  floorSrv.start();
  const std::string url = srv.url("/search");
  const std::string floorURL = floorSrv.url("/search");
  const std::string body = jsonBody();

  base::Result<const pooledhttp::curlapi::Api*> loaded = pooledhttp::curlapi::get();
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
    return 1;
  }
  const pooledhttp::curlapi::Api& api = **loaded;

  // Through Do, as the service client sends (no request log: it would time stderr).
  std::unique_ptr<retryhttp::Client> client = retryhttp::NewClient();
  client->RetryMax = 0;
  client->Logger = std::monostate();
  std::vector<double> doTimes;
  auto runDo = [&] {
    {
      const auto start = Clock::now();
      auto req = retryhttp::NewRequestWithContext(base::Context(), "POST", url, std::string(body));
      req.value()->Header().Set("User-Agent", "ostrel-pellux-mcp-server/1.0.0");
      req.value()->Header().Set("Authorization", "Bearer x");
      auto resp = client->Do(**req);
      if (!resp || (*resp)->statusCode != 200 ||
          pooledhttp::ReadAll(*(*resp)->body).value().empty()) {
        std::fprintf(stderr, "request through Do failed\n");
        std::exit(1);
      }
      doTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  };

  // The floor: one easy handle, reused, with the same headers and the same gzip request.
  CURL* h = api.easy_init();
  std::string answer;
  curl_slist* headers = nullptr;
  for (const char* line : {"User-Agent: ostrel-pellux-mcp-server/1.0.0", "Authorization: Bearer x",
                           "Accept:", "Content-Type:", "Expect:"}) {
    headers = api.slist_append(headers, line);
  }
  api.easy_setopt(h, CURLOPT_URL, floorURL.c_str());
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  api.easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  api.easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  std::vector<double> floorTimes;
  auto runFloor = [&] {
    {
      const auto start = Clock::now();
      answer.clear();
      if (api.easy_perform(h) != CURLE_OK || answer.empty()) {
        std::fprintf(stderr, "request through the bare handle failed\n");
        std::exit(1);
      }
      floorTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  };

  // One request of each path in turn, so that the load of the machine touches both alike.
  for (int i = 0; i < perRound * rounds; ++i) {
    if (only != "floor") runDo();
    if (only != "do") runFloor();
  }
  const std::size_t doConnections = srv.connections();
  const std::size_t floorConnections = floorSrv.connections();
  // Cancellation of a transfer in flight: from cancel() to Do's return.
  std::vector<double> cancelTimes;
  for (int i = 0; i < 20; ++i) {
    base::Context ctx = base::Context().withCancel();
    Clock::time_point cancelledAt;
    std::thread canceller([&, i] {
      std::unique_lock lock(stallMu);
      stallCv.wait(lock, [&] { return arrived > i; });
      cancelledAt = Clock::now();
      ctx.cancel();
    });
    auto req = retryhttp::NewRequestWithContext(ctx, "POST", srv.url("/stall"), std::string(body));
    auto resp = client->Do(**req);
    const Clock::time_point returnedAt = Clock::now();
    canceller.join();
    {
      std::lock_guard lock(stallMu);
      ++cancelled;
    }
    stallCv.notify_all();
    if (resp) {
      std::fprintf(stderr, "a cancelled request succeeded\n");
      return 1;
    }
    cancelTimes.push_back(
        std::chrono::duration<double, std::milli>(returnedAt - cancelledAt).count());
  }
  api.slist_free_all(headers);
  api.easy_cleanup(h);

  if (doTimes.empty()) doTimes.push_back(0);
  if (floorTimes.empty()) floorTimes.push_back(1);
  const double mDo = median(doTimes);
  const double mFloor = median(floorTimes);
  std::printf("requests: %d per path, alternating\n", perRound * rounds);
  std::printf("median per request through Do:          %8.1f us\n", mDo);
  std::printf("median per request, bare libcurl handle: %8.1f us\n", mFloor);
  std::printf("ratio Do / floor:                        %8.2f\n", mDo / mFloor);
  std::printf("connections used through Do:             %zu\n", doConnections);
  std::printf("connections used by the bare handle:     %zu\n", floorConnections);
  std::printf("cancel to return of Do, median / max:    %8.2f / %.2f ms (20 transfers)\n",
              median(cancelTimes), *std::max_element(cancelTimes.begin(), cancelTimes.end()));
  return 0;
}

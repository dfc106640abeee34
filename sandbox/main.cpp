// pellux-sandbox: a local stand-in for the identity provider and the Ostrel Pellux service.
// Prints one JSON line with its addresses on standard output, then serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "service.h"

namespace {

constexpr std::string_view kUsage = R"(usage: pellux-sandbox [options]

Serves on 127.0.0.1 a token endpoint over HTTPS (self-signed certificate) and the project's search
API over plain HTTP, with a fixed sample project. Prints one JSON line with both addresses.

  --auth-port N        port of the token endpoint (default 0: any free port)
  --api-port N         port of the search API and the /_sandbox/ control endpoints (default 0)
  --client-id ID       accepted client ID (default sandbox-client)
  --client-secret S    accepted client secret (default sandbox-secret)
  --project ID         project ID of the sample project (default sandbox-project)
  --token-lifetime S   lifetime of issued tokens in seconds; 0: no expires_in (default 3600)
  --verbose            one line per request on standard error
  --help               this text
)";

bool parseInt(const std::string& text, int& out) {
  try {
    std::size_t used = 0;
    out = std::stoi(text, &used);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--verbose") {
      options.verbose = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "pellux-sandbox: unknown or incomplete option " << arg << "\n" << kUsage;
      return 2;
    }
    std::string value = argv[++i];
    bool ok = true;
    if (arg == "--auth-port") {
      ok = parseInt(value, options.authPort);
    } else if (arg == "--api-port") {
      ok = parseInt(value, options.apiPort);
    } else if (arg == "--token-lifetime") {
      ok = parseInt(value, options.tokenLifetime);
    } else if (arg == "--client-id") {
      options.clientId = value;
    } else if (arg == "--client-secret") {
      options.clientSecret = value;
    } else if (arg == "--project") {
      options.project = value;
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "pellux-sandbox: bad option " << arg << " " << value << "\n" << kUsage;
      return 2;
    }
  }

  // Block the stop signals in every thread; this one waits for them below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-answer is not our problem

  sandbox::Service service(options);
  if (auto s = service.start(); !s) {
    std::cerr << "pellux-sandbox: " << s.error().message() << "\n";
    return 1;
  }
  std::cout << R"({"auth_url":")" << service.authUrl() << R"(","api_address":")"
            << service.apiAddress() << R"(","proxy_url":")" << service.proxyUrl() << "\"}"
            << std::endl;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  // Idle keep-alive connections would hold an orderly stop for up to a minute; nothing is kept
  // on disk, so leave at once.
  std::fflush(stderr);
  std::_Exit(0);
}

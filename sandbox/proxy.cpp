#include "proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace sandbox {

struct TunnelProxy::State {
  std::atomic<int> refusal{0};
  std::atomic<int> requests{0};
};

namespace {

// send() may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a vanished peer into an error result instead of a SIGPIPE. Zero bytes count as success,
// which serve() relies on when nothing came early.
bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool writeAll(int fd, const std::string& s) { return writeAll(fd, s.data(), s.size()); }

std::string statusLine(int status) {
  const char* reason = status == 403   ? "Forbidden"
                       : status == 407 ? "Proxy Authentication Required"
                       : status == 502 ? "Bad Gateway"
                                       : "Error";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until one side closes.
void splice(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors are read too, so that recv() reports them and ends the loop; skipping
      // them would make poll() return at once again and again.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !writeAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
    }
  }
}

void serve(int client, std::shared_ptr<TunnelProxy::State> state) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t end = head.find("\r\n\r\n");
  const std::string line = head.substr(0, head.find("\r\n"));
  // Bytes the client sent right behind the head are already out of the socket, so splice() would
  // never see them; they are passed on before it starts.
  const std::string early = end == std::string::npos ? "" : head.substr(end + 4);
  state->requests++;
  if (line.rfind("CONNECT ", 0) != 0) {
    (void)writeAll(client, statusLine(501));
    ::close(client);
    return;
  }
  if (const int refusal = state->refusal.load(); refusal != 0) {
    (void)writeAll(client, statusLine(refusal));
    ::close(client);
    return;
  }
  // 8 is the length of "CONNECT ": from "CONNECT idp.test:8443 HTTP/1.1" this takes
  // "idp.test:8443", and the text after the last colon gives port 8443.
  const std::string authority = line.substr(8, line.find(' ', 8) - 8);
  const std::size_t colon = authority.rfind(':');
  const int port = colon == std::string::npos ? 443 : std::atoi(authority.c_str() + colon + 1);
  const int upstream = connectLoopback(port);
  if (upstream < 0) {
    (void)writeAll(client, statusLine(502));
    ::close(client);
    return;
  }
  if (writeAll(client, std::string("HTTP/1.1 200 Connection established\r\n\r\n")) &&
      writeAll(upstream, early)) {
    splice(client, upstream);
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace

TunnelProxy::TunnelProxy() : state_(std::make_shared<State>()) {}

TunnelProxy::~TunnelProxy() { stop(); }

base::Status TunnelProxy::start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return base::Error(std::string("proxy socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Error(std::string("proxy listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  // The thread gets copies rather than this, so it touches no member that stop() changes.
  const int fd = listenFd_;
  std::shared_ptr<State> state = state_;
  acceptThread_ = std::thread([fd, state] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      // Each tunnel lives on its own; the state outlives the proxy object if need be.
      std::thread(serve, client, state).detach();
    }
  });
  return base::okStatus();
}

void TunnelProxy::stop() {
  // The shutdown wakes the blocked accept4(). Closing waits for the join, since a closed
  // descriptor number could be reused while the thread still accepts on it. The -1 makes a second
  // call harmless.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void TunnelProxy::setRefusal(int status) { state_->refusal = status; }

int TunnelProxy::requests() const { return state_->requests.load(); }

void TunnelProxy::resetCounters() { state_->requests = 0; }

}  // namespace sandbox

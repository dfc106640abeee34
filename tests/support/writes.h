// A socket pair of datagrams standing in for a log's descriptor: each write arrives as one
// message, so a test sees how many writes the lines took.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

class Writes {
 public:
  Writes() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds_) != 0) std::abort();
  }
  ~Writes() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Writes(const Writes&) = delete;
  Writes& operator=(const Writes&) = delete;

  // The descriptor to write to.
  int fd() const { return fds_[1]; }
  // The writes so far not taken, one string each.
  std::vector<std::string> take() {
    std::vector<std::string> got;
    char buf[8192];
    for (ssize_t n = 0; (n = ::recv(fds_[0], buf, sizeof buf, 0)) > 0;) {
      got.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace testsupport

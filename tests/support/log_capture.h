// A log, or a standard stream, captured for a test to read back. Header-only and free of
// GoogleTest.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace testsupport {

// Whatever is written to fd() is kept, in memory or in the file at `path` (for a child process
// to write to), and text() reads it all back from its start at any time. logger() and plain()
// write to it as the program's two loggers do: structured lines from `minLevel` on, and plain
// lines without prefix or date.
class LogCapture {
 public:
  explicit LogCapture(base::Level minLevel = base::Level::kInfo,
                      const base::Clock& clock = base::systemClock())
      : LogCapture(::memfd_create("log", MFD_CLOEXEC), minLevel, clock) {}
  explicit LogCapture(const std::string& path)
      : LogCapture(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
                   base::Level::kInfo, base::systemClock()) {}
  ~LogCapture() { ::close(fd_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int fd() const { return fd_; }
  base::Logger& logger() { return logger_; }
  base::PlainLogger& plain() { return plain_; }

  std::string text() const {
    std::string out;
    char buf[65536];
    ssize_t n = 0;
    for (off_t at = 0; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // text() cut at each line feed; a last line without one counts too.
  std::vector<std::string> lines() const {
    const std::string all = text();
    std::vector<std::string> out;
    for (std::size_t start = 0; start < all.size();) {
      const std::size_t nl = all.find('\n', start);
      out.push_back(all.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

 private:
  LogCapture(int fd, base::Level minLevel, const base::Clock& clock)
      : fd_(opened(fd)), logger_(fd_, minLevel, clock), plain_(fd_, "", false, clock) {}

  static int opened(int fd) {
    if (fd < 0) std::abort();
    return fd;
  }

  int fd_;
  base::Logger logger_;
  base::PlainLogger plain_;
};

}  // namespace testsupport

#include "mcp/stdio.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/tool_answer.h"

namespace mcp {
namespace {

// Wakes a poll() when the stop context is cancelled, so the loop never sits in a blocking read
// that cancellation cannot interrupt.
class CancelWaker {
 public:
  explicit CancelWaker(const base::Context& ctx)
      : ctx_(ctx), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      const int fd = fd_;
      id_ = ctx_.onCancel([fd] {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      });
    }
  }
  ~CancelWaker() {
    if (fd_ >= 0) {
      ctx_.removeOnCancel(id_);
      ::close(fd_);
    }
  }
  CancelWaker(const CancelWaker&) = delete;
  CancelWaker& operator=(const CancelWaker&) = delete;

  int fd() const { return fd_; }

 private:
  const base::Context& ctx_;
  int fd_;
  base::Context::CallbackId id_ = 0;
};

// Buffered line reader over a descriptor; keeps bytes read past the current line. A line longer
// than its bound is dropped as it comes in: at most the bound and one read are held.
class LineReader {
 public:
  LineReader(int fd, const CancelWaker& waker, std::size_t maxLine)
      : fd_(fd), waker_(waker), maxLine_(maxLine) {}

  enum class Outcome { kLine, kTooLong, kEnd, kCancelled, kFailed };

  // The next line without its line feed in `line`; `error` holds the failure for kFailed.
  Outcome next(std::string& line, std::optional<base::Error>& error) {
    for (;;) {
      const std::size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (skipping_ || textBytes(nl) > maxLine_) return dropLine(nl);
        takeLine(nl, line);
        return Outcome::kLine;
      }
      // A carriage return as the last byte read may be the one before the line feed.
      if (skipping_ || textBytes(buf_.size()) > maxLine_) {
        // What is read of an over-long line goes as it comes: nothing of it is answered.
        if (!skipping_) std::string().swap(buf_);
        skipping_ = true;
        buf_.clear();
      }
      scanned_ = buf_.size();
      if (!waitReadable()) return Outcome::kCancelled;
      // Read into a buffer of our own: growing the line buffer by a chunk first would clear
      // those bytes on every read.
      const ssize_t n = ::read(fd_, chunk_.get(), kChunk);
      const int err = errno;
      if (n > 0) {
        buf_.append(chunk_.get(), static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return Outcome::kEnd;
      if (err == EINTR || err == EAGAIN) continue;
      error = base::Error("read /dev/stdin: " + base::errnoText(err));
      return Outcome::kFailed;
    }
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{64} * 1024;
  static constexpr std::size_t kKeep = std::size_t{1024} * 1024;

  // The bytes of a line's text among the first `end` bytes of the buffer: the ending of a line,
  // its line feed and a carriage return before it, is not text and does not count to the bound.
  std::size_t textBytes(std::size_t end) const {
    return end > 0 && buf_[end - 1] == '\r' ? end - 1 : end;
  }

  void takeLine(std::size_t nl, std::string& line) {
    if (nl < kKeep) {
      line.assign(buf_, 0, nl);
      buf_.erase(0, nl + 1);
    } else {
      // A huge line is handed over rather than copied; only what follows it is.
      std::string rest(buf_, nl + 1);
      buf_.resize(nl);
      line.swap(buf_);
      buf_.swap(rest);
    }
    lineDone();
  }

  Outcome dropLine(std::size_t nl) {
    buf_.erase(0, nl + 1);
    skipping_ = false;
    lineDone();
    return Outcome::kTooLong;
  }

  void lineDone() {
    scanned_ = 0;
    // Give back the memory of a huge line once it has been taken out.
    if (buf_.capacity() > kKeep && buf_.size() < kChunk) buf_.shrink_to_fit();
  }

  // False when cancellation came first.
  bool waitReadable() const {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
    const nfds_t count = waker_.fd() >= 0 ? 2 : 1;
    for (;;) {
      const int rc = ::poll(fds, count, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return true;  // let read() report the failure
      if (count == 2 && fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  int fd_;
  const CancelWaker& waker_;
  const std::size_t maxLine_;
  // Within a line longer than the bound: reading on to its line feed.
  bool skipping_ = false;
  std::unique_ptr<char[]> chunk_ = std::make_unique_for_overwrite<char[]>(kChunk);
  std::string buf_;
  std::size_t scanned_ = 0;
};

}  // namespace

void StdioServer::logError(std::string_view line) const {
  if (errorLog_) errorLog_(line);
}

base::Status StdioServer::listen(const base::Context& stop, int inFd, int outFd) {
  const CancelWaker waker(stop);
  LineReader reader(inFd, waker, maxLineBytes_);
  std::string line;
  for (;;) {
    if (std::optional<base::Error> err = stop.err()) return *err;
    std::optional<base::Error> readError;
    std::optional<std::string> answer;
    switch (reader.next(line, readError)) {
      case LineReader::Outcome::kLine:
        if (!line.empty() && line.back() == '\r') line.pop_back();
        answer = server_.handleLine(stop, line);
        if (line.capacity() > std::size_t{1024} * 1024) std::string().swap(line);
        break;
      case LineReader::Outcome::kTooLong:
        // Not read, so nothing of it is known: neither whether it is JSON nor its id.
        answer = errorAnswer(
            "null", kInvalidRequest,
            "Invalid Request: line longer than " + std::to_string(maxLineBytes_) + " bytes");
        break;
      case LineReader::Outcome::kEnd:
        return base::okStatus();
      case LineReader::Outcome::kCancelled:
        return stop.err().value_or(base::cancelledError());
      case LineReader::Outcome::kFailed:
        logError("Error reading input: " + readError->message());
        return *readError;
    }
    if (!answer) continue;
    answer->push_back('\n');
    if (!base::writeAll(outFd, *answer)) {
      const base::Error err =
          base::Error::wrap("failed to write response: %w",
                            base::Error("write /dev/stdout: " + base::errnoText(errno)));
      logError("Error handling message: " + err.message());
      return err;
    }
  }
}

}  // namespace mcp

// The structured logger (key=value lines) and the plain date-prefixed line logger.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace base {

enum class Level { kDebug, kInfo, kWarning, kError };

struct LogField {
  std::string key;
  std::string value;
};

// The one field that the program's own log calls add: "error" with the failure's text.
inline LogField errorField(const Error& e) { return {"error", e.message()}; }

// A value bare when it is made only of ASCII letters, digits and -._/@^+ (or is empty),
// otherwise double-quoted with backslash escapes.
std::string formatLogValue(std::string_view value);

// time=... level=... msg=... then the fields in ascending key order, and a line feed.
std::string formatLogLine(SystemTime time, Level level, std::string_view msg,
                          std::vector<LogField> fields);

// Writes whole lines to a file descriptor; lines from several threads never interleave.
// Handles to it are plain references: they carry no fields of their own.
class Logger {
 public:
  Logger(int fd, Level minLevel, const Clock& clock = systemClock())
      : fd_(fd), minLevel_(minLevel), clock_(clock) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(Level level, std::string_view msg, std::vector<LogField> fields = {});
  void debug(std::string_view msg, std::vector<LogField> fields = {}) {
    log(Level::kDebug, msg, std::move(fields));
  }
  void info(std::string_view msg, std::vector<LogField> fields = {}) {
    log(Level::kInfo, msg, std::move(fields));
  }
  void warn(std::string_view msg, std::vector<LogField> fields = {}) {
    log(Level::kWarning, msg, std::move(fields));
  }
  void error(std::string_view msg, std::vector<LogField> fields = {}) {
    log(Level::kError, msg, std::move(fields));
  }

  int fd() const { return fd_; }
  Level minLevel() const { return minLevel_; }

 private:
  int fd_;
  Level minLevel_;
  const Clock& clock_;
};

// Go's log.Logger with the standard flags: "<prefix>2006/01/02 15:04:05 message\n" (a line feed
// added only when the message has none). With `withDate` false the date is left out.
class PlainLogger {
 public:
  PlainLogger(int fd, std::string prefix, bool withDate, const Clock& clock = systemClock())
      : fd_(fd), prefix_(std::move(prefix)), withDate_(withDate), clock_(clock) {}
  PlainLogger(const PlainLogger&) = delete;
  PlainLogger& operator=(const PlainLogger&) = delete;

  void print(std::string_view message);

 private:
  int fd_;
  std::string prefix_;
  bool withDate_;
  const Clock& clock_;
};

// From its making until releaseHeldLines() or its end, the lines that its thread logs through
// Logger and PlainLogger are kept and then go out together in one write (a line for another
// descriptor sends what is kept first). For the lines logged in a row before a blocking step, so
// that whoever reads the log is woken once for them. A hold made while another is in force on the
// thread changes nothing.
class LineHold {
 public:
  LineHold();
  ~LineHold();
  LineHold(const LineHold&) = delete;
  LineHold& operator=(const LineHold&) = delete;

 private:
  bool owner_;
};

// Writes the lines that this thread holds, if any, and ends the hold: later lines go out as they
// are logged.
void releaseHeldLines();

// The process-wide diagnostic log on standard error (descriptor 2).
PlainLogger& diagLog();

}  // namespace base

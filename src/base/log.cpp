/*
 * Turns log calls into finished lines of text and writes them to a descriptor. Both loggers build
 * the whole line first and pass it to emitLine, which writes it at once or, while the thread has a
 * hold, adds it to a thread-local buffer. Descriptor writes here go through writeLines under one
 * process-wide lock; the buffer needs no lock, as each thread has its own.
 */
#include "base/log.h"

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "base/text.h"
#include "base/time.h"

namespace base {
namespace {

std::string_view levelWord(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
  }
  return "info";
}

bool isBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void appendLogValue(std::string& out, std::string_view value) {
  if (std::all_of(value.begin(), value.end(), isBareChar)) {
    out += value;
  } else {
    appendQuoted(out, value);
  }
}

// Room for a line's fixed parts (time, level, a field or two) so that it is built in one
// allocation.
constexpr std::size_t kLineReserve = 96;

// One lock for every line writer: lines never interleave, whichever logger wrote them.
std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}

// What a thread has kept back. `fd` counts only while `text` is not empty, since emitLine sets it
// with each line it adds.
struct HeldLines {
  bool active = false;
  int fd = -1;
  std::string text;
};
thread_local HeldLines held;

void writeLines(int fd, std::string_view lines) {
  const std::lock_guard lock(writeMutex());
  (void)writeAll(fd, lines);
}

// Leaves `active` alone, so a hold outlasts a change of descriptor; only releaseHeldLines ends it.
void writeHeld() {
  if (held.text.empty()) return;
  writeLines(held.fd, held.text);
  held.text.clear();
}

void emitLine(int fd, std::string_view line) {
  if (!held.active) {
    writeLines(fd, line);
    return;
  }
  if (held.fd != fd) writeHeld();
  held.fd = fd;
  held.text += line;
}

}  // namespace

// A hold made inside another finds `active` set, does not become the owner, and so releases
// nothing at its end.
LineHold::LineHold() : owner_(!held.active) { held.active = true; }

LineHold::~LineHold() {
  if (owner_) releaseHeldLines();
}

void releaseHeldLines() {
  writeHeld();
  held.active = false;
}

std::string formatLogValue(std::string_view value) {
  std::string out;
  appendLogValue(out, value);
  return out;
}

std::string formatLogLine(SystemTime time, Level level, std::string_view msg,
                          std::vector<LogField> fields) {
  std::string line;
  line.reserve(kLineReserve + msg.size());
  // An RFC 3339 text always holds ':' and never a byte that needs an escape: quoted as it is.
  line += "time=\"";
  appendRFC3339(line, Time::local(time), false);
  line += "\" level=";
  line += levelWord(level);
  if (!msg.empty()) {
    line += " msg=";
    appendLogValue(line, msg);
  }
  // Stable, so fields with equal keys keep the order the caller gave them.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const LogField& a, const LogField& b) { return a.key < b.key; });
  for (const LogField& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    appendLogValue(line, f.value);
  }
  line += '\n';
  return line;
}

void Logger::log(Level level, std::string_view msg, std::vector<LogField> fields) {
  // Relies on the enumerators of Level standing in ascending order of severity.
  if (level < minLevel_) return;
  emitLine(fd_, formatLogLine(clock_.now(), level, msg, std::move(fields)));
}

void PlainLogger::print(std::string_view message) {
  std::string line;
  line.reserve(prefix_.size() + kLineReserve + message.size());
  line += prefix_;
  if (withDate_) {
    appendLocalDateTimePrefix(line, clock_.now());
    line += ' ';
  }
  line += message;
  // The line is empty when prefix and message are and the date is off; back() must not be called
  // then.
  if (line.empty() || line.back() != '\n') line += '\n';
  emitLine(fd_, line);
}

PlainLogger& diagLog() {
  static PlainLogger log(2, "", true);
  return log;
}

}  // namespace base

#include "mcp/message_line.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "base/json_read.h"
#include "base/json_text.h"

namespace mcp {
namespace {

// Nesting and width beyond any real message are refused before the line is read, as every level
// and every value costs memory: a 64 MiB line of "[" or of "{}," would otherwise take gigabytes. A
// tool call holds a few dozen values; a million leaves room for any message a client sends. Long
// numbers are looked at before the library reads them (below).
constexpr base::JsonBounds kMessageBounds{10000, 1000000, std::size_t{64} * 1024};

// The number token at `pos` of a valid JSON text, or nothing when no number starts there.
std::string_view numberAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || (text[pos] != '-' && (text[pos] < '0' || text[pos] > '9'))) return {};
  std::size_t end = pos + 1;
  while (end < text.size() &&
         std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) {
    ++end;
  }
  return text.substr(pos, end - pos);
}

// The string token at `pos` of a valid JSON text, quotes included, or nothing when no string
// starts there.
std::string_view stringAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != '"') return {};
  std::size_t end = pos + 1;
  // The text is valid: every backslash has a character after it, and a quote ends the string.
  while ((end = text.find_first_of("\\\"", end)) != std::string_view::npos && text[end] == '\\') {
    end += 2;
  }
  return text.substr(pos, end + 1 - pos);
}

// Beyond the range of a double, which the JSON library refuses to read.
bool outOfRange(std::string_view number) {
  if (number.size() < 300 && number.find_first_of("eE") == std::string_view::npos) return false;
  return std::isinf(std::strtod(std::string(number).c_str(), nullptr));
}

}  // namespace

Json readMessageLine(std::string_view line, std::string_view& rawId) {
  const base::JsonScan scan = base::scanJson(line, kMessageBounds, "id");
  if (!scan.ok()) return Json(Json::value_t::discarded);
  const std::string_view number = numberAt(line, scan.memberValue);
  rawId = number.empty() ? stringAt(line, scan.memberValue) : number;
  // The library holds a number several times over (its text, its token, its failure's message)
  // before it finds it beyond a double and refuses the line: a long one is refused here, as the
  // library would.
  for (const std::string_view longNumber : scan.longNumbers) {
    if (longNumber.data() != number.data() && outOfRange(longNumber)) {
      return Json(Json::value_t::discarded);
    }
  }
  base::JsonRepairs repairs;
  repairs.loneSurrogates = true;
  // The library only has to see that a number stands there.
  if (!number.empty() && outOfRange(number)) repairs.numberAsZero = number;
  return base::readJsonDocument(line, repairs).value;
}

}  // namespace mcp

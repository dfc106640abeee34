// Where the JSON library parses a repaired text: a file of its own, as json_parse.cpp is, so that
// GCC inlines the lexer's per-byte calls. The iterator is used nowhere else.
#include "base/json_parse.h"

namespace base {

bool readJsonText(RepairedJsonText& text, JsonSax& handler) {
  using Json = nlohmann::json;
  return Json::sax_parse(text.begin(), text.end(), &handler, Json::input_format_t::json, true);
}

}  // namespace base

// The library's parse, for readJson alone: every other caller goes through readJson, which
// refuses stray bytes first. Each overload is defined in a file of its own that holds nothing
// else (see json_parse.cpp for why).
#pragma once

#include <string_view>

#include "base/json_read.h"

namespace base {

bool readJsonText(std::string_view text, JsonSax& handler);
bool readJsonText(RepairedJsonText& text, JsonSax& handler);

}  // namespace base

// Edits of a JSON text in place: one member or item added, replaced or removed, every byte around
// it kept. What is written follows the file's line breaks and indentation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "registration/jsonc_scan.h"

namespace registration {

// The line break and the step of indentation that a file uses: its first line break, and the
// indentation of its first indented line (two blanks when it has none).
struct TextLayout {
  std::string newline = "\n";
  char indentChar = ' ';
  int indentWidth = 2;
};

TextLayout layoutOf(std::string_view text);

// A value as this layout writes it: over several lines, each after `indent`, or on one line.
std::string renderJson(const nlohmann::ordered_json& value, std::string_view indent,
                       const TextLayout& layout, bool multiline);

// Each takes spans of `text` as readJsonc found them. A member is added as `key` (written with its
// quotes) and its value; an item with an empty key. It goes after the container's last element.
std::string withElementAdded(std::string_view text, const JsoncNode& container,
                             std::string_view key, const nlohmann::ordered_json& value,
                             const TextLayout& layout);
std::string withValueReplaced(std::string_view text, const JsoncElement& element,
                              const nlohmann::ordered_json& value, const TextLayout& layout);
// The element goes with its comma and, when it stands on lines of its own, with those lines.
std::string withElementRemoved(std::string_view text, const JsoncNode& container,
                               std::size_t index);

}  // namespace registration

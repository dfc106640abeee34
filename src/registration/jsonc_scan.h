// A settings file read for editing in place: where each value lies (byte offsets, which the JSON
// library's document does not keep) and what it holds, with numbers as written and duplicate keys
// kept. Comments and trailing commas, which VS Code and Zed accept, are allowed: they are blanked
// out for the library, which reads and checks every value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace registration {

struct JsoncElement;

// Where a value lies; a container lists its members or items.
struct JsoncNode {
  enum class Kind { kScalar, kObject, kArray };
  Kind kind = Kind::kScalar;
  std::size_t begin = 0;  // the value's first byte
  std::size_t end = 0;    // just past its last byte
  std::vector<JsoncElement> elements;
};

// A member of an object or an item of an array.
struct JsoncElement {
  std::size_t begin = 0;                       // its key's opening quote, or the item's first byte
  std::string key;                             // a member's key, unescaped
  JsoncNode value;                             // the member's value, or the item
  std::size_t comma = std::string_view::npos;  // the comma after it (a trailing one included)
};

// What a value holds, for comparing documents: numbers by their text, every member of an object
// in its order, duplicates included. The one reading of a settings file: its data, as the JSON
// library's document would hold it, comes from here too.
struct JsonValue {
  enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;               // a number as written, a string's content, "true" or "false"
  std::vector<std::string> keys;  // an object's keys, each naming the item of its index
  std::vector<JsonValue> items;   // an array's items or an object's values
  // A number as the library read it.
  std::variant<std::int64_t, std::uint64_t, double> number;

  bool operator==(const JsonValue& other) const;

  // The data, as the library's document holds it: of two members with one key, the later one.
  nlohmann::json data() const;

  // The value of the last member named `key` (the one readers use), or null.
  const JsonValue* member(std::string_view key) const;
  // Whether a key or a string anywhere in the value holds `part`.
  bool mentions(std::string_view part) const;
};

struct JsoncDocument {
  JsoncNode root;
  JsonValue value;
  // The text with its comments and trailing commas blanked out: plain JSON, at the same offsets.
  std::string plain;
};

// Reads a whole text (without a byte order mark) through base::readJson; the failure says why it
// is not JSON.
base::Result<JsoncDocument> readJsonc(std::string_view text);

}  // namespace registration

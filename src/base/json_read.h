// The one way into the JSON library: texts it would misread are refused before it sees them, and
// the repairs that let it read what it would refuse are made on the way.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {

// The offset of a byte that the JSON library passes over although no JSON text may hold it: a NUL
// byte, which it takes for the end of its input, or a leading byte order mark, which it skips.
// npos when there is none.
std::size_t strayJsonByte(std::string_view text);

// What the reading repairs.
struct JsonRepairs {
  // Lone UTF-16 surrogate escapes (a high half without its low half, or a low half alone) read as
  // U+FFFD.
  bool loneSurrogates = false;
  // A number token of the text (a view into it) read as 0: one the library cannot hold.
  std::string_view numberAsZero;
  // Invalid UTF-8 read as U+FFFD (one per bad byte).
  bool invalidUtf8 = true;
};

// For texts that must be read as they stand: what the library refuses stays refused.
inline constexpr JsonRepairs kNoRepairs{false, {}, false};

// The bytes of a text as the JSON library is to read them, repaired on the way, so that a long
// text is not copied whole: give begin() and end() to the library's sax_parse.
class RepairedJsonText {
 public:
  RepairedJsonText(std::string_view text, JsonRepairs repairs);

  // Whether reading `text` repairs anything.
  static bool needed(std::string_view text, JsonRepairs repairs);

  // Walks the piece at hand like a pointer and asks for the next piece at its end.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    Iterator() = default;
    explicit Iterator(RepairedJsonText* text) : text_(text) { take(); }
    char operator*() const { return *at_; }
    Iterator& operator++() {
      if (++at_ == end_) {
        text_->nextPiece();
        take();
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    void take() {
      at_ = text_->left_ == 0 ? nullptr : text_->piece_;
      end_ = at_ == nullptr ? nullptr : at_ + text_->left_;
    }
    RepairedJsonText* text_ = nullptr;
    const char* at_ = nullptr;  // null at the end
    const char* end_ = nullptr;
  };

  Iterator begin() { return Iterator(this); }
  static Iterator end() { return Iterator(); }

 private:
  void nextPiece();
  void escape();

  const std::string_view text_;
  const bool loneSurrogates_;
  const bool invalidUtf8_;
  const std::size_t zeroAt_;  // where the number read as 0 starts, or npos
  const std::size_t zeroSize_;
  std::size_t pos_ = 0;  // where the next piece starts in `text_`
  // The piece of repaired bytes being read: a run of the text itself or a replacement.
  const char* piece_ = nullptr;
  std::size_t left_ = 0;
  bool replacement_ = false;
};

// The JSON library's SAX interface, to which readJson hands a text's values.
using JsonSax = nlohmann::json_sax<nlohmann::json>;

// What came of reading a text.
struct JsonReading {
  // Whether the library read the text whole; false when it was refused either way.
  bool read = false;
  // The offset of the stray byte (see strayJsonByte) for which the text was refused unread, or
  // npos.
  std::size_t strayByte = std::string_view::npos;
};

// Hands the values of `text`, repaired, to `handler`. A text that needs no repair is given as it
// stands.
JsonReading readJson(std::string_view text, JsonRepairs repairs, JsonSax& handler);

// A text read into a document.
struct JsonDocument {
  // A discarded value when the text was refused.
  nlohmann::json value = nlohmann::json(nlohmann::json::value_t::discarded);
  std::size_t strayByte = std::string_view::npos;  // as in JsonReading
  // Where the library stopped, as an offset of the text, when it refused the text; and whether it
  // did for the grammar, rather than for a number beyond a double.
  std::size_t failedAt = std::string_view::npos;
  bool syntaxError = false;
};

// The document of `text` as the library builds it, with the repairs. Strings are moved into the
// document rather than copied: a line may hold tens of MiB.
JsonDocument readJsonDocument(std::string_view text, JsonRepairs repairs);

}  // namespace base

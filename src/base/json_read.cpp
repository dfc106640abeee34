#include "base/json_read.h"

#include <cstring>
#include <utility>
#include <vector>

#include "base/json_parse.h"
#include "base/text.h"

namespace base {
namespace {

using Json = nlohmann::json;

constexpr char kReplacement[] = "\xEF\xBF\xBD";
constexpr char kReplacementEscape[] = "\\ufffd";

// Builds the document as the library's own builder does (a later member of the same name
// replaces an earlier one), but moves each string into it rather than copying it.
class DocumentBuilder final : public JsonSax {
 public:
  explicit DocumentBuilder(Json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(Json::number_integer_t v) override { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) override { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) override {
    return put(v);
  }
  // A long string is moved, a short one copied: the reader keeps its buffer for the next.
  bool string(Json::string_t& v) override {
    constexpr std::size_t kLong = 4096;
    return v.size() >= kLong ? put(std::move(v)) : put(v);
  }
  bool binary(Json::binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t /*size*/) override {
    put(Json::value_t::object);
    open_.push_back(last_);
    return true;
  }
  bool key(Json::string_t& name) override {
    member_ = &(*open_.back())[std::move(name)];
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) override {
    put(Json::value_t::array);
    open_.push_back(last_);
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  // The library counts the byte it stopped at from 1.
  bool parse_error(std::size_t position, const std::string& /*token*/,
                   const Json::exception& error) override {
    failedAt_ = position > 0 ? position - 1 : 0;
    syntaxError_ = dynamic_cast<const Json::parse_error*>(&error) != nullptr;
    return false;
  }

  std::size_t failedAt() const { return failedAt_; }
  bool syntaxError() const { return syntaxError_; }

 private:
  template <typename Value>
  bool put(Value&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(v));
      last_ = &root_;
    } else if (open_.back()->is_array()) {
      open_.back()->emplace_back(std::forward<Value>(v));
      last_ = &open_.back()->back();
    } else {
      *member_ = Json(std::forward<Value>(v));
      last_ = member_;
    }
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;  // the containers being filled, innermost last
  Json* member_ = nullptr;   // the member whose value comes next
  Json* last_ = nullptr;     // the value put last
  std::size_t failedAt_ = std::string_view::npos;
  bool syntaxError_ = false;
};

}  // namespace

std::size_t strayJsonByte(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return 0;
  if (text.empty()) return std::string_view::npos;
  const void* nul = std::memchr(text.data(), '\0', text.size());
  if (nul == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
}

RepairedJsonText::RepairedJsonText(std::string_view text, JsonRepairs repairs)
    : text_(text),
      loneSurrogates_(repairs.loneSurrogates),
      invalidUtf8_(repairs.invalidUtf8),
      zeroAt_(repairs.numberAsZero.empty()
                  ? std::string_view::npos
                  : static_cast<std::size_t>(repairs.numberAsZero.data() - text.data())),
      zeroSize_(repairs.numberAsZero.size()) {
  nextPiece();
}

bool RepairedJsonText::needed(std::string_view text, JsonRepairs repairs) {
  // Most texts hold neither a byte beyond ASCII nor an escape.
  unsigned char seen = 0;
  for (const char c : text) seen |= static_cast<unsigned char>(c);
  const bool plain = (seen < 0x80 || !repairs.invalidUtf8) &&
                     (!repairs.loneSurrogates || text.find('\\') == text.npos);
  if (plain && repairs.numberAsZero.empty()) return false;
  RepairedJsonText walk(text, repairs);
  for (; walk.left_ != 0; walk.nextPiece()) {
    if (walk.replacement_) return true;
  }
  return false;
}

void RepairedJsonText::nextPiece() {
  const std::size_t n = text_.size();
  replacement_ = false;
  if (pos_ >= n) {
    left_ = 0;
    return;
  }
  if (pos_ == zeroAt_) {
    pos_ += zeroSize_;
    piece_ = "0";
    left_ = 1;
    replacement_ = true;
    return;
  }
  const char* const start = text_.data() + pos_;
  const auto c = static_cast<unsigned char>(text_[pos_]);
  if (c >= 0x80) {
    std::size_t size = 1;
    replacement_ = decodeUtf8(text_, pos_, size) == 0xFFFD && size == 1 && invalidUtf8_;
    piece_ = replacement_ ? kReplacement : start;
    left_ = replacement_ ? 3 : size;
    pos_ += size;
    return;
  }
  if (c == '\\') {
    escape();
    return;
  }
  // A run of bytes that need no repair.
  do {
    ++pos_;
  } while (pos_ < n && pos_ != zeroAt_ && text_[pos_] != '\\' &&
           static_cast<unsigned char>(text_[pos_]) < 0x80);
  piece_ = start;
  left_ = static_cast<std::size_t>(text_.data() + pos_ - start);
}

// At a backslash: the escape it starts, repaired when it is a lone surrogate half. The bytes of
// any other escape are passed on for the library to judge.
void RepairedJsonText::escape() {
  const std::size_t start = pos_;
  piece_ = text_.data() + start;
  const UnicodeEscape unicode = readUnicodeEscape(text_, pos_);
  if (unicode.size == 0) {
    // The backslash and the character after it, unless that is beyond ASCII: it may need a repair.
    const bool ascii =
        pos_ + 1 < text_.size() && static_cast<unsigned char>(text_[pos_ + 1]) < 0x80;
    pos_ += ascii ? 2 : 1;
  } else {
    pos_ += unicode.size;
    if (loneSurrogates_ && unicode.loneSurrogate()) {
      piece_ = kReplacementEscape;
      left_ = 6;
      replacement_ = true;
      return;
    }
  }
  left_ = pos_ - start;
}

JsonReading readJson(std::string_view text, JsonRepairs repairs, JsonSax& handler) {
  JsonReading reading;
  reading.strayByte = strayJsonByte(text);
  if (reading.strayByte != std::string_view::npos) return reading;
  if (!RepairedJsonText::needed(text, repairs)) {
    reading.read = readJsonText(text, handler);
  } else {
    RepairedJsonText input(text, repairs);
    reading.read = readJsonText(input, handler);
  }
  return reading;
}

JsonDocument readJsonDocument(std::string_view text, JsonRepairs repairs) {
  JsonDocument doc;
  Json root;
  DocumentBuilder builder(root);
  const JsonReading reading = readJson(text, repairs, builder);
  doc.strayByte = reading.strayByte;
  if (reading.read) {
    doc.value = std::move(root);
  } else {
    doc.failedAt = builder.failedAt();
    doc.syntaxError = builder.syntaxError();
  }
  return doc;
}

}  // namespace base

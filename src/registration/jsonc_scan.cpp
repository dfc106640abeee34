/*
 * Reads a settings text in two passes that must agree. Scanner notes where each value, key and
 * comma lies and makes a plain copy of equal length with comments and trailing commas blanked; the
 * JSON library then parses that copy and reports to ValueBuilder, which builds the JsonValue tree.
 * The two meet in the number tokens, which the scan collects and the builder takes one by one, and
 * in takeKeys, which copies the unescaped keys into the spans. Since the lengths are equal, an
 * offset in the plain copy is also one in the original text.
 */
#include "registration/jsonc_scan.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json_read.h"

namespace registration {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

// Deeper nesting than any settings file has; the scan recurses.
constexpr int kMaxDepth = 512;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

JsonValue valueOf(JsonValue::Kind kind, std::string text = "") {
  JsonValue v;
  v.kind = kind;
  v.text = std::move(text);
  return v;
}

// Finds the tokens: strings by their quotes, every other scalar as a run of bytes up to the next
// separator. What a token holds is left to the library, which reads the plain text afterwards.
class Scanner {
 public:
  // Good for one run, which moves the results out. The number tokens are views into the caller's
  // text, not into the plain copy, so that text must outlive them.
  explicit Scanner(std::string_view text) : in_(text), plain_(text) {}

  // The number tokens go to `numbers`, in their order, for the values the library reads.
  base::Result<JsoncDocument> run(std::vector<std::string_view>& numbers) {
    JsoncDocument doc;
    if (!skip() || !value(doc.root, 0) || !skip()) return base::Error(problem_);
    if (pos_ != in_.size()) {
      fail("unexpected text after the value");
      return base::Error(problem_);
    }
    doc.plain = std::move(plain_);
    numbers = std::move(numbers_);
    return doc;
  }

 private:
  bool at(char c) const { return pos_ < in_.size() && in_[pos_] == c; }

  bool value(JsoncNode& node, int depth) {
    node.begin = pos_;
    if (pos_ == in_.size()) return fail("unexpected end of the text");
    const char c = in_[pos_];
    bool ok = false;
    if (c == '{' || c == '[') {
      // The root has depth 0, so 512 containers within each other pass and the next one is
      // refused.
      if (depth >= kMaxDepth) return fail("nested too deeply");
      node.kind = c == '{' ? JsoncNode::Kind::kObject : JsoncNode::Kind::kArray;
      ok = container(node, depth);
    } else if (c == '"') {
      ok = string();
    } else {
      ok = bare();
    }
    node.end = pos_;
    return ok;
  }

  // Starts on the opening bracket and ends just past the closing one. Each element but the last
  // has its comma recorded; the last has one only when it is a trailing comma.
  bool container(JsoncNode& node, int depth) {
    const bool object = node.kind == JsoncNode::Kind::kObject;
    const char close = object ? '}' : ']';
    ++pos_;
    if (!skip()) return false;
    if (at(close)) {
      ++pos_;
      return true;
    }
    for (;;) {
      // The reference stays valid through the recursion, which adds only to the vector inside
      // `e.value`; this vector grows again only in the next round.
      JsoncElement& e = node.elements.emplace_back();
      e.begin = pos_;
      if (object && !member()) return false;
      if (!value(e.value, depth + 1) || !skip()) return false;
      if (!at(close)) {
        if (!at(',')) return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
        e.comma = pos_++;
        if (!skip()) return false;
        if (!at(close)) continue;
        // Blanked only in the plain copy, as the library refuses it; `e.comma` still names it for
        // the edits. A comma with no element before it, as in [,], has already failed in value().
        plain_[e.comma] = ' ';  // a trailing comma
      }
      ++pos_;
      return true;
    }
  }

  // A key and its colon, up to the member's value (the library unescapes the key).
  bool member() {
    if (!at('"')) return fail("expected a key");
    if (!string()) return false;
    if (!skip()) return false;
    if (!at(':')) return fail("expected ':'");
    ++pos_;
    return skip();
  }

  bool string() {
    for (++pos_; pos_ < in_.size(); ++pos_) {
      if (in_[pos_] == '"') {
        ++pos_;
        return true;
      }
      // The escaped byte is passed over unseen, so that \" does not end the string. Whether the
      // escape is valid is for the library to say.
      if (in_[pos_] == '\\') ++pos_;
    }
    // A backslash as the last byte carries the position one past the end; set back so that fail()
    // reports the right column.
    pos_ = in_.size();
    return fail("unexpected end of the text in a string");
  }

  bool bare() {
    const std::size_t begin = pos_;
    while (pos_ < in_.size() && !isBlank(in_[pos_]) &&
           std::string_view("{}[],:\"/").find(in_[pos_]) == kNpos) {
      ++pos_;
    }
    if (pos_ == begin) return fail("expected a value");
    // A JSON number starts with '-' or a digit, so this collects just the tokens that the library
    // can report as numbers, in the same order.
    if (in_[begin] == '-' || (in_[begin] >= '0' && in_[begin] <= '9')) {
      numbers_.push_back(in_.substr(begin, pos_ - begin));
    }
    return true;
  }

  // White space and comments, which are blanked out but for their line breaks.
  bool skip() {
    // Called only between tokens, so a "//" inside a string is never taken for a comment.
    while (pos_ < in_.size()) {
      if (isBlank(in_[pos_])) {
        ++pos_;
        continue;
      }
      // A '/' that starts no comment is no failure here: the caller finds it where it expects a
      // token and names what is missing.
      if (!at('/') || pos_ + 1 == in_.size() || (in_[pos_ + 1] != '/' && in_[pos_ + 1] != '*')) {
        return true;
      }
      const bool line = in_[pos_ + 1] == '/';
      std::size_t end = line ? in_.find('\n', pos_) : in_.find("*/", pos_ + 2);
      if (end == kNpos && !line) return fail("a comment without its end");
      end = end == kNpos ? in_.size() : end + (line ? 0 : 2);
      for (; pos_ < end; ++pos_) {
        // Each byte becomes one space, those of a multi-byte character too, which keeps the
        // offsets equal. Line breaks stay, so that line numbers hold as well.
        if (!isBlank(plain_[pos_])) plain_[pos_] = ' ';
      }
    }
    return true;
  }

  bool fail(std::string_view what) {
    const std::string_view before = in_.substr(0, pos_);
    const std::size_t line =
        static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t lineStart = before.rfind('\n');
    const std::size_t column = pos_ - (lineStart == kNpos ? 0 : lineStart + 1);
    problem_ = fmt::format("{} at line {}, column {}", what, line + 1, column + 1);
    return false;
  }

  const std::string_view in_;
  std::string plain_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> numbers_;
  std::string problem_;
};

// Builds the values from the library's reading of the plain text, each number with the text the
// scan found in its place (which must read as the same number).
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ValueBuilder(const std::vector<std::string_view>& numbers) : numbers_(numbers) {}

  JsonValue take() && { return std::move(root_); }
  // True only when every number matched its token and no token is left over.
  bool readNumbersAlike() const { return !mismatch_ && next_ == numbers_.size(); }
  const std::string& problem() const { return problem_; }

  bool null() override { return add(JsonValue{}); }
  bool boolean(bool b) override {
    return add(valueOf(JsonValue::Kind::kBoolean, b ? "true" : "false"));
  }
  bool number_integer(number_integer_t n) override {
    // The library passes no text for integers, so the number is written out again for the
    // comparison.
    return integer(std::to_string(n), n == 0, std::int64_t{n});
  }
  bool number_unsigned(number_unsigned_t n) override {
    return integer(std::to_string(n), n == 0, std::uint64_t{n});
  }
  bool number_float(number_float_t n, const string_t& text) override {
    const std::string_view token = nextNumber();
    if (token != text) return mismatch();
    JsonValue v = valueOf(JsonValue::Kind::kNumber, text);
    v.number = n;
    return add(std::move(v));
  }
  bool string(string_t& s) override { return add(valueOf(JsonValue::Kind::kString, std::move(s))); }
  bool binary(binary_t& /*b*/) override { return mismatch(); }  // not in JSON text
  bool start_object(std::size_t /*n*/) override { return open(JsonValue::Kind::kObject); }
  // Pushed before its value arrives, so keys[i] always names items[i].
  bool key(string_t& k) override {
    open_.back().keys.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*n*/) override { return open(JsonValue::Kind::kArray); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t /*at*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) override {
    problem_ = e.what();
    return false;
  }

 private:
  std::string_view nextNumber() {
    // When the tokens run out, the empty view equals no number's text and so counts as a mismatch.
    return next_ < numbers_.size() ? numbers_[next_++] : std::string_view();
  }
  bool integer(const std::string& text, bool zero,
               std::variant<std::int64_t, std::uint64_t, double> number) {
    const std::string_view token = nextNumber();
    // The library reads "-0" as the integer 0, which prints as "0"; it is let through and keeps
    // its text as written.
    if (token != text && !(zero && token == "-0")) return mismatch();
    JsonValue v = valueOf(JsonValue::Kind::kNumber, std::string(token));
    v.number = number;
    return add(std::move(v));
  }
  // Noted, not stopped at: where the library then refuses the text, its words say more.
  bool mismatch() {
    // The number is not added, so the tree lacks an item from here on: readNumbersAlike() must be
    // asked before take().
    mismatch_ = true;
    return true;
  }
  bool open(JsonValue::Kind kind) {
    open_.push_back(valueOf(kind));
    return true;
  }
  // Taken off the stack before it is added, so that add() finds its parent on top. For {"a":[1]},
  // 1 goes into the array, the array into the object, and the object, with the stack empty,
  // becomes the root.
  bool close() {
    JsonValue done = std::move(open_.back());
    open_.pop_back();
    return add(std::move(done));
  }
  bool add(JsonValue v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else {
      open_.back().items.push_back(std::move(v));
    }
    return true;
  }

  const std::vector<std::string_view>& numbers_;
  std::size_t next_ = 0;
  bool mismatch_ = false;
  std::vector<JsonValue> open_;
  JsonValue root_;
  std::string problem_;
};

}  // namespace

bool JsonValue::operator==(const JsonValue& other) const {
  // `number` is left out, as the text decides: 1.0 and 1 are different here, and so are two
  // objects with the same members in another order.
  return kind == other.kind && text == other.text && keys == other.keys && items == other.items;
}

nlohmann::json JsonValue::data() const {
  switch (kind) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBoolean:
      return text == "true";
    case Kind::kNumber:
      return std::visit([](auto n) { return nlohmann::json(n); }, number);
    case Kind::kString:
      return text;
    case Kind::kArray: {
      nlohmann::json out = nlohmann::json::array();
      for (const JsonValue& item : items) out.push_back(item.data());
      return out;
    }
    case Kind::kObject:
      break;
  }
  nlohmann::json out = nlohmann::json::object();
  // A later assignment overwrites an earlier one, so {"a":1,"a":2} gives {"a":2}.
  for (std::size_t i = 0; i < keys.size(); ++i) out[keys[i]] = items[i].data();
  return out;
}

// Searches from the back to find the last of duplicates. Anything but an object has no keys and
// gives null; the pointer is into `items` and lives no longer than they do.
const JsonValue* JsonValue::member(std::string_view key) const {
  for (std::size_t i = keys.size(); i > 0; --i) {
    if (keys[i - 1] == key) return &items[i - 1];
  }
  return nullptr;
}

bool JsonValue::mentions(std::string_view part) const {
  // Only strings count: the text of a number or a boolean is not searched.
  if (kind == Kind::kString && text.find(part) != std::string::npos) return true;
  const auto has = [&](const std::string& key) { return key.find(part) != std::string::npos; };
  return std::any_of(keys.begin(), keys.end(), has) ||
         std::any_of(items.begin(), items.end(),
                     [&](const JsonValue& item) { return item.mentions(part); });
}

namespace {

// The keys of the spans, as the library unescaped them: the spans and the values list the members
// in the same order.
void takeKeys(JsoncNode& node, const JsonValue& value) {
  for (std::size_t i = 0; i < node.elements.size() && i < value.items.size(); ++i) {
    if (node.kind == JsoncNode::Kind::kObject && i < value.keys.size()) {
      node.elements[i].key = value.keys[i];
    }
    takeKeys(node.elements[i].value, value.items[i]);
  }
}

// A NUL byte inside a token, which the library would take for the end of the text.
base::Error strayByte(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, at);
  const std::size_t lineStart = before.rfind('\n');
  const std::size_t column = at - (lineStart == kNpos ? 0 : lineStart + 1);
  return base::Error(fmt::format("control character U+0000 (NUL) at line {}, column {}",
                                 std::count(before.begin(), before.end(), '\n') + 1, column + 1));
}

}  // namespace

base::Result<JsoncDocument> readJsonc(std::string_view text) {
  std::vector<std::string_view> numbers;
  base::Result<JsoncDocument> doc = Scanner(text).run(numbers);
  if (!doc) return doc.error();
  ValueBuilder builder(numbers);
  const base::JsonReading reading = base::readJson(doc->plain, base::kNoRepairs, builder);
  // Asked first, since a NUL would otherwise show up as some less clear parse error. The offset is
  // one in the plain copy and fits `text` as well; a NUL inside a comment has been blanked and
  // does not get here.
  if (reading.strayByte != kNpos) return strayByte(text, reading.strayByte);
  if (!reading.read) return base::Error(builder.problem());
  if (!builder.readNumbersAlike()) return base::Error("its numbers were read two ways");
  doc->value = std::move(builder).take();
  // Needs the value already in place, as the keys are copied from it.
  takeKeys(doc->root, doc->value);
  return doc;
}

}  // namespace registration

// The event search answer read straight from its text. An answer of a page of events is most of
// what a tool call parses, and parsing it into a JSON value costs more than the HTTP request that
// brought it; this reader fills the events directly. It is exact only where it answers: whatever
// it does not handle the very way the general road does (any failure, keys matching only by letter
// case, repeated keys, numbers it cannot vouch for, deep nesting, a byte order mark) makes it
// decline, and the general road reads the answer.

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/json_cursor.h"
#include "base/text.h"
#include "models/records.h"

namespace models {
namespace {

// Members of an event in the order of Event's fields.
enum class Kind { kString, kBool, kTime };
struct Field {
  std::string_view key;
  Kind kind;
  std::string Event::*text;  // of a string member
  bool Event::*flag;         // of a bool member
};
constexpr Field stringField(std::string_view key, std::string Event::*text) {
  return {key, Kind::kString, text, nullptr};
}
constexpr Field boolField(std::string_view key, bool Event::*flag) {
  return {key, Kind::kBool, nullptr, flag};
}
constexpr std::array<Field, 21> kEventFields = {{
    stringField("alert_id", &Event::EventId),
    stringField("alert_type", &Event::EventType),
    stringField("state", &Event::State),
    stringField("risk_category", &Event::RiskCategory),
    stringField("developer_name", &Event::DeveloperName),
    stringField("url", &Event::Url),
    stringField("data_source_type", &Event::DataSourceType),
    stringField("repo_type", &Event::RepoType),
    stringField("source_name", &Event::SourceName),
    stringField("repo_file_path", &Event::RepoFilePath),
    stringField("commit_id", &Event::CommitId),
    {"commit_time", Kind::kTime, nullptr, nullptr},
    stringField("time_generated", &Event::TimeGenerated),
    stringField("secret_hash", &Event::SecretHash),
    stringField("severity", &Event::Severity),
    boolField("tip_of_default_branch", &Event::TipOfDefaultBranch),
    stringField("secret_activeness", &Event::SecretActiveness),
    stringField("description", &Event::Description),
    boolField("is_managed_secret", &Event::IsManagedSecret),
    stringField("context", &Event::Context),
    stringField("context_url", &Event::ContextUrl),
}};

constexpr int kMaxDepth = 32;

class Reader : private base::JsonCursor {
 public:
  explicit Reader(std::string_view text) : JsonCursor(text) {}

  bool answer(std::optional<std::vector<Event>>& out) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") return false;
    space();
    std::optional<std::vector<Event>> alerts;
    if (literal("null")) {
      // A null answer holds no list.
    } else if (peek() == '{') {
      if (!answerObject(alerts)) return false;
    } else {
      return false;
    }
    space();
    if (pos_ != s_.size()) return false;
    out = std::move(alerts);
    return true;
  }

 private:
  // The members of an object, one call of `member(key)` each, which reads the value.
  template <typename Member>
  bool members(Member member) {
    std::string_view key;
    return readObject(
        key, [this](std::string_view& k) { return name(k); }, member);
  }

  // A member name at the position: a view of the text itself when it holds no escape, as names
  // almost never do, else decoded.
  bool name(std::string_view& out) {
    if (peek() != '"') return false;
    const std::size_t start = pos_ + 1;
    pos_ = start;
    skipPlainRun();
    if (pos_ < s_.size() && s_[pos_] == '"') {
      out = s_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    pos_ = start - 1;
    if (!string(key_)) return false;
    out = key_;
    return true;
  }

  bool answerObject(std::optional<std::vector<Event>>& alerts) {
    bool seen = false;
    return members([&](std::string_view key) {
      if (key != "alerts") return !keyFoldEquals(key, "alerts") && skip(1);
      if (seen) return false;
      seen = true;
      if (literal("null")) return true;
      std::vector<Event> list;
      // Room for a whole page (the tools ask for at most 10 events) instead of growing, which
      // moves every event read so far each time.
      list.reserve(10);
      const bool read = readArray([&] {
        Event& e = list.emplace_back();
        return literal("null") || event(e);
      });
      if (!read) return false;
      alerts = std::move(list);
      return true;
    });
  }

  bool event(Event& e) {
    std::uint32_t seen = 0;
    std::size_t next = 0;  // the service sends the members in the order of kEventFields
    return members([&](std::string_view key) {
      std::size_t i = next;
      if (i >= kEventFields.size() || kEventFields[i].key != key) {
        i = 0;
        while (i < kEventFields.size() && kEventFields[i].key != key) ++i;
      }
      next = i + 1;
      if (i == kEventFields.size()) {
        for (const Field& f : kEventFields) {
          if (keyFoldEquals(key, f.key)) return false;
        }
        return skip(1);
      }
      if ((seen & (1u << i)) != 0) return false;
      seen |= 1u << i;
      if (literal("null")) return true;
      const Field& field = kEventFields[i];
      switch (field.kind) {
        case Kind::kString:
          return string(e.*field.text);
        case Kind::kBool: {
          bool value = false;
          if (literal("true")) {
            value = true;
          } else if (!literal("false")) {
            return false;
          }
          e.*field.flag = value;
          return true;
        }
        case Kind::kTime: {
          if (!string(scratch_)) return false;
          e.CommitTime = base::parseRFC3339(scratch_);
          return e.CommitTime.has_value();
        }
      }
      return false;
    });
  }

  // A string at the position, decoded into `out`. Most strings hold no escape: their text is
  // their first run.
  bool string(std::string& out) {
    if (peek() != '"') return false;
    std::size_t start = ++pos_;
    skipPlainRun();
    out.assign(s_.data() + start, pos_ - start);
    for (;;) {
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      if (!escape(out)) return false;
      start = pos_;
      skipPlainRun();
      out.append(s_.data() + start, pos_ - start);
    }
  }

  // Passes over the bytes a string holds as they are, up to a quote, backslash or control byte.
  void skipPlainRun() {
    while (pos_ + 8 <= s_.size()) {
      const std::size_t k = base::firstJsonStringStop(s_.data() + pos_);
      pos_ += k;
      if (k < 8) return;
    }
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) return;
      ++pos_;
    }
  }

  // The escape after a backslash, decoded onto `out`.
  bool escape(std::string& out) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_++]) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u': {
        int cp = hex4();
        if (cp < 0) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (!literal("\\u")) return false;
          const int low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        base::appendUtf8(out, static_cast<char32_t>(cp));
        return true;
      }
      default:
        return false;
    }
  }

  int hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = base::hexDigitValue(s_[pos_ + static_cast<std::size_t>(k)]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  // Checks and passes over a value nobody reads. Numbers are taken in their plain forms only: no
  // exponent and few digits, which the general road reads without fail as well.
  bool skip(int depth) {
    if (depth > kMaxDepth) return false;
    const char c = peek();
    if (c == '"') return string(scratch_);
    if (c == '{') {
      return members([&](std::string_view) { return skip(depth + 1); });
    }
    if (c == '[') return readArray([&] { return skip(depth + 1); });
    if (literal("true") || literal("false") || literal("null")) return true;
    return number();
  }

  bool number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') return false;
    return pos_ - start <= 20;
  }

  std::string key_;
  std::string scratch_;
};

}  // namespace

bool readEventAnswerText(std::string_view text, std::optional<std::vector<Event>>& out) {
  return Reader(text).answer(out);
}

}  // namespace models

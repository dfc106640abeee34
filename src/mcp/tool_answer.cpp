#include "mcp/tool_answer.h"

#include <algorithm>
#include <initializer_list>

#include "base/json_text.h"

namespace mcp {
namespace {

constexpr std::string_view kAnswerStart = R"({"jsonrpc":"2.0","id":)";
constexpr std::string_view kTextItem = R"({"type":"text","text":)";
constexpr std::string_view kIsError = R"("isError":true)";

// Texts up to this size are escaped straight into the answer: growing an answer this small costs
// nothing worth counting. Longer ones are escaped a piece of this size at a time, so that their
// escaped size is known before the answer is given its room.
constexpr std::size_t kPiece = std::size_t{64} * 1024;

// Where the piece of `text` that starts at `pos` ends: at most kPiece bytes on, and never inside
// a character or a broken sequence, which takes at most four bytes from its lead byte on; so the
// pieces escaped one by one are the text escaped whole.
std::size_t pieceEnd(std::string_view text, std::size_t pos) {
  const std::size_t end = std::min(text.size(), pos + kPiece);
  if (end == text.size() || (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) return end;
  for (std::size_t back = 1; back <= 3; ++back) {
    if (static_cast<unsigned char>(text[end - back]) >= 0xC0) return end - back;
  }
  return end;
}

// Calls `take` with each piece of `text` escaped as the JSON library writes it, without quotes.
template <typename Take>
void forEachEscapedPiece(std::string_view text, std::string& scratch, Take take) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = pieceEnd(text, pos);
    scratch.clear();
    base::appendJsonString(scratch, text.substr(pos, end - pos), base::JsonEscapes::kLibrary);
    take(std::string_view(scratch).substr(1, scratch.size() - 2));
    pos = end;
  }
}

// Writes the texts of one answer as JSON strings. A long text is escaped twice, once to count
// and once to write, rather than let the answer grow: growing copies it with both buffers alive.
class TextWriter {
 public:
  explicit TextWriter(std::size_t textBytes) : pieces_(textBytes > kPiece) {}

  // At least the room `text` takes written; exact for texts written in pieces.
  std::size_t room(std::string_view text) {
    if (!pieces_) return text.size() + 2 + text.size() / 8;
    std::size_t size = 2;
    forEachEscapedPiece(text, scratch_, [&size](std::string_view piece) { size += piece.size(); });
    return size;
  }

  void write(std::string& out, std::string_view text) {
    if (!pieces_) {
      base::appendJsonString(out, text, base::JsonEscapes::kLibrary);
      return;
    }
    out += '"';
    forEachEscapedPiece(text, scratch_, [&out](std::string_view piece) { out += piece; });
    out += '"';
  }

 private:
  const bool pieces_;
  std::string scratch_;
};

// The answer up to its member's value, with room for `more` bytes after it and the line feed.
std::string answerStart(std::string_view id, std::string_view member, std::size_t more) {
  std::string out;
  out.reserve(kAnswerStart.size() + id.size() + member.size() + 4 + more + 1);
  out += kAnswerStart;
  out += id;
  out += ",\"";
  out += member;
  out += "\":";
  return out;
}

// Appends the member lists that are not empty, separated by commas.
void appendMembers(std::string& out, std::initializer_list<std::string_view> lists) {
  bool first = true;
  for (const std::string_view list : lists) {
    if (list.empty()) continue;
    if (!first) out += ',';
    out += list;
    first = false;
  }
}

}  // namespace

std::string resultAnswer(std::string_view id, std::string_view members, ResultFrame frame) {
  std::string out =
      answerStart(id, "result", frame.head.size() + members.size() + frame.tail.size() + 6);
  out += '{';
  appendMembers(out, {frame.head, members, frame.tail});
  out += "}}";
  return out;
}

std::string toolResultAnswer(std::string_view id, const CallToolResult& result, ResultFrame frame) {
  std::size_t textBytes = 0;
  for (const TextContent& item : result.content) textBytes += item.text.size();
  TextWriter texts(textBytes);
  std::size_t room = frame.head.size() + frame.tail.size() + kIsError.size() + 32;
  for (const TextContent& item : result.content)
    room += kTextItem.size() + texts.room(item.text) + 2;
  std::string out = answerStart(id, "result", room);
  out += '{';
  if (!frame.head.empty()) {
    out += frame.head;
    out += ',';
  }
  out += R"("content":[)";
  for (std::size_t i = 0; i < result.content.size(); ++i) {
    if (i > 0) out += ',';
    out += kTextItem;
    texts.write(out, result.content[i].text);
    out += '}';
  }
  out += ']';
  if (result.isError) {
    out += ',';
    out += kIsError;
  }
  if (!frame.tail.empty()) {
    out += ',';
    out += frame.tail;
  }
  out += "}}";
  return out;
}

std::string errorAnswer(std::string_view id, int code, std::string_view message,
                        std::string_view data) {
  TextWriter text(message.size());
  const std::string codeText = std::to_string(code);
  std::string out =
      answerStart(id, "error", codeText.size() + text.room(message) + data.size() + 40);
  out += R"({"code":)";
  out += codeText;
  out += R"(,"message":)";
  text.write(out, message);
  if (!data.empty()) {
    out += R"(,"data":)";
    out += data;
  }
  out += "}}";
  return out;
}

std::string errorAnswer(std::string_view id, const base::Error& error) {
  return errorAnswer(id, error.code(), error.message());
}

}  // namespace mcp

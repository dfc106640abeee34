/*
 * Turns the byte spans that readJsonc found into a changed copy of the text; the text passed in is
 * left as it is. layoutOf picks up the line break and indentation, renderJson writes the new value
 * in them, and the three edits splice that string in or cut a span out. Spans fit only the text
 * they were read from, so a second edit needs a fresh reading of the first one's result. Where one
 * edit changes two places, the later place goes first, so that the earlier offset still holds.
 */
#include "registration/jsonc_edit.h"

#include <algorithm>

namespace registration {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::size_t kNpos = std::string_view::npos;

bool isInlineBlank(char c) { return c == ' ' || c == '\t'; }

bool blankOnly(std::string_view s) { return s.find_first_not_of(" \t\r\n") == kNpos; }

// A `pos` on a line break belongs to the line it ends, as the search starts one byte before it: in
// "a\nb", 1 gives 0 and 2 gives 2.
std::size_t lineStart(std::string_view text, std::size_t pos) {
  const std::size_t nl = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  return pos == 0 || nl == kNpos ? 0 : nl + 1;
}

// Whether only blanks stand before `pos` on its line.
bool beginsLine(std::string_view text, std::size_t pos) {
  const std::size_t start = lineStart(text, pos);
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start),
                     text.begin() + static_cast<std::ptrdiff_t>(pos), isInlineBlank);
}

// The blanks that begin the line of `pos`.
std::string_view indentAt(std::string_view text, std::size_t pos) {
  const std::size_t start = lineStart(text, pos);
  std::size_t end = start;
  while (end < text.size() && isInlineBlank(text[end])) ++end;
  return text.substr(start, end - start);
}

// Where the line of `pos` breaks (before "\r\n" or "\n"), or the end of the text.
std::size_t lineBreak(std::string_view text, std::size_t pos) {
  const std::size_t nl = text.find('\n', pos);
  if (nl == kNpos) return text.size();
  // When `pos` is already on the '\n', the '\r' lies before it and is left out: the result is
  // never less than `pos`.
  return nl > pos && text[nl - 1] == '\r' ? nl - 1 : nl;
}

// Past the line break when only blanks follow `pos` on its line; npos otherwise.
std::size_t pastBlankRest(std::string_view text, std::size_t pos) {
  std::size_t at = pos;
  while (at < text.size() && isInlineBlank(text[at])) ++at;
  if (text.substr(at, 2) == "\r\n") return at + 2;
  if (at < text.size() && text[at] == '\n') return at + 1;
  // The end of the text counts as a line's end, so a last line without a break qualifies too.
  return at == text.size() ? at : kNpos;
}

// Bytes that are not UTF-8 come out as U+FFFD; with the library's default handler, dump would
// throw on them.
std::string dumped(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// On one line, spaced as people write it: {"a": [1, 2]}.
void appendInline(std::string& out, const ordered_json& value) {
  // Scalars and empty containers come from the library as they are ("{}", "[]"); only a container
  // with content needs the spacing added here.
  if (!value.is_structured() || value.empty()) {
    out += dumped(value);
    return;
  }
  out += value.is_object() ? '{' : '[';
  bool first = true;
  for (const auto& [key, item] : value.items()) {
    if (!first) out += ", ";
    first = false;
    if (value.is_object()) out += dumped(ordered_json(key)) + ": ";
    appendInline(out, item);
  }
  out += value.is_object() ? '}' : ']';
}

// An empty `key` means an array item. A member whose name is empty still arrives as two quotes, so
// the two cases cannot be confused.
std::string elementText(std::string_view key, const ordered_json& value, std::string_view indent,
                        const TextLayout& layout, bool multiline) {
  std::string out(key);
  if (!key.empty()) out += ": ";
  return out + renderJson(value, indent, layout, multiline);
}

std::string unitOf(const TextLayout& layout) {
  return std::string(static_cast<std::size_t>(layout.indentWidth), layout.indentChar);
}

// With no elements, the container holds nothing but blanks and comments. Blanks are replaced; a
// comment is kept and the element is placed beside it.
std::string addedToEmpty(std::string_view text, const JsoncNode& c, std::string_view key,
                         const ordered_json& value, const TextLayout& layout) {
  std::string out(text);
  const std::size_t open = c.begin + 1;
  const std::size_t close = c.end - 1;
  const bool interiorBlank = blankOnly(text.substr(open, close - open));
  // A document on one line stays on one line, unless it holds nothing else.
  const std::size_t lastByte = text.find_last_not_of(" \t\r\n");
  // "{}\n" opens up over several lines, as the container is the whole document, while {"a": {}}
  // stays on one line: its last byte has no line break before it and the empty object is not its
  // start.
  const bool multiline =
      text.substr(0, lastByte).find('\n') != kNpos || text.find_first_not_of(" \t\r\n") == c.begin;
  if (!multiline) {
    out.replace(open, interiorBlank ? close - open : 0, elementText(key, value, "", layout, false));
    return out;
  }
  const std::string indent(indentAt(text, c.begin));
  const std::string inner = indent + unitOf(layout);
  const std::string element = inner + elementText(key, value, inner, layout, true);
  if (interiorBlank) {
    out.replace(open, close - open, layout.newline + element + layout.newline + indent);
  } else if (beginsLine(text, close)) {
    // The closing bracket has its own line, after a comment: the element becomes a whole line
    // above it, and the bracket keeps its indentation.
    out.insert(lineStart(text, close), element + layout.newline);
  } else {
    out.insert(close, layout.newline + element + layout.newline + indent);
  }
  return out;
}

}  // namespace

TextLayout layoutOf(std::string_view text) {
  TextLayout layout;
  const std::size_t first = text.find('\n');
  if (first != kNpos && first > 0 && text[first - 1] == '\r') layout.newline = "\r\n";
  // Looks only at lines after a break, so an indented first line does not count. Lines of blanks
  // alone are passed over, as they say nothing about the step.
  for (std::size_t nl = first; nl != kNpos; nl = text.find('\n', nl + 1)) {
    const std::size_t start = nl + 1;
    if (start >= text.size() || !isInlineBlank(text[start])) continue;
    const char ch = text[start];
    std::size_t end = start;
    while (end < text.size() && text[end] == ch) ++end;
    if (end < text.size() && text[end] != '\n' && text[end] != '\r') {
      layout.indentChar = ch;
      // Counts only the run of the first blank character and caps it at 8: a line that starts with
      // 12 blanks gives a step of 8.
      layout.indentWidth = static_cast<int>(std::min<std::size_t>(end - start, 8));
      break;
    }
  }
  return layout;
}

// The first line gets no indent, as the caller has already written what stands before it. With
// indent "  " and a step of 2, {"a":1} becomes "{", then "a" after four blanks, then "}" after
// two.
std::string renderJson(const ordered_json& value, std::string_view indent, const TextLayout& layout,
                       bool multiline) {
  if (!multiline) {
    std::string out;
    appendInline(out, value);
    return out;
  }
  // The library's strings hold no line breaks of their own: each one it writes starts a line.
  const std::string text = value.dump(layout.indentWidth, layout.indentChar, false,
                                      ordered_json::error_handler_t::replace);
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += layout.newline;
      out += indent;
    } else {
      out += c;
    }
  }
  return out;
}

std::string withElementAdded(std::string_view text, const JsoncNode& container,
                             std::string_view key, const ordered_json& value,
                             const TextLayout& layout) {
  if (container.elements.empty()) return addedToEmpty(text, container, key, value, layout);
  std::string out(text);
  const JsoncElement& last = container.elements.back();
  const bool trailing = last.comma != kNpos;
  const std::size_t after = trailing ? last.comma + 1 : last.value.end;
  // The last element shares its line with what precedes it, so the new one follows inline: [1, 2]
  // becomes [1, 2, 3], and [1, 2,] becomes [1, 2, 3,], keeping the trailing comma.
  if (!beginsLine(text, last.begin)) {
    const std::string element = elementText(key, value, "", layout, false);
    out.insert(after, trailing ? " " + element + "," : ", " + element);
    return out;
  }
  const std::string indent(indentAt(text, last.begin));
  const std::string element = layout.newline + indent +
                              elementText(key, value, indent, layout, true) + (trailing ? "," : "");
  // After a comment that ends the last element's line, so that the comment stays with it.
  std::size_t at = after;
  while (at < text.size() && isInlineBlank(text[at])) ++at;
  const bool restIsComment = text.substr(at, 2) == "//";
  // When something else follows on the line, such as the closing bracket, the element goes right
  // after the last one instead of at the line's end.
  const std::size_t place =
      restIsComment || pastBlankRest(text, after) != kNpos ? lineBreak(text, after) : after;
  out.insert(place, element);
  // Comes second because its offset is not past `place`; the other way round, `place` would be off
  // by one. So `"a": 1 // x` becomes `"a": 1, // x` with the new member on the next line.
  if (!trailing) out.insert(last.value.end, ",");
  return out;
}

std::string withValueReplaced(std::string_view text, const JsoncElement& element,
                              const ordered_json& value, const TextLayout& layout) {
  const JsoncNode& old = element.value;
  // The old value decides the shape: one without a line break gives way to a value on one line,
  // even when that is a large object.
  const bool multiline = text.substr(old.begin, old.end - old.begin).find('\n') != kNpos;
  const std::string_view indent = multiline ? indentAt(text, element.begin) : std::string_view();
  std::string out(text);
  out.replace(old.begin, old.end - old.begin, renderJson(value, indent, layout, multiline));
  return out;
}

std::string withElementRemoved(std::string_view text, const JsoncNode& container,
                               std::size_t index) {
  // `index` is not checked and must be below the number of elements.
  const JsoncElement& e = container.elements[index];
  const std::size_t open = container.begin + 1;
  const std::size_t close = container.end - 1;
  const std::size_t end = e.comma != kNpos ? e.comma + 1 : e.value.end;
  std::string out(text);
  // The only element with just blanks around it leaves "{}" or "[]"; a comment beside it rules
  // this out and is kept.
  if (container.elements.size() == 1 && blankOnly(text.substr(open, e.begin - open)) &&
      blankOnly(text.substr(end, close - end))) {
    out.erase(open, close - open);
    return out;
  }
  // On lines of its own, those lines go; else it goes with the blanks that part it from the rest.
  const std::size_t pastLine = pastBlankRest(text, end);
  const bool ownLines = beginsLine(text, e.begin) && pastLine != kNpos;
  const std::size_t start = lineStart(text, e.begin);
  if (ownLines && index > 0 && index + 1 == container.elements.size() && start > 0) {
    // The last one goes with the line break before it, as it was added, so that the break after
    // it, which was the one before, stays: a file with mixed line breaks gets its own back.
    const std::size_t from = start >= 2 && text[start - 2] == '\r' ? start - 2 : start - 1;
    out.erase(from, lineBreak(text, end) - from);
    // The element before now ends the list. Its comma lies ahead of the erased span, so its offset
    // still holds; it always has one, as the scan reads a further element only after a comma. If
    // the removed element had a trailing comma, the earlier comma stays and takes over that role.
    if (e.comma == kNpos) out.erase(container.elements[index - 1].comma, 1);
    return out;
  }
  std::size_t from = ownLines ? lineStart(text, e.begin) : e.begin;
  std::size_t to = ownLines ? pastLine : end;
  // Inline, the blanks after the comma go too: [1, 2, 3] without its second item is [1, 3], not
  // [1,  3].
  if (e.comma != kNpos) {
    while (!ownLines && to < text.size() && isInlineBlank(text[to])) ++to;
    out.erase(from, to - from);
    return out;
  }
  // No comma follows, so the blanks before it go instead: [1, 2] first becomes [1,] and then, with
  // the earlier comma erased below, [1].
  while (!ownLines && from > 0 && std::string_view(" \t\r\n").find(text[from - 1]) != kNpos) {
    --from;
  }
  out.erase(from, to - from);
  if (index > 0) out.erase(container.elements[index - 1].comma, 1);
  return out;
}

}  // namespace registration

/*
 * Merges one server entry into the text of a client's settings document, or takes it out, and
 * returns the new text with the data of the entry that was there before. The two entry points at
 * the end choose the road by format: JSON is edited in place as text, TOML goes through toml11,
 * and YAML is only written when the text is blank. A JSON edit carries the text, its parsed form
 * and the value it should hold; each step changes the expected value first and then commits an
 * edited text that must read back as exactly that value. TOML results are compared in the same
 * way, as plain JSON data. No file is written here, so a merge that fails halfway costs only the
 * copy in memory.
 */
#include "registration/settings_merge.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <tsl/ordered_map.h>
#include <toml.hpp>

#include "base/text.h"
#include "registration/goose_yaml.h"
#include "registration/jsonc_edit.h"
#include "registration/jsonc_scan.h"

namespace registration {
namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// Shared by reading, adding and removing, so that all three refuse YAML with the same words.
constexpr const char* kYamlNotRead =
    "it is YAML, which is written here only as a new file (an edit could not be checked by "
    "reading it back)";

// Comments are kept where the library can attach them to a value; tables keep their order.
using TomlValue = toml::basic_value<toml::preserve_comments, tsl::ordered_map, std::vector>;

// The members of the two entries whose values differ, for the refusal: "command, env".
std::string differences(const json& have, const json& want) {
  // An entry that is a bare string or number has no members to compare, so it is named as a whole.
  if (!have.is_object()) return "its value";
  std::vector<std::string> keys;
  for (const auto& [key, value] : have.items()) {
    // The first pass takes members that ours lacks or has with another value; the second adds only
    // those the present entry lacks, so no key is listed twice. With {command: "a", env: {}}
    // against {command: "b", args: []} the passes give command and env, then args, and the sorted
    // result is "args, command, env".
    if (!want.contains(key) || want.at(key) != value) keys.push_back(key);
  }
  for (const auto& [key, value] : want.items()) {
    if (!have.contains(key)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const std::string& key : keys) out += (out.empty() ? "" : ", ") + key;
  return out;
}

// The code kEntryConflict lets a caller tell this refusal, which force overcomes, from a document
// that cannot be merged at all.
base::Error conflict(const Registration& r, const std::string& what) {
  return base::Error(fmt::format("it already has a server {} with other content (differs in: {}): "
                                 "run again with --force to "
                                 "replace it",
                                 base::quote(r.name), what),
                     base::ErrorKind::kNone, kEntryConflict);
}

// ---- JSON

constexpr std::size_t kNpos = std::string_view::npos;
// The three bytes of the UTF-8 byte order mark. They are cut off before JSON is parsed and put
// back in front of what is written, so a file that had the mark keeps it.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Gives the text as a quoted, escaped JSON string. Invalid UTF-8 becomes the replacement
// character; with the default handler dump would throw instead.
std::string jsonString(std::string_view text) {
  return ordered_json(std::string(text))
      .dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// What a value written by us reads as.
JsonValue valueOf(const ordered_json& v) {
  // The value takes the road through text and the reader, so that it is compared in the same form
  // as a value read from the edited file, with the same replacement of invalid UTF-8.
  base::Result<JsoncDocument> doc =
      readJsonc(v.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  return doc ? std::move(doc->value) : JsonValue{};
}

base::Result<JsoncDocument> readSettings(std::string_view text) {
  base::Result<JsoncDocument> doc = readJsonc(text);
  if (!doc) return base::Error("it does not parse as JSON: " + doc.error().message());
  // The servers key is looked up among the members of the top level, so a document such as [] is
  // refused here although it parses.
  if (doc->root.kind != JsoncNode::Kind::kObject) {
    return base::Error("its top level is not a JSON object");
  }
  return doc;
}

// The index of the member named `name`, npos when there is none. Two would leave it to each client
// which one counts.
base::Result<std::size_t> memberIndex(const JsoncNode& object, std::string_view name,
                                      std::string_view holder) {
  std::size_t found = kNpos;
  for (std::size_t i = 0; i < object.elements.size(); ++i) {
    if (object.elements[i].key != name) continue;
    // The loop runs on after the first match, because a second one has to turn the result into a
    // failure.
    if (found != kNpos) {
      return base::Error(fmt::format("{} {} more than once", holder, base::quote(name)));
    }
    found = i;
  }
  return found;
}

// A settings file edited in place: its text after any byte order mark, what that text holds, and
// the document it is meant to hold; every edit is checked against the latter.
struct JsonEdit {
  std::string byteOrderMark;
  std::string text;
  // Always the parse of `text` as it stands: the edit functions find their place by its nodes.
  // References into it end with the next successful commit and have to be fetched again.
  JsoncDocument doc;
  // Has the same members in the same order as `doc` between commits, which is why an index found
  // in one is used in the other.
  JsonValue expected;
  // Taken once from the original text, so that later edits follow the file's own style and not
  // that of earlier edits.
  TextLayout layout;
  bool plain = true;  // without comments or trailing commas, which it must stay

  // Takes the edited text once it reads as the expected document (with `doc` read from the text
  // before, so that its spans are valid until then).
  base::Status commit(std::string edited) {
    base::Result<JsoncDocument> read = readJsonc(edited);
    // Three things refuse the edit: it no longer parses, it holds anything other than the expected
    // value, or a file that was plain JSON has gained a comment or a trailing comma, which a
    // strict parser would reject.
    if (!read || read->value != expected || (plain && read->plain != edited)) {
      return base::Error("it could not be edited in place without changing more than our entry");
    }
    // Text and document change together, and only after the check. `expected` was changed by the
    // caller beforehand and is not rolled back, so a JsonEdit whose commit failed must be dropped,
    // as the callers here do by returning the failure.
    text = std::move(edited);
    doc = std::move(*read);
    return base::okStatus();
  }

  // `object` and `node` must be the same object, once in `expected` and once in `doc`. The new
  // member goes last in both, since the comparison in commit would fail if they disagreed.
  base::Status addMember(JsonValue& object, const JsoncNode& node, const std::string& key,
                         const ordered_json& value) {
    // Keys and items are parallel lists: one must never grow or shrink without the other.
    object.keys.push_back(key);
    object.items.push_back(valueOf(value));
    return commit(withElementAdded(text, node, jsonString(key), value, layout));
  }

  std::string result() const { return byteOrderMark + text; }
};

// Starts an edit; nullopt for a file that holds nothing but blanks.
base::Result<std::optional<JsonEdit>> startEdit(std::string_view text) {
  JsonEdit edit;
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    edit.byteOrderMark = kByteOrderMark;
  }
  edit.text = std::string(text.substr(edit.byteOrderMark.size()));
  // A blank file has no object to edit; the callers take nullopt as a new document when adding and
  // as an absent entry when removing.
  if (base::trimSpace(edit.text).empty()) return std::optional<JsonEdit>();
  base::Result<JsoncDocument> doc = readSettings(edit.text);
  if (!doc) return doc.error();
  edit.doc = std::move(*doc);
  // The expected value starts as a copy of what was read, so everything that no step touches must
  // come back unchanged.
  edit.expected = edit.doc.value;
  edit.layout = layoutOf(edit.text);
  // True when taking out comments and trailing commas would change nothing, that is, when the file
  // has none.
  edit.plain = edit.doc.plain == edit.text;
  return std::optional<JsonEdit>(std::move(edit));
}

// The document of a new file: VS Code's prompts first, then the servers with ours.
std::string freshDocument(std::string_view text, const Registration& r) {
  ordered_json doc = ordered_json::object();
  // Members of an ordered_json stay in the order they are inserted, so this has to come before the
  // servers.
  if (!r.inputs.empty()) doc["inputs"] = r.inputs;
  doc[std::string(settingsKey(r.format))][r.name] = r.server;
  // The text is blank here apart from a possible mark; the mark is kept, and the layout is read
  // from the blanks after it.
  const std::size_t bom = text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? 3 : 0;
  const TextLayout layout = layoutOf(text.substr(bom));
  return std::string(text.substr(0, bom)) + renderJson(doc, "", layout, true) + layout.newline;
}

// The first of VS Code's prompts with this id, npos when there is none.
std::size_t inputIndex(const JsonValue& inputs, const std::string& id) {
  for (std::size_t i = 0; i < inputs.items.size(); ++i) {
    const JsonValue* have = inputs.items[i].member("id");
    if (have != nullptr && have->kind == JsonValue::Kind::kString && have->text == id) return i;
  }
  return kNpos;
}

// VS Code's prompts: ours are added where missing; one of ours with other content is a conflict.
base::Status mergeInputs(JsonEdit& edit, const Registration& r, std::vector<std::string>& conflicts,
                         bool& changed) {
  if (r.inputs.empty()) return base::okStatus();
  base::Result<std::size_t> at = memberIndex(edit.doc.root, "inputs", "it has");
  if (!at) return at.error();
  // With no "inputs" at all, the whole list is added as one member and there is nothing to
  // compare.
  if (*at == kNpos) {
    changed = true;
    return edit.addMember(edit.expected, edit.doc.root, "inputs", r.inputs);
  }
  if (edit.expected.items[*at].kind != JsonValue::Kind::kArray) {
    return base::Error("its \"inputs\" is not an array");
  }
  for (const ordered_json& want : r.inputs) {
    // Both references are fetched anew in each round, because a commit in the round before
    // replaced the document. The index itself stays good: only elements inside the array change
    // here, not the top level.
    JsonValue& inputs = edit.expected.items[*at];
    const JsoncNode& node = edit.doc.root.elements[*at].value;
    const std::size_t have = inputIndex(inputs, want.at("id").get<std::string>());
    base::Status st = base::okStatus();
    if (have == kNpos) {
      inputs.items.push_back(valueOf(want));
      st = edit.commit(withElementAdded(edit.text, node, "", want, edit.layout));
    } else if (edit.doc.value.items[*at].items[have].data() != json(want)) {
      // The conflict is noted and the replacement made all the same; addJSON throws the whole edit
      // away when there are conflicts and no force.
      conflicts.push_back("input " + want.at("id").get<std::string>());
      inputs.items[have] = valueOf(want);
      st = edit.commit(withValueReplaced(edit.text, node.elements[have], want, edit.layout));
    } else {
      continue;
    }
    if (!st) return st;
    changed = true;
  }
  return base::okStatus();
}

// Our entry among the servers: added, or replaced where it has other content.
base::Status mergeServer(JsonEdit& edit, const Registration& r, std::vector<std::string>& conflicts,
                         Change& change, json& entryBefore) {
  const std::string key(settingsKey(r.format));
  // Looked up in the current document, since mergeInputs may just have added a member to the top
  // level.
  base::Result<std::size_t> at = memberIndex(edit.doc.root, key, "it has");
  if (!at) return at.error();
  change = Change::kAdded;
  if (*at == kNpos) {
    // The doubled braces make an object with one member, {NAME: server}, not an array.
    return edit.addMember(edit.expected, edit.doc.root, key, ordered_json{{r.name, r.server}});
  }
  const JsoncNode& servers = edit.doc.root.elements[*at].value;
  if (servers.kind != JsoncNode::Kind::kObject) {
    return base::Error(fmt::format("its {} is not an object", base::quote(key)));
  }
  base::Result<std::size_t> ours =
      memberIndex(servers, r.name, fmt::format("its {} has", base::quote(key)));
  if (!ours) return ours.error();
  if (*ours == kNpos) return edit.addMember(edit.expected.items[*at], servers, r.name, r.server);
  const json have = edit.doc.value.items[*at].items[*ours].data();
  entryBefore = have;
  change = Change::kUnchanged;
  // Compared as json, whose keys are sorted, so an entry that differs only in key order or layout
  // counts as ours and keeps its bytes.
  if (have == json(r.server)) return base::okStatus();
  // Put in front of the prompts that mergeInputs noted: with "input token" already there, the
  // refusal reads "command, env, input token".
  conflicts.insert(conflicts.begin(), differences(have, json(r.server)));
  change = Change::kReplaced;
  edit.expected.items[*at].items[*ours] = valueOf(r.server);
  return edit.commit(withValueReplaced(edit.text, servers.elements[*ours], r.server, edit.layout));
}

base::Result<Merged> addJSON(std::string_view text, const Registration& r, bool force) {
  base::Result<std::optional<JsonEdit>> edit = startEdit(text);
  if (!edit) return edit.error();
  if (!*edit) return Merged{Change::kAdded, freshDocument(text, r), false, nullptr};
  // VS Code's prompts first, where a new file has them.
  std::vector<std::string> conflicts;
  bool inputsChanged = false;
  if (base::Status st = mergeInputs(**edit, r, conflicts, inputsChanged); !st) return st.error();
  Merged out;
  if (base::Status st = mergeServer(**edit, r, conflicts, out.change, out.entryBefore); !st) {
    return st.error();
  }
  // Checked only after both merges, so that one refusal names everything that differs, in the
  // server and in the prompts.
  if (!conflicts.empty() && !force) {
    std::string what;
    for (const std::string& c : conflicts) what += (what.empty() ? "" : ", ") + c;
    return conflict(r, what);
  }
  // The server entry was right but a prompt was added or replaced. Left at kUnchanged, the result
  // would carry no text and the new prompts would be lost.
  if (out.change == Change::kUnchanged && inputsChanged) out.change = Change::kAdded;
  if (out.change != Change::kUnchanged) out.text = (*edit)->result();
  return out;
}

// VS Code's prompts of ours that no other entry refers to any longer.
base::Status removeInputs(JsonEdit& edit, const Registration& r, bool& removed) {
  base::Result<std::size_t> at = memberIndex(edit.doc.root, "inputs", "it has");
  // An "inputs" that is missing, doubled or not an array is left alone, and the removal of the
  // server still goes through.
  if (!at || *at == kNpos || edit.expected.items[*at].kind != JsonValue::Kind::kArray) {
    return base::okStatus();
  }
  std::vector<std::string> unused;
  for (const ordered_json& ours : r.inputs) {
    const std::string id = ours.at("id").get<std::string>();
    // Searches the value that is still expected, so our server must be out of it already;
    // otherwise its own reference, such as ${input:token}, would keep the prompt in place.
    if (!edit.expected.mentions("${input:" + id + "}")) unused.push_back(id);
  }
  for (const std::string& id : unused) {
    JsonValue& inputs = edit.expected.items[*at];
    // Removes every prompt with this id and searches afresh after each, because the positions
    // shift: with matches at 0 and 3, the first round takes 0 and the second finds the other at 2.
    for (std::size_t i = inputIndex(inputs, id); i != kNpos; i = inputIndex(inputs, id)) {
      inputs.items.erase(inputs.items.begin() + static_cast<std::ptrdiff_t>(i));
      // The document still holds the array from before the erase, so `i` names the same element
      // there.
      base::Status st =
          edit.commit(withElementRemoved(edit.text, edit.doc.root.elements[*at].value, i));
      if (!st) return st;
      removed = true;
    }
  }
  return base::okStatus();
}

// Whether the earlier version of the file had the top-level member `key`; without one known, it
// did not.
bool hadMember(const std::optional<json>& earlier, const std::string& key) {
  return earlier && earlier->is_object() && earlier->contains(key);
}

// Takes out the member `key` of the top level when it is an empty container.
base::Status dropIfEmpty(JsonEdit& edit, const std::string& key) {
  base::Result<std::size_t> at = memberIndex(edit.doc.root, key, "it has");
  if (!at || *at == kNpos) return base::okStatus();
  const JsoncNode& node = edit.doc.root.elements[*at].value;
  // A scalar has no elements either; without the check on its kind, a value such as null would be
  // taken out as an empty container.
  if (node.kind == JsoncNode::Kind::kScalar || !node.elements.empty()) return base::okStatus();
  const auto index = static_cast<std::ptrdiff_t>(*at);
  edit.expected.keys.erase(edit.expected.keys.begin() + index);
  edit.expected.items.erase(edit.expected.items.begin() + index);
  return edit.commit(withElementRemoved(edit.text, edit.doc.root, *at));
}

// The order matters: the server goes first, then the prompts nothing mentions any more, and last
// the containers this may have left empty.
base::Result<Merged> removeJSON(std::string_view text, const Registration& r,
                                const std::optional<json>& earlier) {
  base::Result<std::optional<JsonEdit>> edit = startEdit(text);
  if (!edit) return edit.error();
  if (!*edit) return Merged{Change::kAbsent, "", false, nullptr};
  JsonEdit& e = **edit;
  const std::string key(settingsKey(r.format));
  base::Result<std::size_t> at = memberIndex(e.doc.root, key, "it has");
  if (!at) return at.error();
  // When adding, servers that are not an object are a failure; here they only mean that our entry
  // is not in them.
  if (*at == kNpos || e.doc.root.elements[*at].value.kind != JsoncNode::Kind::kObject) {
    return Merged{Change::kAbsent, "", false, nullptr};
  }
  const JsoncNode& servers = e.doc.root.elements[*at].value;
  base::Result<std::size_t> ours =
      memberIndex(servers, r.name, fmt::format("its {} has", base::quote(key)));
  if (!ours) return ours.error();
  if (*ours == kNpos) return Merged{Change::kAbsent, "", false, nullptr};
  // The old entry is taken before the commit below, which replaces the document it is read from.
  Merged out{Change::kRemoved, "", false, e.doc.value.items[*at].items[*ours].data()};
  JsonValue& serversValue = e.expected.items[*at];
  serversValue.keys.erase(serversValue.keys.begin() + static_cast<std::ptrdiff_t>(*ours));
  serversValue.items.erase(serversValue.items.begin() + static_cast<std::ptrdiff_t>(*ours));
  if (base::Status st = e.commit(withElementRemoved(e.text, servers, *ours)); !st) {
    return st.error();
  }
  bool inputsRemoved = false;
  if (base::Status st = removeInputs(e, r, inputsRemoved); !st) return st.error();
  // An "inputs" that was already empty is not touched: it goes only when this call took a prompt
  // out of it and the earlier file is not known to have had it.
  if (inputsRemoved && !hadMember(earlier, "inputs")) {
    if (base::Status st = dropIfEmpty(e, "inputs"); !st) return st.error();
  }
  if (!hadMember(earlier, key)) {
    // dropIfEmpty looks the key up again, since dropping "inputs" may have moved it: from index 1
    // to 0 when "inputs" stood first.
    if (base::Status st = dropIfEmpty(e, key); !st) return st.error();
  }
  out.text = e.result();
  return out;
}

// ---- TOML

TomlValue toToml(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::string:
      return TomlValue(base::sanitizeUtf8(v.get<std::string>()));
    case ordered_json::value_t::boolean:
      return TomlValue(v.get<bool>());
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
      return TomlValue(v.get<std::int64_t>());
    case ordered_json::value_t::number_float:
      return TomlValue(v.get<double>());
    case ordered_json::value_t::array: {
      TomlValue::array_type out;
      for (const ordered_json& item : v) out.push_back(toToml(item));
      return TomlValue(out);
    }
    default:
      break;
  }
  TomlValue::table_type out;
  if (v.is_object()) {
    for (const auto& [key, item] : v.items()) out.emplace(key, toToml(item));
  }
  return TomlValue(out);
}

// The data of a TOML value, for comparing: comments, layout and key order do not count.
json toJSON(const TomlValue& v) {
  switch (v.type()) {
    case toml::value_t::boolean:
      return v.as_boolean();
    case toml::value_t::integer:
      return v.as_integer();
    case toml::value_t::floating:
      return v.as_floating();
    case toml::value_t::string:
      // Only the characters count, so a literal 'a' and a basic "a" compare as equal.
      return v.as_string().str;
    case toml::value_t::array: {
      json out = json::array();
      for (const TomlValue& item : v.as_array()) out.push_back(toJSON(item));
      return out;
    }
    case toml::value_t::table: {
      json out = json::object();
      for (const auto& [key, item] : v.as_table()) out[key] = toJSON(item);
      return out;
    }
    default:
      break;
  }
  // Dates and times: their written form.
  std::ostringstream text;
  text << v;
  return text.str();
}

base::Result<TomlValue> parseTOML(std::string_view text, const std::string& source) {
  std::istringstream in{std::string(text)};
  // toml11 reports a syntax error by throwing; it is turned into a failure here, so callers need
  // only test the result.
  try {
    return toml::parse<toml::preserve_comments, tsl::ordered_map, std::vector>(in, source);
  } catch (const std::exception& e) {
    return base::Error(
        fmt::format("it does not parse as TOML: {}", std::string(base::trimSpace(e.what()))));
  }
}

// The table of the servers, created when missing.
base::Result<TomlValue::table_type*> tomlServers(TomlValue& doc, bool create) {
  // Gives three outcomes: a pointer into `doc`, which lasts only as long as that table stays where
  // it is; nullptr when there is no such table and `create` is false; a failure when mcp_servers
  // is something else.
  TomlValue::table_type& root = doc.as_table();
  auto it = root.find("mcp_servers");
  if (it == root.end()) {
    if (!create) return nullptr;
    it = root.emplace("mcp_servers", TomlValue(TomlValue::table_type{})).first;
  }
  if (!it->second.is_table()) return base::Error("its mcp_servers is not a table");
  // The map's iterators give only const access through `second`; value() is the way to a table
  // that can be changed.
  return &it.value().as_table();
}

// The whole document in the library's layout, checked by reading it back.
base::Result<Merged> rewriteTOML(const TomlValue& doc, Change change, const std::string& source) {
  std::string text = toml::format(doc);
  base::Result<TomlValue> back = parseTOML(text, source);
  // The comparison covers data only: comments and layout may come out differently, which is why
  // the result is marked as rewritten.
  if (!back || toJSON(*back) != toJSON(doc)) {
    return base::Error("the TOML library could not write it back with the same content");
  }
  return Merged{change, std::move(text), true, nullptr};
}

base::Result<Merged> addTOML(std::string_view text, const Registration& r, bool force,
                             const std::string& source) {
  base::Result<TomlValue> doc = parseTOML(text, source);
  if (!doc) return doc.error();
  // tomlServers takes the document as a table without asking, so it has to be one from here on.
  if (!doc->is_table()) *doc = TomlValue(TomlValue::table_type{});
  // Does not create the table: `expected` below is built from the document exactly as it was read.
  base::Result<TomlValue::table_type*> servers = tomlServers(*doc, false);
  if (!servers) return servers.error();

  if (*servers != nullptr) {
    if (auto have = (*servers)->find(r.name); have != (*servers)->end()) {
      json haveData = toJSON(have->second);
      if (haveData == json(r.server)) return Merged{Change::kUnchanged, "", false, haveData};
      if (!force) return conflict(r, differences(haveData, json(r.server)));
      TomlValue replacement = toToml(r.server);
      // Comments hang on the value being replaced and would vanish with it, so they are handed
      // over first.
      replacement.comments() = have->second.comments();
      have.value() = std::move(replacement);
      base::Result<Merged> out = rewriteTOML(*doc, Change::kReplaced, source);
      if (out) out->entryBefore = std::move(haveData);
      return out;
    }
  }

  // A new table at the end leaves every byte before it as it was; when that does not read back
  // as the same document plus ours (an inline mcp_servers table, say), the library writes it all.
  std::string appended(text);
  // Leaves one blank line before our table: "a = 1" gets two newlines and "a = 1\n" gets one.
  // Empty text gets none, so a new file starts with the table.
  if (!appended.empty()) appended += appended.back() == '\n' ? "\n" : "\n\n";
  appended += codexTable(r);
  json expected = toJSON(*doc);
  expected["mcp_servers"][r.name] = json(r.server);
  // Both a parse error and any difference in the data lead to the rewrite below; the appended text
  // is then dropped.
  if (base::Result<TomlValue> back = parseTOML(appended, source);
      back && toJSON(*back) == expected) {
    return Merged{Change::kAdded, std::move(appended), false, nullptr};
  }
  base::Result<TomlValue::table_type*> created = tomlServers(*doc, true);
  if (!created) return created.error();
  (*created)->emplace(r.name, toToml(r.server));
  return rewriteTOML(*doc, Change::kAdded, source);
}

base::Result<Merged> removeTOML(std::string_view text, const Registration& r,
                                const std::string& source, const std::optional<json>& earlier) {
  base::Result<TomlValue> doc = parseTOML(text, source);
  if (!doc) return doc.error();
  if (!doc->is_table()) return Merged{Change::kAbsent, "", false, nullptr};
  base::Result<TomlValue::table_type*> servers = tomlServers(*doc, false);
  if (!servers) return servers.error();
  if (*servers == nullptr) return Merged{Change::kAbsent, "", false, nullptr};
  const auto entry = (*servers)->find(r.name);
  if (entry == (*servers)->end()) return Merged{Change::kAbsent, "", false, nullptr};
  // Copied first, because erasing the entry ends the iterator and the value behind it.
  json before = toJSON(entry->second);
  (*servers)->erase(entry);
  const std::string key(settingsKey(r.format));
  // `servers` points into the table erased here and must not be used afterwards.
  if ((*servers)->empty() && !hadMember(earlier, key)) doc->as_table().erase(key);
  base::Result<Merged> out = rewriteTOML(*doc, Change::kRemoved, source);
  if (out) out->entryBefore = std::move(before);
  return out;
}

}  // namespace

std::string_view settingsKey(SettingsFormat format) {
  switch (format) {
    case SettingsFormat::kVSCode:
      return "servers";
    case SettingsFormat::kContextServers:
      return "context_servers";
    case SettingsFormat::kCodexToml:
      return "mcp_servers";
    case SettingsFormat::kMcp:
      return "mcp";
    case SettingsFormat::kGooseYaml:
      return "extensions";
    // Leaves the switch for the return at the end, which also answers for a value outside the
    // enumeration.
    case SettingsFormat::kMcpServers:
      break;
  }
  return "mcpServers";
}

std::string codexTable(const Registration& registration) {
  const TomlValue entry = toToml(registration.server);
  // The key path given to the serializer makes it write the [mcp_servers.NAME] header above the
  // entry, so the text can be appended to a document as it is. max_digits10 writes floating-point
  // numbers with enough digits to read back as the same value.
  return toml::visit(toml::serializer<TomlValue>(80, std::numeric_limits<double>::max_digits10,
                                                 false, false, {"mcp_servers", registration.name}),
                     entry);
}

base::Result<json> documentData(std::string_view text, SettingsFormat format,
                                const std::string& source) {
  if (format == SettingsFormat::kGooseYaml) return base::Error(kYamlNotRead);
  if (format == SettingsFormat::kCodexToml) {
    base::Result<TomlValue> doc = parseTOML(text, source);
    if (!doc) return doc.error();
    return doc->is_table() ? toJSON(*doc) : json::object();
  }
  // The JSON reader gets the text without the mark, as in startEdit; a file of nothing but the
  // mark then counts as blank.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  if (base::trimSpace(text).empty()) return json::object();
  base::Result<JsoncDocument> doc = readSettings(text);
  if (!doc) return doc.error();
  return doc->value.data();
}

base::Result<json> serversIn(std::string_view text, SettingsFormat format,
                             const std::string& source) {
  const std::string key(settingsKey(format));
  base::Result<json> doc = documentData(text, format, source);
  if (!doc) return doc.error();
  // Stays an empty object when the key is missing, so a document without servers is no failure.
  json servers = json::object();
  if (doc->contains(key)) servers = doc->at(key);
  if (!servers.is_object()) return base::Error(fmt::format("its {} is not an object", key));
  return servers;
}

base::Result<Merged> addRegistration(std::string_view text, const Registration& registration,
                                     bool force, const std::string& source) {
  if (registration.format == SettingsFormat::kGooseYaml) {
    // Our own text alone: nothing of anyone else's to keep.
    if (base::trimSpace(text).empty()) {
      return Merged{Change::kAdded, gooseDocument(registration), false, nullptr};
    }
    return base::Error(kYamlNotRead);
  }
  if (registration.format == SettingsFormat::kCodexToml) {
    return addTOML(text, registration, force, source);
  }
  return addJSON(text, registration, force);
}

base::Result<Merged> removeRegistration(std::string_view text, const Registration& registration,
                                        const std::string& source,
                                        std::optional<std::string_view> earlier) {
  if (registration.format == SettingsFormat::kGooseYaml) {
    if (base::trimSpace(text).empty()) return Merged{Change::kAbsent, "", false, nullptr};
    return base::Error(kYamlNotRead);
  }
  std::optional<json> before;
  if (earlier) {
    // An earlier version that does not parse counts as unknown: `before` stays empty, and
    // containers left empty by the removal are then dropped.
    if (base::Result<json> data = documentData(*earlier, registration.format, source)) {
      before = std::move(*data);
    }
  }
  if (registration.format == SettingsFormat::kCodexToml) {
    return removeTOML(text, registration, source, before);
  }
  return removeJSON(text, registration, before);
}

}  // namespace registration

/*
 * Holds `registration::readJsonc` against `nlohmann::json` as the reference. A table pins down
 * texts that are read and the errors of those refused; two more tests use random documents and
 * damaged copies of them, drawn from a seeded generator that writes each document twice, with and
 * without comments and trailing commas. What is read from the commented texts then goes through a
 * recursive check of the node tree, which relies on `plain` being as long as the input, so that
 * one offset serves both.
 */
#include "registration/jsonc_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using registration::JsoncDocument;
using registration::JsoncNode;
using registration::JsonValue;

// Every span of `node` read on its own holds what the library found in its place, and every key
// span names its key.
void expectSpans(const std::string& text, const JsoncDocument& doc, const JsoncNode& node,
                 const JsonValue& value) {
  // Values are cut from `plain`, where comments and trailing commas are blanks. Commas and key
  // quotes are looked up in `text` at the same offsets, since a trailing comma can no longer be
  // seen in `plain`.
  const std::string_view plain(doc.plain);
  const std::string_view span = plain.substr(node.begin, node.end - node.begin);
  // A span must be a whole document by itself: in `[1, {"b": null}]` the second element's is
  // `{"b": null}`, and cut one byte short it would not parse.
  base::Result<JsoncDocument> alone = registration::readJsonc(span);
  ASSERT_TRUE(alone.ok()) << alone.error().message();
  EXPECT_EQ(alone->value, value) << span;
  ASSERT_EQ(node.elements.size(), value.items.size());
  for (std::size_t i = 0; i < node.elements.size(); ++i) {
    const registration::JsoncElement& e = node.elements[i];
    if (value.kind == JsonValue::Kind::kObject) {
      EXPECT_EQ(text[e.begin], '"');
      EXPECT_EQ(e.key, value.keys[i]);
    } else {
      EXPECT_EQ(e.begin, e.value.begin);
    }
    if (e.comma != std::string_view::npos) {
      EXPECT_EQ(text[e.comma], ',');
    }
    expectSpans(text, doc, e.value, value.items[i]);
  }
}

// A row is either read and compared with its strict twin, or refused with a message containing
// `problem`. Columns count from 1: in `[1,,2]` the second comma is the fourth character, hence
// column 4. Texts with a NUL need an explicit length, as a string made from the bare literal would
// end there.
TEST(JsoncScanTest, Table) {
  const struct {
    std::string name;
    std::string text;
    std::string strict;  // the same document as plain JSON; empty when it is refused
    std::string problem = "";
  } cases[] = {
      {"plain", R"({"a": [1, {"b": null}], "c": true})", R"({"a": [1, {"b": null}], "c": true})"},
      {"line comments", "// head\n{\"a\": 1, // one\n\"b\": 2}\n// tail", R"({"a": 1, "b": 2})"},
      {"block comments", "/* x */{/**/\"a\"/* : */:/*\n*/1}", R"({"a": 1})"},
      {"comment marks inside strings", R"({"u": "http://x/*y*/", "q": "\"//"})",
       R"({"u": "http://x/*y*/", "q": "\"//"})"},
      {"trailing commas", "{\"a\": [1, 2,], \"b\": {\"c\": 3,},}",
       R"({"a": [1, 2], "b": {"c": 3}})"},
      {"trailing comma before a comment", "[1, // x\n]", "[1]"},
      {"numbers as written", "[12345678901234567890123, 1e-400, -0, 1.50, 1E3]",
       "[12345678901234567890123, 1e-400, -0, 1.50, 1E3]"},
      {"duplicate keys", R"({"a": 1, "a": 2})", R"({"a": 1, "a": 2})"},
      {"escaped key", R"({"m\u0063p": 1})", R"({"mcp": 1})"},
      {"scalar document", " \"x\" ", "\"x\""},
      {"two commas", "[1,,2]", "", "expected a value at line 1, column 4"},
      {"a comma alone", "{,}", "", "expected a key at line 1, column 2"},
      {"array comma alone", "[,]", "", "expected a value at line 1, column 2"},
      {"unterminated comment", "{\"a\": 1 /* x", "", "a comment without its end at line 1"},
      {"unterminated string", "{\"a\": \"x", "", "unexpected end of the text in a string"},
      {"a lone slash", "{\"a\": 1 / 2}", "", "expected ',' or '}' at line 1, column 9"},
      {"text after the value", "{} {}", "", "unexpected text after the value at line 1, column 4"},
      {"missing colon", "{\"a\" 1}", "", "expected ':' at line 1, column 6"},
      {"second line", "{\n  \"a\": 1\n  \"b\": 2\n}", "",
       "expected ',' or '}' at line 3, column 3"},
      {"bad literal", "[tru]", "", "syntax error while parsing value - invalid literal"},
      {"raw control character", "[\"a\tb\"]", "", "control character U+0009"},
      {"byte order mark", "\xEF\xBB\xBF{}", "", "unexpected text after the value"},
      {"NUL", std::string("[1]\0", 4), "", "unexpected text after the value"},
      {"NUL inside", std::string("[1,\0 2]", 7), "", "expected ',' or ']' at line 1, column 6"},
      // Inside a token, where the library would take it for the end of the text.
      {"NUL in a string", std::string("[\"a\0b\"]", 7), "",
       "control character U+0000 (NUL) at line 1, column 4"},
      {"NUL ending a literal", std::string("[true\0]", 7), "",
       "control character U+0000 (NUL) at line 1, column 6"},
      {"empty", "", "", "unexpected end of the text at line 1, column 1"},
      {"too deep", std::string(600, '[') + std::string(600, ']'), "", "nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<JsoncDocument> doc = registration::readJsonc(c.text);
    if (c.strict.empty()) {
      ASSERT_FALSE(doc.ok());
      EXPECT_NE(doc.error().message().find(c.problem), std::string::npos) << doc.error().message();
      continue;
    }
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    ASSERT_EQ(doc->plain.size(), c.text.size());
    // Called like this, the library takes neither comments nor trailing commas, so `plain` has to
    // be strict JSON. It keeps one value per duplicate key and does not keep how a number was
    // written, so `value` is compared separately below.
    EXPECT_EQ(json::parse(doc->plain), json::parse(c.strict));
    base::Result<JsoncDocument> strict = registration::readJsonc(c.strict);
    ASSERT_TRUE(strict.ok());
    EXPECT_EQ(doc->value, strict->value);
    // Its data is the library's document of the same text.
    EXPECT_EQ(doc->value.data(), json::parse(doc->plain));
    expectSpans(c.text, *doc, doc->root, doc->value);
  }
  // Numbers compare by their text, keys by their order and number.
  EXPECT_NE(registration::readJsonc("[1.5]")->value, registration::readJsonc("[1.50]")->value);
  EXPECT_NE(registration::readJsonc("[0]")->value, registration::readJsonc("[-0]")->value);
  EXPECT_NE(registration::readJsonc(R"({"a":1,"a":1})")->value,
            registration::readJsonc(R"({"a":1})")->value);
  // `nlohmann::json` sorts members by key, so comparing its documents could not show this
  // difference in order.
  EXPECT_NE(registration::readJsonc(R"({"a":1,"b":1})")->value,
            registration::readJsonc(R"({"b":1,"a":1})")->value);
}

// Random documents with random blanks, comments and trailing commas, written beside the same
// document as plain JSON.
class RandomText {
 public:
  // The same seed repeats the same documents, but only with the same standard library: how
  // `uniform_int_distribution` draws is left to the implementation.
  explicit RandomText(unsigned seed) : random_(seed) {}

  // Appends to both strings, so they should come in empty. Gaps and trailing commas go to `text`
  // alone. `trailing_` speaks of the latest document only.
  void document(std::string& text, std::string& strict) {
    trailing_ = false;
    gap(text);
    value(text, strict, 0);
    gap(text);
  }
  bool hadTrailingComma() const { return trailing_; }

 private:
  // Gives 0 to n - 1. With n = 0 the subtraction would wrap round to the largest size_t.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  // The line comments bring their own line break; without it they would swallow the token that
  // follows.
  void gap(std::string& text) {
    static const char* const kGaps[] = {"",     "",         " ",       "\n  ",
                                        "\t",   "\r\n",     "/* c */", "// c\n",
                                        "/**/", "/* // */", "// /*\n", " /* a\n b */ "};
    text += kGaps[pick(std::size(kGaps))];
  }

  void value(std::string& text, std::string& strict, int depth) {
    static const char* const kScalars[] = {"0",
                                           "-0",
                                           "1.50",
                                           "1e-400",
                                           "1E3",
                                           "12345678901234567890123",
                                           "-1.5e+7",
                                           "true",
                                           "null",
                                           R"("a//b")",
                                           R"("/*")",
                                           R"("\"")",
                                           R"("\u00e9\ud83d\ude00")",
                                           R"("\\")",
                                           R"("caf\u00e9")",
                                           "\"\xC3\xA9\"",
                                           R"("")",
                                           "false",
                                           "18446744073709551616"};
    // Kind 0 is an object, 1 an array, 2 and 3 a scalar. Past depth 4 only scalars come, which
    // ends the recursion: containers stand at depths 0 to 4, so brackets nest five deep at most.
    const std::size_t kind = depth > 4 ? 2 : pick(4);
    if (kind >= 2) {
      const std::string s = kScalars[pick(std::size(kScalars))];
      text += s;
      strict += s;
      return;
    }
    const bool object = kind == 0;
    text += object ? '{' : '[';
    strict += object ? '{' : '[';
    const std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) {
        text += ',';
        strict += ',';
      }
      gap(text);
      if (object) {
        // Six possible names, `k` and `k0` to `k4`, so an object can get the same key twice.
        const std::string key = pick(3) == 0 ? "\"k\"" : "\"k" + std::to_string(pick(5)) + "\"";
        text += key;
        strict += key;
        gap(text);
        text += ':';
        strict += ':';
        gap(text);
      }
      value(text, strict, depth + 1);
      gap(text);
    }
    // An empty container gets no comma, since `[,]` is refused. The flag tells the test that the
    // library will not read this text.
    if (n > 0 && pick(4) == 0) {
      text += ',';
      trailing_ = true;
      gap(text);
    }
    text += object ? '}' : ']';
    strict += object ? '}' : ']';
  }

  std::mt19937 random_;
  bool trailing_ = false;
};

// What the library reads, comments allowed; discarded when it refuses the text.
json libraryRead(const std::string& text) { return json::parse(text, nullptr, false, true); }

TEST(JsoncScanTest, RandomDocumentsReadAsTheLibraryReadsThem) {
  RandomText random(20261216);
  for (int round = 0; round < 800; ++round) {
    std::string text;
    std::string strict;
    random.document(text, strict);
    SCOPED_TRACE(text);
    base::Result<JsoncDocument> doc = registration::readJsonc(text);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    base::Result<JsoncDocument> plain = registration::readJsonc(strict);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(doc->value, plain->value);
    EXPECT_EQ(json::parse(doc->plain), json::parse(strict));
    // The library can skip comments but refuses trailing commas, so it can read `text` directly
    // only when there are none.
    if (!random.hadTrailingComma()) {
      EXPECT_EQ(libraryRead(text), json::parse(strict));
    }
    expectSpans(text, *doc, doc->root, doc->value);
  }
}

// Broken texts: whatever the library reads (comments allowed), the scan reads the same; what only
// the scan reads differs from a text the library reads by trailing commas alone.
TEST(JsoncScanTest, MutatedDocumentsAgreeWithTheLibrary) {
  RandomText random(7);
  // Kept apart from `random`, so that the choice of damage does not shift the documents drawn
  // there.
  std::mt19937 mutate(11);
  const std::string inserts = ",{}[]:\"/*\n\\ 1";
  int refusedByBoth = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    std::string strict;
    random.document(text, strict);
    if (text.empty()) continue;
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(mutate);
    // Deletes a character, doubles it, or puts one from `inserts` before it. From here on `strict`
    // no longer describes `text`; the library's reading takes its place.
    switch (mutate() % 3) {
      case 0:
        text.erase(at, 1);
        break;
      case 1:
        text.insert(at, 1, text[at]);
        break;
      default:
        text.insert(at, 1, inserts[mutate() % inserts.size()]);
        break;
    }
    SCOPED_TRACE(text);
    const json library = libraryRead(text);
    base::Result<JsoncDocument> doc = registration::readJsonc(text);
    // The scan may accept more than the library but not less: what it refuses must be refused
    // there too.
    if (!doc.ok()) {
      EXPECT_TRUE(library.is_discarded()) << doc.error().message();
      ++refusedByBoth;
      continue;
    }
    // A comma that is a blank in `plain` was a trailing one or stood in a comment. Blanking it
    // turns `[1,]` into `[1 ]`, which the library reads; commas between elements and inside
    // strings stay.
    std::string withoutTrailingCommas = text;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == ',' && doc->plain[i] == ' ') withoutTrailingCommas[i] = ' ';
    }
    EXPECT_EQ(libraryRead(withoutTrailingCommas), json::parse(doc->plain));
    expectSpans(text, *doc, doc->root, doc->value);
  }
  // If no damaged text were refused, the branch for refusals above would have checked nothing.
  EXPECT_GT(refusedByBoth, 0);
}

}  // namespace

/*
 * Checks that adding, replacing and removing a server entry in a client's settings text changes
 * that entry, and the prompts it needs, and no other byte. The main test runs pairs of texts, one
 * without the entry and one with it, through `addRegistration` and `removeRegistration` in both
 * directions, and makes an outdated entry by swapping the command path. The other tests cover
 * prompts with other content, blank files and texts that are refused. All work on strings in
 * memory and build their entry with one helper, by settings format.
 */
#include "registration/settings_merge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "registration/client_config.h"

namespace {

using ordered_json = nlohmann::ordered_json;
using registration::Change;
using registration::SettingsFormat;

// A short entry, so that the expected files stay readable; VS Code's refers to a prompt.
registration::Registration smallRegistration(SettingsFormat format) {
  registration::Registration r;
  r.format = format;
  r.name = "ostrel-pellux";
  r.server = {{"command", "/bin/p"}};
  if (format == SettingsFormat::kVSCode) {
    // The members stand in the order in which the expected files list them, which matters as texts
    // are compared byte for byte. The `p-secret` in the reference has to match the id of the
    // prompt below.
    r.server = {{"type", "stdio"}, {"command", "/bin/p"}, {"env", {{"S", "${input:p-secret}"}}}};
    // `array()` makes the outer braces a list of one prompt, instead of leaving the library to
    // guess between array and object.
    r.inputs =
        ordered_json::array({{{"type", "promptString"}, {"id", "p-secret"}, {"password", true}}});
  }
  return r;
}

// Each "\n" becomes "\r\n", so the text passed in must not have CRLF already: "\r\n" would come
// out as "\r\r\n".
std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again and again. `from` must not be empty: an empty string is found at every position, and the
  // loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Has to stay above `kRows`, which copies it: objects at namespace scope in one file are
// initialised in the order of their definitions, and further down it would still be unset when the
// rows are built.
const std::string kBom = "\xEF\xBB\xBF";

// Each file with our entry and without it, byte for byte: adding it to the one gives the other
// (where ours is last), replacing a stale copy of it gives the same, and removing it gives the
// first back, knowing the file before our entry; not knowing it, a servers object or inputs left
// empty go (`removed`).
struct Row {
  std::string name;
  SettingsFormat format;
  std::string without;
  std::string with;
  // Without a value, removal gives `without` even when the earlier file is not known. A row needs
  // its own text here when `without` has an empty servers object or empty inputs, since those go.
  std::optional<std::string> removed = std::nullopt;
  bool addsLast = true;  // false: ours is not where an added entry goes
};

// The rows show how an entry takes on the layout around it. In a servers object written on one
// line it stays on that line, otherwise it gets the file's own indent; a bare `{}` gives no hint
// and gets two blanks a level. The comma for the server before goes right behind its value, ahead
// of a comment such as `// theirs`, and where that server had a trailing comma, ours ends with one
// too. A prompt that another server refers to outlives the removal of ours. In new rows "/bin/p"
// may occur in our entry only, as the test swaps that text everywhere.
const Row kRows[] = {
    {"numbers, nested among others", SettingsFormat::kMcpServers,
     R"({
  "big": 12345678901234567890123,
  "tiny": 1e-400,
  "zero": -0,
  "price": 1.50,
  "kilo": 1e3,
  "mcpServers": {
    "other": {"command": "/bin/cat", "timeout": 18446744073709551616}
  }
}
)",
     R"({
  "big": 12345678901234567890123,
  "tiny": 1e-400,
  "zero": -0,
  "price": 1.50,
  "kilo": 1e3,
  "mcpServers": {
    "other": {"command": "/bin/cat", "timeout": 18446744073709551616},
    "ostrel-pellux": {
      "command": "/bin/p"
    }
  }
}
)"},
    {"escapes, on one line", SettingsFormat::kMcpServers,
     R"({"name": "caf\u00e9 \ud83d\ude00 \/ \"q\" \\", "raw": "é", "mcpServers": {}})"
     "\n",
     R"({"name": "caf\u00e9 \ud83d\ude00 \/ \"q\" \\", "raw": "é", "mcpServers": {"ostrel-pellux": {"command": "/bin/p"}}})"
     "\n",
     R"({"name": "caf\u00e9 \ud83d\ude00 \/ \"q\" \\", "raw": "é"})"
     "\n"},
    {"byte order mark and CRLF", SettingsFormat::kMcpServers,
     kBom + crlf("{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"/bin/cat\"\n"
                 "    }\n  }\n}\n"),
     kBom +
         crlf("{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"/bin/cat\"\n"
              "    },\n    \"ostrel-pellux\": {\n      \"command\": \"/bin/p\"\n    }\n  }\n}\n")},
    // The first line break is the one an entry is written with; the others stay as they are.
    {"mixed line breaks", SettingsFormat::kMcpServers,
     "{\r\n  \"mcpServers\": {\n    \"other\": {\"command\": \"/bin/cat\"}\n  }\n}\r\n",
     "{\r\n  \"mcpServers\": {\n    \"other\": {\"command\": \"/bin/cat\"},\r\n"
     "    \"ostrel-pellux\": {\r\n      \"command\": \"/bin/p\"\r\n    }\n  }\n}\r\n"},
    {"tabs", SettingsFormat::kMcpServers,
     "{\n\t\"mcpServers\": {\n\t\t\"other\": {\n\t\t\t\"command\": \"/bin/cat\"\n\t\t}\n\t}\n}",
     "{\n\t\"mcpServers\": {\n\t\t\"other\": {\n\t\t\t\"command\": \"/bin/cat\"\n\t\t},\n"
     "\t\t\"ostrel-pellux\": {\n\t\t\t\"command\": \"/bin/p\"\n\t\t}\n\t}\n}"},
    {"four blanks, duplicate keys elsewhere", SettingsFormat::kMcpServers,
     R"({
    "theme": "light",
    "theme": "dark",
    "mcpServers": {
        "other": {"env": {"A": "1", "A": "2"}}
    }
})",
     R"({
    "theme": "light",
    "theme": "dark",
    "mcpServers": {
        "other": {"env": {"A": "1", "A": "2"}},
        "ostrel-pellux": {
            "command": "/bin/p"
        }
    }
})"},
    {"ours first", SettingsFormat::kMcpServers,
     R"({
  "mcpServers": {
    "other": {"command": "/bin/cat"}
  }
}
)",
     R"({
  "mcpServers": {
    "ostrel-pellux": {
      "command": "/bin/p"
    },
    "other": {"command": "/bin/cat"}
  }
}
)",
     std::nullopt, false},
    {"ours between others", SettingsFormat::kMcpServers,
     R"({
  "mcpServers": {
    "a": {"command": "/bin/a"},
    "b": {"command": "/bin/b"}
  }
}
)",
     R"({
  "mcpServers": {
    "a": {"command": "/bin/a"},
    "ostrel-pellux": {
      "command": "/bin/p"
    },
    "b": {"command": "/bin/b"}
  }
}
)",
     std::nullopt, false},
    {"ours between others on one line", SettingsFormat::kMcpServers,
     R"({"mcpServers": {"a": {"command": "/bin/a"}, "b": {"command": "/bin/b"}}})",
     R"({"mcpServers": {"a": {"command": "/bin/a"}, "ostrel-pellux": {"command": "/bin/p"}, "b": {"command": "/bin/b"}}})",
     std::nullopt, false},
    {"ours last on one line", SettingsFormat::kMcpServers,
     R"({"mcpServers": {"a": {"command": "/bin/a"}}})",
     R"({"mcpServers": {"a": {"command": "/bin/a"}, "ostrel-pellux": {"command": "/bin/p"}}})"},
    {"ours alone", SettingsFormat::kMcpServers, "{\n  \"mcpServers\": {}\n}\n",
     R"({
  "mcpServers": {
    "ostrel-pellux": {
      "command": "/bin/p"
    }
  }
}
)",
     "{}\n"},
    {"no servers yet", SettingsFormat::kMcpServers, "{\n  \"theme\": \"dark\"\n}\n",
     R"({
  "theme": "dark",
  "mcpServers": {
    "ostrel-pellux": {
      "command": "/bin/p"
    }
  }
}
)"},
    {"an empty object", SettingsFormat::kMcpServers, "{}",
     "{\n  \"mcpServers\": {\n    \"ostrel-pellux\": {\n      \"command\": \"/bin/p\"\n    }\n  "
     "}\n}"},
    {"a comment after the last server", SettingsFormat::kMcpServers,
     R"({
  // my servers
  "mcpServers": {
    "other": {"command": "/bin/cat"} // theirs
  }
}
)",
     R"({
  // my servers
  "mcpServers": {
    "other": {"command": "/bin/cat"}, // theirs
    "ostrel-pellux": {
      "command": "/bin/p"
    }
  }
}
)"},
    // As VS Code writes mcp.json: tabs, and the prompts after the servers.
    {"VS Code's mcp.json", SettingsFormat::kVSCode,
     "{\n\t\"servers\": {\n\t\t\"other\": {\n\t\t\t\"type\": \"stdio\",\n\t\t\t\"command\": "
     "\"/bin/cat\"\n\t\t}\n\t},\n\t\"inputs\": []\n}",
     "{\n\t\"servers\": {\n\t\t\"other\": {\n\t\t\t\"type\": \"stdio\",\n\t\t\t\"command\": "
     "\"/bin/cat\"\n\t\t},\n\t\t\"ostrel-pellux\": {\n\t\t\t\"type\": \"stdio\",\n\t\t\t"
     "\"command\": \"/bin/p\",\n\t\t\t\"env\": {\n\t\t\t\t\"S\": \"${input:p-secret}\"\n\t\t\t}\n"
     "\t\t}\n\t},\n\t\"inputs\": [\n\t\t{\n\t\t\t\"type\": \"promptString\",\n\t\t\t\"id\": "
     "\"p-secret\",\n\t\t\t\"password\": true\n\t\t}\n\t]\n}",
     "{\n\t\"servers\": {\n\t\t\"other\": {\n\t\t\t\"type\": \"stdio\",\n\t\t\t\"command\": "
     "\"/bin/cat\"\n\t\t}\n\t}\n}"},
    {"VS Code's mcp.json with comments and trailing commas", SettingsFormat::kVSCode,
     R"({
	// Servers for this workspace
	"servers": {
		"other": {
			"type": "stdio",
			"command": "/bin/cat", // no arguments
		},
	},
	"inputs": [
		/* asked once */
		{"type": "promptString", "id": "other-token", "password": true},
	],
}
)",
     R"({
	// Servers for this workspace
	"servers": {
		"other": {
			"type": "stdio",
			"command": "/bin/cat", // no arguments
		},
		"ostrel-pellux": {
			"type": "stdio",
			"command": "/bin/p",
			"env": {
				"S": "${input:p-secret}"
			}
		},
	},
	"inputs": [
		/* asked once */
		{"type": "promptString", "id": "other-token", "password": true},
		{
			"type": "promptString",
			"id": "p-secret",
			"password": true
		},
	],
}
)"},
    {"VS Code without inputs", SettingsFormat::kVSCode, "{\"servers\": {}}\n",
     R"({"servers": {"ostrel-pellux": {"type": "stdio", "command": "/bin/p", "env": {"S": "${input:p-secret}"}}}, "inputs": [{"type": "promptString", "id": "p-secret", "password": true}]})"
     "\n",
     "{}\n"},
    {"VS Code, our prompt used by another server too", SettingsFormat::kVSCode,
     R"({
  "inputs": [{"type": "promptString", "id": "p-secret", "password": true}],
  "servers": {
    "other": {"command": "/bin/cat", "env": {"T": "${input:p-secret}"}}
  }
})",
     R"({
  "inputs": [{"type": "promptString", "id": "p-secret", "password": true}],
  "servers": {
    "other": {"command": "/bin/cat", "env": {"T": "${input:p-secret}"}},
    "ostrel-pellux": {
      "type": "stdio",
      "command": "/bin/p",
      "env": {
        "S": "${input:p-secret}"
      }
    }
  }
})"},
    // As Zed writes settings.json: comments, trailing commas.
    {"Zed's settings.json", SettingsFormat::kContextServers,
     R"(// Zed settings
//
// For information on how to configure Zed, see the Zed
// documentation: https://zed.dev/docs/configuring-zed
{
  "ui_font_size": 16,
  "buffer_font_size": 15,
  "theme": {
    "mode": "system",
    "light": "One Light",
    "dark": "One Dark",
  },
  "context_servers": {
    "other": {
      "source": "custom",
      "command": "/bin/cat",
      "args": [],
    },
  },
}
)",
     R"(// Zed settings
//
// For information on how to configure Zed, see the Zed
// documentation: https://zed.dev/docs/configuring-zed
{
  "ui_font_size": 16,
  "buffer_font_size": 15,
  "theme": {
    "mode": "system",
    "light": "One Light",
    "dark": "One Dark",
  },
  "context_servers": {
    "other": {
      "source": "custom",
      "command": "/bin/cat",
      "args": [],
    },
    "ostrel-pellux": {
      "command": "/bin/p"
    },
  },
}
)"},
    {"Zed's settings.json without servers", SettingsFormat::kContextServers,
     "// Zed settings\n{\n  \"theme\": \"One Dark\",\n  \"vim_mode\": true, // for now\n}\n",
     "// Zed settings\n{\n  \"theme\": \"One Dark\",\n  \"vim_mode\": true, // for now\n"
     "  \"context_servers\": {\n    \"ostrel-pellux\": {\n      \"command\": \"/bin/p\"\n    }\n"
     "  },\n}\n"},
};

// Takes each row through adding to the file without our entry, adding to the one that has it,
// replacing an outdated entry without and with force, and removing it with and without knowledge
// of the earlier file. The ASSERTs come before each use of a result, as a failed one holds no
// merged text.
TEST(SettingsMergeTest, EveryByteOutsideOurEntryStays) {
  for (const Row& c : kRows) {
    SCOPED_TRACE(c.name);
    const registration::Registration r = smallRegistration(c.format);
    // An added entry goes behind the last server, so a row with ours first or in the middle cannot
    // come from adding. It still takes part in the replacing and removing below.
    if (c.addsLast) {
      base::Result<registration::Merged> added =
          registration::addRegistration(c.without, r, false, "f");
      ASSERT_TRUE(added.ok()) << added.error().message();
      EXPECT_EQ(added->change, Change::kAdded);
      EXPECT_EQ(added->text, c.with);
      EXPECT_FALSE(added->rewritten);
    }
    base::Result<registration::Merged> same = registration::addRegistration(c.with, r, false, "f");
    ASSERT_TRUE(same.ok()) << same.error().message();
    EXPECT_EQ(same->change, Change::kUnchanged);
    // With nothing to change the text is left empty. That means there is nothing to write, not
    // that the file should become empty, so `change` has to be looked at first.
    EXPECT_EQ(same->text, "");

    // Swaps the command for one of the same length, so `/bin/p` becomes `/old/p` while `/bin/cat`
    // and the other servers' commands stay. Only our entry is then outdated.
    const std::string stale = replaced(c.with, "/bin/p", "/old/p");
    base::Result<registration::Merged> refused =
        registration::addRegistration(stale, r, false, "f");
    ASSERT_FALSE(refused.ok());
    // Only the member that differs is named. In the VS Code rows the type, the env and the prompt
    // still match and so are not listed.
    EXPECT_EQ(refused.error().message(),
              "it already has a server \"ostrel-pellux\" with other content (differs in: "
              "command): run again with --force to replace it");
    // The third argument is the `--force` of the message above. The result must equal `with` also
    // where ours stands first or between others, so replacing keeps the entry's place.
    base::Result<registration::Merged> forced = registration::addRegistration(stale, r, true, "f");
    ASSERT_TRUE(forced.ok()) << forced.error().message();
    EXPECT_EQ(forced->change, Change::kReplaced);
    EXPECT_EQ(forced->text, c.with);

    // The last argument is the file as it was before our entry. It lets removal bring back an
    // empty `"mcpServers": {}` that was there already, as in the row "ours alone".
    base::Result<registration::Merged> removed =
        registration::removeRegistration(c.with, r, "f", c.without);
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    EXPECT_EQ(removed->change, Change::kRemoved);
    EXPECT_EQ(removed->text, c.without);
    // Compared as `nlohmann::json`, which sorts members, so this checks the content of the entry
    // taken out and not the order of its members.
    EXPECT_EQ(removed->entryBefore, nlohmann::json(r.server));
    // The same removal without the earlier file. An empty servers object might then be ours, so it
    // goes: "ours alone" ends as `{}` and a line break.
    removed = registration::removeRegistration(c.with, r, "f");
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    EXPECT_EQ(removed->text, c.removed.value_or(c.without));
  }
}

// A prompt of ours with other content is replaced in place, with --force only.
TEST(SettingsMergeTest, VSCodePromptsAreReplacedInPlace) {
  const registration::Registration r = smallRegistration(SettingsFormat::kVSCode);
  const std::string stale =
      "{\n  \"inputs\": [\n    {\"type\": \"promptString\", \"id\": \"p-secret\"},\n"
      "    {\"id\": \"x\"}\n  ]\n}\n";
  // The file has no servers at all. A prompt with our id that lacks `password` is enough to be
  // refused, and the message names it by that id.
  base::Result<registration::Merged> refused = registration::addRegistration(stale, r, false, "f");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "it already has a server \"ostrel-pellux\" with other content (differs in: "
            "input p-secret): run again with --force to replace it");
  base::Result<registration::Merged> forced = registration::addRegistration(stale, r, true, "f");
  ASSERT_TRUE(forced.ok()) << forced.error().message();
  // The new prompt is on one line like the one it replaces, and its neighbour `{"id": "x"}` is
  // untouched. The servers object, missing so far, is added behind the inputs.
  EXPECT_EQ(forced->text,
            "{\n  \"inputs\": [\n    {\"type\": \"promptString\", \"id\": \"p-secret\", "
            "\"password\": true},\n    {\"id\": \"x\"}\n  ],\n  \"servers\": {\n"
            "    \"ostrel-pellux\": {\n      \"type\": \"stdio\",\n      \"command\": \"/bin/p\",\n"
            "      \"env\": {\n        \"S\": \"${input:p-secret}\"\n      }\n    }\n  }\n}\n");
}

// Empty and blank files get a whole new document, in the file's byte order mark.
TEST(SettingsMergeTest, NewDocuments) {
  const registration::Registration r = smallRegistration(SettingsFormat::kMcpServers);
  const std::string fresh =
      "{\n  \"mcpServers\": {\n    \"ostrel-pellux\": {\n      \"command\": "
      "\"/bin/p\"\n    }\n  }\n}\n";
  for (const std::string& text : {std::string(), std::string(" \n"), kBom}) {
    SCOPED_TRACE(text);
    base::Result<registration::Merged> added = registration::addRegistration(text, r, false, "f");
    ASSERT_TRUE(added.ok()) << added.error().message();
    EXPECT_EQ(added->change, Change::kAdded);
    // Of the old text only a byte order mark survives. The blank and line break of the second text
    // are dropped, not put before the new document.
    EXPECT_EQ(added->text, (text == kBom ? kBom : "") + fresh);
    base::Result<registration::Merged> removed = registration::removeRegistration(text, r, "f");
    ASSERT_TRUE(removed.ok());
    // Removing from a blank file succeeds and reports that there was nothing of ours, although a
    // blank text is no valid JSON document.
    EXPECT_EQ(removed->change, Change::kAbsent);
  }
}

// The table holds texts that parse but leave open where the entry belongs, such as a key given
// twice, and texts that do not parse. The latter carry the parser's message behind a fixed
// opening.
TEST(SettingsMergeTest, Refusals) {
  const struct {
    std::string name;
    SettingsFormat format;
    std::string text;
    std::string why;  // for adding and removing alike, unless `addOnly`
    // In the rows that set this our server is nowhere in the file. Adding fails because it would
    // have to put something into the part in question, while removing is no error.
    bool addOnly = false;
  } cases[] = {
      {"servers twice", SettingsFormat::kMcpServers,
       R"({"mcpServers": {}, "mcpServers": {"ostrel-pellux": {}}})",
       "it has \"mcpServers\" more than once"},
      {"ours twice", SettingsFormat::kContextServers,
       R"({"context_servers": {"ostrel-pellux": {}, "ostrel-pellux": {}}})",
       "its \"context_servers\" has \"ostrel-pellux\" more than once"},
      {"inputs twice", SettingsFormat::kVSCode, R"({"inputs": [], "inputs": [], "servers": {}})",
       "it has \"inputs\" more than once", true},
      {"inputs not an array", SettingsFormat::kVSCode, R"({"inputs": {}})",
       "its \"inputs\" is not an array", true},
      {"servers not an object", SettingsFormat::kMcpServers, R"({"mcpServers": []})",
       "its \"mcpServers\" is not an object", true},
      {"top level", SettingsFormat::kMcpServers, "[]", "its top level is not a JSON object"},
      {"two commas", SettingsFormat::kMcpServers, "{\"mcpServers\": {},,}",
       "it does not parse as JSON: expected a key at line 1, column 19"},
      {"unterminated comment", SettingsFormat::kMcpServers, "{} /* x",
       "it does not parse as JSON: a comment without its end at line 1, column 4"},
      {"bad number", SettingsFormat::kMcpServers, "{\"a\": 01}",
       "it does not parse as JSON: [json.exception.parse_error.101] parse error at line 1, "
       "column 8: syntax error while parsing object - unexpected number literal; expected '}'"},
      {"NUL after the document", SettingsFormat::kMcpServers, std::string("{}\n\0{}", 6),
       "it does not parse as JSON: unexpected text after the value at line 2, column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const registration::Registration r = smallRegistration(c.format);
    // Force is on, so a refusal cannot come from an entry with other content, such as the empty
    // ones in the first two rows. It also shows that force does not get past a file of the wrong
    // shape.
    base::Result<registration::Merged> added = registration::addRegistration(c.text, r, true, "f");
    ASSERT_FALSE(added.ok());
    // Whole messages are compared, positions included: in the row "two commas" the second comma is
    // the 19th character. The row "bad number" holds the JSON library's own wording, so it can
    // need a new text when that library changes.
    EXPECT_EQ(added.error().message(), c.why);
    base::Result<registration::Merged> removed = registration::removeRegistration(c.text, r, "f");
    if (c.addOnly) {
      EXPECT_TRUE(removed.ok()) << removed.error().message();
    } else {
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error().message(), c.why);
    }
  }
}

}  // namespace

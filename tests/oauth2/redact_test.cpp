#include "oauth2/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace oauth2 {
namespace {

TEST(RedactSecretEchoesTest, HidesEchoesInAnyMixOfEncodingsAndNothingElse) {
  const struct {
    const char* name;
    std::string secret;
    std::string text;
    std::string want;
  } cases[] = {
      {"each character its own way", "a\"b c\xc3\xa9", "<a\\u0022b%20c\\u00E9>", "<#>"},
      {"mixed percent and JSON", "a/b%c", "a\\/b%25c a%2Fb\\u0025c", "# #"},
      {"surrogate pair", "k\xf0\x9f\x98\x80y", R"(k\ud83d\ude00y k\uD83D\uDE00y)", "# #"},
      {"hex escape and entities", "<a&b>", "\\x3ca&amp;b&#x3E; &lt;a&#38;b&gt;", "# #"},
      {"two echoes side by side", "ab", "abab%61b", "###"},
      {"a partial echo stays", "secret", "secre secre%74", "secre #"},
      {"a lone surrogate is no letter", "k\xf0\x9f\x98\x80", R"(k\ud83d)", R"(k\ud83d)"},
      {"empty secret", "", "anything", "anything"},
      // Backslashes read both as themselves and as escapes: each reading is tried once only.
      {"backslash runs", std::string(40, '\\') + "x", std::string(400, '\\') + "y",
       std::string(400, '\\') + "y"},
      {"backslash runs, found", "\\\\x", "\\\\\\\\\\\\x", "\\\\#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactSecretEchoes(c.text, c.secret, "#"), c.want);
  }
}

}  // namespace
}  // namespace oauth2

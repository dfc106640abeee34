// The registration snippets printed by `config CLIENT`: what each MCP client needs to start this
// server, in that client's own format.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace server {

// The client names accepted on the command line, in the order they are listed.
const std::vector<std::string>& clientNames();

struct SnippetOptions {
  std::string command;  // absolute path of the server binary
  std::string serverName = "ostrel-pellux";
  bool withEnv = false;               // client ID and project ID from the environment
  bool withSecret = false;            // the secret from the environment too
  std::vector<std::string> extraEnv;  // "NAME=VALUE" words of --env, in order
};

// One line per client: its name and where its snippet goes.
std::string clientList();

// The snippet for `client`, or a failure ("unknown client ...", a bad --env word, a variable
// that --with-env needs but the environment lacks). JSON snippets end in a line break.
base::Result<std::string> clientSnippet(std::string_view client, const SnippetOptions& options,
                                        const base::EnvLookup& env);

// `word` as one POSIX shell word: bare when it is made of safe characters, else single-quoted.
std::string shellQuote(std::string_view word);

// A TOML basic string.
std::string tomlString(std::string_view text);

}  // namespace server

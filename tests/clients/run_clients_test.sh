#!/usr/bin/env bash
# Registers the built server with three real clients, each with a scratch HOME that already holds
# another server: Claude Code with the `claude mcp add-json` line that `config claude-code` prints,
# Gemini CLI and Codex CLI with `config gemini --write` and `config codex --write`. Then
# `claude mcp list` and `gemini mcp list` must report it connected (both start it and complete the
# MCP initialize), `gemini mcp list` and `codex mcp list` must show the other server too, and
# `codex mcp get --json` must show the variables it forwards.
#   run_clients_test.sh <server binary> <sandbox binary> <e2e-client/sandbox.sh>
# Exit status 77 (registered as the skip code) when Node.js, npm or the packages are missing.
# The packages are installed once into a cache directory outside the build tree (about 30 s), so
# that later runs and fresh build trees reuse them:
#   ${PELLUX_NPM_CLIENTS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-pellux-mcp-server/mcp-clients}
set -euo pipefail
server=$1 sandbox=$2 sandbox_sh=$3

# The versions these checks were written against; a change here reinstalls.
packages=(@anthropic-ai/claude-code@2.1.347 @google/gemini-cli@0.61.0 @openai/codex@0.177.3)

# shellcheck source=../support/npm_cache.sh
source "$(dirname "$0")/../support/npm_cache.sh"

command -v node >/dev/null 2>&1 || skip "Node.js is not installed (PELLUX_WITH_NODE=1 bash scripts/deps.sh installs it)"

clients=${PELLUX_NPM_CLIENTS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-pellux-mcp-server/mcp-clients}
npm_install_once "$clients" 600 "${packages[@]}"
bin=$clients/node_modules/.bin
[ -x "$bin/claude" ] && [ -x "$bin/gemini" ] && [ -x "$bin/codex" ] ||
  skip "the client commands are missing from $clients"

scratch=$(mktemp -d)
# shellcheck source=../../e2e-client/sandbox.sh
source "$sandbox_sh"
cleanup() {
  sandbox_stop
  rm -rf "$scratch"
}
trap cleanup EXIT
sandbox_start "$sandbox" "$scratch"
mkdir -p "$scratch/home" "$scratch/work"
cd "$scratch/work"
work=$(pwd -P)

# What the client itself runs in: a scratch HOME, no terminal, the credentials in its environment
# (the snippets refer to them with the client's own ${VAR} placeholders), nothing else of ours.
client_env=(env -i "PATH=$bin:$PATH" "HOME=$scratch/home" "CI=true" "TERM=dumb"
  "ZEL_CLIENT_ID=sandbox-client" "ZEL_CLIENT_SECRET=sandbox-secret" "ZEL_PROJECT_ID=sandbox-project")
# The sandbox's endpoints travel in the snippet, as optional settings.
settings=(--env "ZEL_AUTH_URL=$SANDBOX_AUTH_URL" --env ZEL_AUTH_TLS=insecure
  --env "ZEL_API_ADDRESS=$SANDBOX_API_ADDRESS" --env ZEL_API_TLS=disabled)
status=0

# Claude Code: run the printed command line as a user would paste it.
line=$("$server" config claude-code "${settings[@]}")
echo "$line"
"${client_env[@]}" timeout 120 bash -c "$line" </dev/null
# A folder is trusted once the user has accepted its dialog; servers are not started before.
"${client_env[@]}" node -e '
  const fs = require("fs"), f = process.env.HOME + "/.claude.json";
  const c = JSON.parse(fs.readFileSync(f, "utf8"));
  c.projects = c.projects || {};
  c.projects[process.argv[1]] = Object.assign(c.projects[process.argv[1]] || {}, {hasTrustDialogAccepted: true});
  fs.writeFileSync(f, JSON.stringify(c));' "$work"
claude_out=$("${client_env[@]}" timeout 120 claude mcp list </dev/null 2>&1) || true
echo "$claude_out"
if grep -qE "^ostrel-pellux: $server stdio - ✔ Connected" <<<"$claude_out"; then
  echo "ok: claude mcp list reports ostrel-pellux connected"
else
  echo "FAILED: claude mcp list does not report ostrel-pellux connected"
  status=1
fi

# Gemini CLI: merged into a settings file that already has another server, a setting and a
# comment (Gemini reads comments), edited in place.
mkdir -p "$scratch/home/.gemini"
printf '{\n  // mine\n  "theme": "Default",\n  "mcpServers": {"other": {"command": "/bin/true"}}\n}\n' \
  >"$scratch/home/.gemini/settings.json"
HOME=$scratch/home "$server" config gemini --write "${settings[@]}"
cat "$scratch/home/.gemini/settings.json"
printf '{"%s":"TRUST_FOLDER"}\n' "$work" >"$scratch/home/.gemini/trustedFolders.json"
gemini_out=$("${client_env[@]}" timeout 120 gemini mcp list </dev/null 2>&1) || true
echo "$gemini_out"
if grep -qE "✓ ostrel-pellux: $server stdio \(stdio\) - Connected" <<<"$gemini_out" &&
  grep -qE " other: /bin/true " <<<"$gemini_out" && grep -q '^  // mine$' "$scratch/home/.gemini/settings.json"; then
  echo "ok: gemini mcp list shows the other server and ostrel-pellux connected"
else
  echo "FAILED: gemini mcp list does not show the other server and ostrel-pellux connected"
  status=1
fi

# Codex CLI: merged into a config.toml with another server and comments, the three variables
# forwarded from Codex's own environment. Codex does not start servers to list them.
mkdir -p "$scratch/home/.codex"
printf '# mine\nmodel = "o3"\n\n[mcp_servers.other]\ncommand = "/bin/true"  # stays\n' \
  >"$scratch/home/.codex/config.toml"
HOME=$scratch/home "$server" config codex --write "${settings[@]}"
cat "$scratch/home/.codex/config.toml"
codex_list=$("${client_env[@]}" timeout 120 codex mcp list </dev/null 2>&1) || true
echo "$codex_list"
codex_get=$("${client_env[@]}" timeout 120 codex mcp get ostrel-pellux --json </dev/null 2>/dev/null) ||
  true
echo "$codex_get"
verdict=$(node -e '
  const got = JSON.parse(process.argv[1]), t = got.transport || {}, want = process.argv[2];
  const bad = [];
  if (t.command !== want || JSON.stringify(t.args) !== "[\"stdio\"]") bad.push("command " + t.command);
  if (JSON.stringify(t.env_vars) !== JSON.stringify(["ZEL_CLIENT_ID", "ZEL_CLIENT_SECRET", "ZEL_PROJECT_ID"]))
    bad.push("env_vars " + JSON.stringify(t.env_vars));
  if (!t.env || t.env.ZEL_API_TLS !== "disabled") bad.push("env " + JSON.stringify(t.env));
  console.log(bad.join("; "));' "$codex_get" "$server" 2>&1) || verdict="unreadable: $verdict"
if grep -qE "^ostrel-pellux +$server +stdio" <<<"$codex_list" && grep -qE "^other +/bin/true" <<<"$codex_list" &&
  [ -z "$verdict" ] && grep -q '^# mine$' "$scratch/home/.codex/config.toml" &&
  grep -q '# stays' "$scratch/home/.codex/config.toml"; then
  echo "ok: codex mcp list shows both servers, ostrel-pellux with its variables forwarded"
else
  echo "FAILED: codex does not show both servers as registered ($verdict)"
  status=1
fi

if [ "$status" -ne 0 ]; then
  echo "requests the sandbox saw:"
  cat "$scratch/sandbox.log"
fi
exit "$status"

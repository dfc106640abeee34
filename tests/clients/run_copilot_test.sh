#!/usr/bin/env bash
# Registers the built server with GitHub Copilot CLI through `config copilot --write`, into a
# scratch COPILOT_HOME whose mcp-config.json already holds another server; `copilot mcp list` and
# `copilot mcp get --json` must show both, ours with its variables as ${NAME} references and no
# secret in the file. Then Copilot is started in a pseudo-terminal (no login): it spawns the server,
# which must answer its server/discover and a tools/list of the 2026-07-28 revision; Copilot is
# stopped by its process group. `config copilot --remove --write` must leave only the other server.
#   run_copilot_test.sh <server binary> <client_pty.py>
# Exit status 77 (registered as the skip code) when Node.js, npm, python3 or the package is missing.
# The package is installed once into a cache directory outside the build tree:
#   ${PELLUX_NPM_COPILOT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-pellux-mcp-server/mcp-client-copilot}
set -euo pipefail
server=$1 pty_driver=$2

# The version these checks were written against; a change here reinstalls.
packages=(@github/copilot@1.0.102)

# shellcheck source=../support/npm_cache.sh
source "$(dirname "$0")/../support/npm_cache.sh"

command -v node >/dev/null 2>&1 || skip "Node.js is not installed (PELLUX_WITH_NODE=1 bash scripts/deps.sh installs it)"
command -v python3 >/dev/null 2>&1 || skip "python3 is not installed"

dir=${PELLUX_NPM_COPILOT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-pellux-mcp-server/mcp-client-copilot}
npm_install_once "$dir" 600 "${packages[@]}"
bin=$dir/node_modules/.bin
[ -x "$bin/copilot" ] || skip "the copilot command is missing from $dir"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/copilot" "$scratch/work"
cd "$scratch/work"
file=$scratch/copilot/mcp-config.json
printf '{\n  "mcpServers": {\n    "other": {"type": "local", "command": "/bin/true", "args": [], "tools": ["*"]}\n  }\n}\n' >"$file"

# What Copilot runs in: a scratch HOME and COPILOT_HOME, the credentials in its environment (the
# entry refers to them as ${NAME}), nothing else of ours.
client_env=(env -i "PATH=$bin:$PATH" "HOME=$scratch/home" "COPILOT_HOME=$scratch/copilot"
  "TERM=xterm-256color" "ZEL_CLIENT_ID=copilot-client" "ZEL_CLIENT_SECRET=copilot-secret"
  "ZEL_PROJECT_ID=copilot-project")
status=0
fail() {
  echo "FAILED: $*"
  status=1
}

echo "copilot $("${client_env[@]}" timeout 120 copilot --version </dev/null 2>&1 | grep -o '[0-9][0-9.]*' | head -n 1)"
HOME=$scratch/home COPILOT_HOME=$scratch/copilot ZEL_CLIENT_SECRET=copilot-secret \
  "$server" config copilot --write --env ZEL_API_TLS=disabled
cat "$file"
grep -q copilot-secret "$file" && fail "the secret is in $file"

list=$("${client_env[@]}" timeout 120 copilot mcp list </dev/null 2>&1) || true
echo "$list"
if grep -qE '^ +ostrel-pellux( |$)' <<<"$list" && grep -qE '^ +other( |$)' <<<"$list"; then
  echo "ok: copilot mcp list shows ostrel-pellux and the other server"
else
  fail "copilot mcp list does not show both servers"
fi
got=$("${client_env[@]}" timeout 120 copilot mcp get ostrel-pellux --json </dev/null 2>/dev/null) || true
echo "$got"
verdict=$(node -e '
  const got = JSON.parse(process.argv[1])["ostrel-pellux"] || {}, want = process.argv[2];
  const bad = [];
  if (got.command !== want || JSON.stringify(got.args) !== "[\"stdio\"]") bad.push("command " + got.command);
  const env = got.env || {};
  for (const name of ["ZEL_CLIENT_ID", "ZEL_CLIENT_SECRET", "ZEL_PROJECT_ID"])
    if (env[name] !== "${" + name + "}") bad.push(name + " " + JSON.stringify(env[name]));
  if (env.ZEL_API_TLS !== "disabled") bad.push("ZEL_API_TLS " + JSON.stringify(env.ZEL_API_TLS));
  if (JSON.stringify(got.tools) !== "[\"*\"]") bad.push("tools " + JSON.stringify(got.tools));
  console.log(bad.join("; "));' "$got" "$server" 2>&1) || verdict="unreadable: $verdict"
if [ -z "$verdict" ]; then
  echo "ok: copilot mcp get shows ostrel-pellux with its variables forwarded"
else
  fail "copilot mcp get: $verdict"
fi

# For the run, the entry's command becomes a recorder that keeps what Copilot sends and what the
# server answers, and whether the variables arrived expanded; the server writes its debug log.
recorder=$scratch/recorder.sh
cat >"$recorder" <<REC
#!/bin/sh
{ echo "ZEL_CLIENT_ID=\$ZEL_CLIENT_ID"; echo "ZEL_PROJECT_ID=\$ZEL_PROJECT_ID"
  [ "\$ZEL_CLIENT_SECRET" = copilot-secret ] && echo "ZEL_CLIENT_SECRET arrived"; } >"$scratch/env.log"
tee -a "$scratch/requests.log" | "$server" --log-file "$scratch/server.log" "\$@" | tee -a "$scratch/answers.log"
REC
chmod +x "$recorder"
cp "$file" "$scratch/written.json"
node -e '
  const fs = require("fs"), f = process.argv[1], c = JSON.parse(fs.readFileSync(f, "utf8"));
  c.mcpServers["ostrel-pellux"].command = process.argv[2];
  fs.writeFileSync(f, JSON.stringify(c, null, 2));' "$file" "$recorder"
: >"$scratch/answers.log"
"${client_env[@]}" timeout 150 python3 "$pty_driver" 90 "$scratch/answers.log" "$scratch/screen.log" \
  query_ostrel_pellux_resources -- copilot </dev/null || fail "Copilot did not list our tools within 90 s"
echo "the server saw these requests:"
cut -c1-300 "$scratch/requests.log" 2>/dev/null || true
cat "$scratch/env.log" 2>/dev/null || true
verdict=$(node -e '
  const fs = require("fs"), read = (f) => { try { return fs.readFileSync(f, "utf8"); } catch { return ""; } };
  const lines = (t) => t.split("\n").filter((l) => l.trim()).map((l) => { try { return JSON.parse(l); } catch { return {}; } });
  const requests = lines(read(process.argv[1])), answers = lines(read(process.argv[2]));
  const bad = [];
  const answerTo = (r) => r && answers.find((a) => a.id === r.id && a.result);
  const discover = requests.find((r) => r.method === "server/discover");
  if (!answerTo(discover)) bad.push("no answered server/discover");
  const list = requests.find((r) => r.method === "tools/list");
  const meta = (list && list.params && list.params._meta) || {};
  if (!list) bad.push("no tools/list");
  else if (!meta["io.modelcontextprotocol/protocolVersion"]) bad.push("tools/list without the revision in _meta");
  const tools = ((answerTo(list) || {}).result || {}).tools || [];
  if (tools.length !== 4) bad.push(tools.length + " tools listed");
  console.log(bad.join("; "));
  console.error("methods: " + requests.map((r) => r.method || "(answer)").join(" ") +
    "; tools/list _meta keys: " + Object.keys(meta).join(" "));' \
  "$scratch/requests.log" "$scratch/answers.log") || verdict="unreadable: $verdict"
env_seen=$(cat "$scratch/env.log" 2>/dev/null || true)
if [ -z "$verdict" ] && grep -qx "ZEL_CLIENT_ID=copilot-client" <<<"$env_seen" &&
  grep -qx "ZEL_CLIENT_SECRET arrived" <<<"$env_seen"; then
  echo "ok: Copilot spawned the server with the variables expanded; it answered server/discover and tools/list"
else
  fail "the run with Copilot: ${verdict:-the variables did not arrive expanded}"
  echo "server log:"
  cat "$scratch/server.log" 2>/dev/null || true
fi

cp "$scratch/written.json" "$file"
HOME=$scratch/home COPILOT_HOME=$scratch/copilot "$server" config copilot --remove --write
list=$("${client_env[@]}" timeout 120 copilot mcp list </dev/null 2>&1) || true
echo "$list"
if ! grep -qE '^ +ostrel-pellux( |$)' <<<"$list" && grep -qE '^ +other( |$)' <<<"$list" &&
  node -e '
    const c = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    process.exit(JSON.stringify(Object.keys(c.mcpServers)) === "[\"other\"]" ? 0 : 1);' "$file"; then
  echo "ok: --remove --write left only the other server"
else
  fail "--remove --write did not leave only the other server"
fi
exit "$status"

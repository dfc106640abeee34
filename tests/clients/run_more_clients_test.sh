#!/usr/bin/env bash
# Registers the built server with Cline, OpenCode, Kilo and Qwen Code from npm, one after another,
# each through `config CLIENT --write` into a scratch HOME whose file already holds another server.
# For each: the client's own listing must show both servers; the client, let start our server
# through a recorder (OpenCode and Kilo start every server to list it; Cline and Qwen Code start
# them when started in a pseudo-terminal, without a login), must get the answer to its
# tools/list; `config CLIENT --remove --write` must give back the file as it was, the other server
# in it.
#   run_more_clients_test.sh <server binary> <pty driver>
# Exit status 77 (registered as the skip code) when Node.js, npm, python3 or the packages are
# missing. The packages are installed once into a cache directory outside the build tree:
#   ${PELLUX_NPM_MORE_CLIENTS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-pellux-mcp-server/mcp-clients-more}
set -euo pipefail
server=$1 pty_driver=$2

# The versions these checks were written against; a change here reinstalls. (Kilo 7.8.1 has no
# linux-x64 binary package on the registry.)
packages=(cline@3.0.76 opencode-ai@1.19.5 @kilocode/cli@7.7.7 @qwen-code/qwen-code@0.24.4)

# shellcheck source=../support/npm_cache.sh
source "$(dirname "$0")/../support/npm_cache.sh"

command -v node >/dev/null 2>&1 || skip "Node.js is not installed (PELLUX_WITH_NODE=1 bash scripts/deps.sh installs it)"
command -v python3 >/dev/null 2>&1 || skip "python3 is not installed"

dir=${PELLUX_NPM_MORE_CLIENTS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-pellux-mcp-server/mcp-clients-more}
npm_install_once "$dir" 900 "${packages[@]}"
bin=$dir/node_modules/.bin
# OpenCode links its platform binary in a script of its own, which npm may run before that
# package is unpacked.
"$bin/opencode" --version >/dev/null 2>&1 ||
  (cd "$dir/node_modules/opencode-ai" && node postinstall.mjs >/dev/null 2>&1) || true
for c in cline opencode kilo qwen; do
  "$bin/$c" --version >/dev/null 2>&1 </dev/null || skip "the $c command does not run from $dir"
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAILED: $*"
}

# Per client: its file under HOME, that file holding another server, and how to list its servers.
file_of() {
  case $1 in
    cline) echo "$home/.cline/data/settings/cline_mcp_settings.json" ;;
    opencode) echo "$home/.config/opencode/opencode.json" ;;
    kilo) echo "$home/.config/kilo/kilo.json" ;;
    qwen) echo "$home/.qwen/settings.json" ;;
  esac
}
other_of() {
  case $1 in
    opencode | kilo)
      printf '{\n  // mine\n  "mcp": {\n    "other": {"type": "local", "command": ["/bin/true"]}\n  }\n}\n' ;;
    *) printf '{\n  "mcpServers": {\n    "other": {"command": "/bin/true", "args": []}\n  }\n}\n' ;;
  esac
}
# The names of the servers the client lists, one a line.
listed() {
  local out
  case $1 in
    cline)
      out=$("${client_env[@]}" timeout 120 cline config --json </dev/null 2>/dev/null) || true
      node -e 'for (const m of JSON.parse(process.argv[1]).mcp || []) console.log(m.name)' "$out" 2>/dev/null || true
      ;;
    *)
      out=$("${client_env[@]}" timeout 120 "$1" mcp list </dev/null 2>&1) || true
      echo "$out" >>"$scratch/$1-listings.log"
      sed 's/\x1b\[[0-9;]*m//g' <<<"$out" | grep -oE '(✓|✗) [A-Za-z0-9_-]+' | cut -d' ' -f2 || true
      ;;
  esac
}

# One client, in a HOME and a folder of its own, so that the four can run at once.
check_client() {
  local client=$1 home work file names recorder log verdict
  local -a client_env values command
  echo "== $client $("$bin/$client" --version </dev/null 2>&1 | grep -oE '[0-9]+\.[0-9.]+' | head -n 1)"
  home=$scratch/$client-home
  work=$scratch/$client-work
  mkdir -p "$home" "$work"
  cd "$work"
  file=$(file_of "$client")
  mkdir -p "$(dirname "$file")"
  other_of "$client" >"$file"
  cp "$file" "$scratch/$client-before"
  client_env=(env -i "PATH=$bin:$PATH" "HOME=$home" "TERM=xterm-256color"
    "ZEL_CLIENT_ID=$client-client" "ZEL_CLIENT_SECRET=$client-secret" "ZEL_PROJECT_ID=$client-project")

  # Cline passes the variables on as they are written: it gets the values.
  values=()
  [ "$client" = cline ] && values=(--with-secret)
  HOME=$home ZEL_CLIENT_ID=$client-client ZEL_CLIENT_SECRET=$client-secret \
    ZEL_PROJECT_ID=$client-project "$server" config "$client" --write "${values[@]}" \
    --env ZEL_API_TLS=disabled
  cat "$file"
  cp "$file" "$scratch/$client-written"

  # The entry's command becomes a recorder of what the client sends and what the server answers,
  # and of whether the variables arrived as values. OpenCode and Kilo start every server to list
  # it: one listing does both.
  recorder=$scratch/$client-recorder.sh
  log=$scratch/$client
  cat >"$recorder" <<REC
#!/bin/sh
[ "\$ZEL_CLIENT_ID" = $client-client ] && echo "ZEL_CLIENT_ID arrived" >"$log-env.log"
tee -a "$log-requests.log" | "$server" "\$@" | tee -a "$log-answers.log"
REC
  chmod +x "$recorder"
  sed -i "s|\"$server\"|\"$recorder\"|" "$file"
  : >"$log-answers.log"
  names=$(listed "$client" | sort | tr '\n' ' ')
  echo "listed: $names"
  [ "$names" = "ostrel-pellux other " ] || fail "$client lists \"$names\", not both servers"
  if [ "$client" != cline ] &&
    ! sed 's/\x1b\[[0-9;]*m//g' "$scratch/$client-listings.log" | grep -qiE '✓ ostrel-pellux(:| ).*connected'; then
    fail "$client does not list ostrel-pellux as connected"
  fi
  case $client in
    cline | qwen)
      command=("$client")
      [ "$client" = cline ] && command=(cline -i)
      "${client_env[@]}" timeout 120 python3 "$pty_driver" 90 "$log-answers.log" "$log-screen.log" \
        query_ostrel_pellux_resources -- "${command[@]}" </dev/null || true
      ;;
  esac
  verdict=$(node -e '
    const fs = require("fs"), read = (f) => { try { return fs.readFileSync(f, "utf8"); } catch { return ""; } };
    const lines = (t) => t.split("\n").filter((l) => l.trim()).map((l) => { try { return JSON.parse(l); } catch { return {}; } });
    const requests = lines(read(process.argv[1] + "-requests.log")), answers = lines(read(process.argv[1] + "-answers.log"));
    const list = requests.find((r) => r.method === "tools/list");
    const answer = list && answers.find((a) => a.id === list.id && a.result);
    const tools = ((answer || {}).result || {}).tools || [];
    const init = requests.find((r) => r.method === "initialize");
    const revision = init ? "initialize " + init.params.protocolVersion
      : requests.some((r) => r.method === "server/discover") ? "server/discover" : "none";
    console.error("methods: " + requests.map((r) => r.method || "(answer)").join(" ") + "; revision: " + revision);
    console.log(tools.length === 4 ? "" : tools.length + " tools listed");' "$log" 2>"$log-methods.log") ||
    verdict="unreadable: $verdict"
  cat "$log-methods.log"
  if [ -z "$verdict" ] && [ -s "$log-env.log" ]; then
    echo "ok: $client started the server with the variables as values; it answered tools/list"
  else
    fail "$client and the server: ${verdict:-the variables did not arrive as values}"
  fi

  cp "$scratch/$client-written" "$file"
  HOME=$home "$server" config "$client" --remove --write
  cmp -s "$file" "$scratch/$client-before" ||
    fail "$client: --remove --write did not give back the file as it was"
}

clients=(cline opencode kilo qwen)
declare -A pids
for client in "${clients[@]}"; do
  check_client "$client" >"$scratch/$client.out" 2>&1 &
  pids[$client]=$!
done
status=0
for client in "${clients[@]}"; do
  # A command that failed ends that client's check (set -e) with its status.
  wait "${pids[$client]}" || { echo "FAILED: the check of $client ended early" >>"$scratch/$client.out"; }
  cat "$scratch/$client.out"
  if grep -q '^FAILED: ' "$scratch/$client.out"; then status=1; fi
done
exit "$status"

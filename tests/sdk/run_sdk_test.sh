#!/usr/bin/env bash
# Runs e2e-client/sdk-test.mjs against the built server, which talks to a sandbox started here.
#   run_sdk_test.sh <server binary> <sandbox binary> <e2e-client dir> <scratch dir>
# Exit status 77 (registered as the skip code) when Node.js, npm or the SDK package is missing.
set -euo pipefail
server=$1 sandbox=$2 client_src=$3 work=$4/e2e-client

skip() {
  echo "SKIPPED: $*"
  exit 77
}

command -v node >/dev/null 2>&1 || skip "Node.js is not installed (PELLUX_WITH_NODE=1 bash scripts/deps.sh installs it)"
command -v npm >/dev/null 2>&1 || skip "npm is not installed (PELLUX_WITH_NODE=1 bash scripts/deps.sh installs it)"

# The SDK is installed into the build tree, so the source tree stays clean; an unchanged lock file
# reuses the earlier install.
mkdir -p "$work"
cp "$client_src/package.json" "$client_src/package-lock.json" "$client_src"/*.mjs "$work/"
if ! cmp -s "$work/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  if ! (cd "$work" && npm ci --no-audit --no-fund --loglevel=error >"$work/npm.log" 2>&1); then
    cat "$work/npm.log"
    skip "npm ci of @modelcontextprotocol/sdk failed (no access to the npm registry?)"
  fi
  cp "$work/package-lock.json" "$work/node_modules/.installed-lock"
fi

scratch=$(mktemp -d)
# shellcheck source=../../e2e-client/sandbox.sh
source "$client_src/sandbox.sh"
cleanup() {
  sandbox_stop
  rm -rf "$scratch"
}
trap cleanup EXIT

sandbox_start "$sandbox" "$scratch" --verbose
mkdir "$scratch/home"
mapfile -t server_env < <(sandbox_server_env "$scratch/home")
status=0
env -i "${server_env[@]}" node "$work/sdk-test.mjs" "$server" || status=$?
if [ "$status" -ne 0 ]; then
  echo "requests the sandbox saw:"
  cat "$scratch/sandbox.log"
fi
exit "$status"

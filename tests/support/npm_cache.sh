# Sourced by the tests that run real clients from the npm registry.

# Ends the test as skipped (exit status 77, registered as the skip code).
skip() {
  echo "SKIPPED: $*"
  exit 77
}

# npm_install_once DIR SECONDS PACKAGE...: installs the packages into DIR unless the same list
# was installed there last, so that later runs and fresh build trees reuse them; skips the test
# when the registry cannot be had.
npm_install_once() {
  local dir=$1 seconds=$2
  shift 2
  command -v npm >/dev/null 2>&1 || skip "npm is not installed (PELLUX_WITH_NODE=1 bash scripts/deps.sh installs it)"
  mkdir -p "$dir"
  if [ "$(cat "$dir/.installed" 2>/dev/null)" != "$*" ]; then
    echo "installing $* into $dir"
    if ! timeout "$seconds" npm install --prefix "$dir" --no-audit --no-fund --loglevel=error \
        --fetch-retries=1 --fetch-timeout=60000 "$@" </dev/null >"$dir/npm.log" 2>&1; then
      tail -n 20 "$dir/npm.log"
      skip "npm install of $* failed (no access to the npm registry?)"
    fi
    echo "$*" >"$dir/.installed"
  fi
}

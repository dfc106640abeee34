# Sourced by scripts/run and the SDK end-to-end test: starts the sandbox service in the
# background and sets SANDBOX_PID, SANDBOX_AUTH_URL and SANDBOX_API_ADDRESS.
#   sandbox_start <pellux-sandbox binary> <scratch dir> [sandbox options...]
#   sandbox_stop
#   sandbox_server_env <home dir>   # prints the env(1) arguments for a server using the sandbox

sandbox_start() {
  local bin=$1 dir=$2
  shift 2
  : >"$dir/sandbox.out"
  "$bin" "$@" >"$dir/sandbox.out" 2>"$dir/sandbox.log" &
  SANDBOX_PID=$!
  # The sandbox prints one line with its addresses once both ports listen.
  local i
  for i in $(seq 300); do
    grep -q '}' "$dir/sandbox.out" 2>/dev/null && break
    if ! kill -0 "$SANDBOX_PID" 2>/dev/null; then
      echo "the sandbox stopped at start-up:" >&2
      cat "$dir/sandbox.log" >&2
      SANDBOX_PID=""
      return 1
    fi
    sleep 0.1
  done
  local line
  line=$(head -n 1 "$dir/sandbox.out")
  SANDBOX_AUTH_URL=$(sed -n 's/.*"auth_url":"\([^"]*\)".*/\1/p' <<<"$line")
  SANDBOX_API_ADDRESS=$(sed -n 's/.*"api_address":"\([^"]*\)".*/\1/p' <<<"$line")
  if [ -z "$SANDBOX_AUTH_URL" ] || [ -z "$SANDBOX_API_ADDRESS" ]; then
    echo "the sandbox announced no addresses: $line" >&2
    return 1
  fi
}

sandbox_stop() {
  if [ -n "${SANDBOX_PID:-}" ]; then
    kill "$SANDBOX_PID" 2>/dev/null || true
    wait "$SANDBOX_PID" 2>/dev/null || true
    SANDBOX_PID=""
  fi
}

# A clean environment: nothing of the caller's own platform settings (a ZEL_API_HOST would win
# over ZEL_API_ADDRESS) and a home directory of our own, so the real token cache is never touched.
sandbox_server_env() {
  local home=$1 v
  printf '%s\n' "PATH=$PATH" "HOME=$home" \
    "ZEL_AUTH_URL=$SANDBOX_AUTH_URL" "ZEL_AUTH_TLS=insecure" \
    "ZEL_API_ADDRESS=$SANDBOX_API_ADDRESS" "ZEL_API_TLS=disabled" \
    "ZEL_CLIENT_ID=sandbox-client" "ZEL_CLIENT_SECRET=sandbox-secret" \
    "ZEL_PROJECT_ID=sandbox-project"
  for v in TERM ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    if [ -n "${!v:-}" ]; then printf '%s\n' "$v=${!v}"; fi
  done
  return 0
}

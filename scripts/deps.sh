#!/usr/bin/env bash
# Installs what building, testing and running need, from Debian's packages. Quiet, idempotent,
# non-interactive; does nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev   # libcurl headers to build; libcurl4 is loaded at the first request
  nlohmann-json3-dev     # JSON parsing
  libcli11-dev           # command line
  libfmt-dev             # text formatting
  libgtest-dev libgmock-dev libbenchmark-dev  # tests and benchmarks
  libcpp-httplib-dev libssl-dev               # local HTTP(S) servers of the tests and the sandbox
  clang-format
)
if [ "${PELLUX_WITH_NODE:-0}" = 1 ] && ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)  # the MCP client of the demo and of one end-to-end test
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

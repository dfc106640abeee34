#!/usr/bin/env bash
# Installs what building, testing and running need, from Debian's packages. Quiet, idempotent,
# non-interactive; does nothing when everything is already there.
#   deps.sh          everything the tests, the sandbox, the benchmarks and the package need
#   deps.sh server   only what a release build of the server needs
#   deps.sh package  that and what building the Debian package needs
set -euo pipefail

packages=(
  build-essential cmake ninja-build
  libcurl4-openssl-dev   # libcurl headers to build; libcurl4 is loaded at the first request
  nlohmann-json3-dev     # JSON parsing
  libfmt-dev             # text formatting
  libtoml11-dev          # Codex's config.toml, read and written back by `config --write`
  libtsl-ordered-map-dev # keeps the order of a TOML file's keys when it is written back
)
case "${1:-all}" in
  server) ;;
  package | all)
    packages+=(dpkg-dev file)  # cpack's DEB generator: dpkg-shlibdeps, and file to find binaries
    ;;&
  all)
    packages+=(
      pkg-config
      libgtest-dev libgmock-dev libbenchmark-dev  # tests and benchmarks
      libcpp-httplib-dev libssl-dev               # local HTTP(S) servers of the tests and the sandbox
      clang-format
      clang-14 libclang-rt-14-dev  # fuzz targets: libFuzzer with ASan and UBSan
      clang-tidy             # static analysis of the sources (scripts/tidy)
      lintian ccache         # the package test: Debian's checks, and a cached release build
      python3                # reads the TOML snippet of `config codex` in a test (tomllib)
      python3-jsonschema     # validates the answers of the 2026-07-28 revision in a test
      python3-yaml           # reads the YAML entry of `config goose` in a test
    )
    ;;
  package) ;;
  *)
    echo "usage: deps.sh [server|package]" >&2
    exit 2
    ;;
esac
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

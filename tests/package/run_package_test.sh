#!/usr/bin/env bash
# The Debian package as a user gets it, without installing it system-wide.
#   run_package_test.sh <source dir> <sandbox binary> <work dir>
# Builds it with scripts/package (a release build of its own under the work dir, through ccache
# where it is installed), then checks: what `cmake --install` puts under a prefix, the control
# fields, the package's file list, lintian (no errors, no hardening tags), and the binary unpacked
# with dpkg-deb -x: its version, its hardening, its completion scripts and one MCP session
# against the sandbox.
set -euo pipefail
src=$1 sandbox=$2 work=$3
name=ostrel-pellux-mcp-server

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_eq() {  # <what> <expected> <actual>
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

for tool in dpkg-deb lintian perl readelf; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (bash scripts/deps.sh installs it)"; exit 1; }
done

if command -v ccache >/dev/null && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$src}
fi
# What ctest passes for the sanitizer build has no place in a release build or lintian's run.
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

start=$SECONDS
deb=$(bash "$src/scripts/package" "$work/build" | tail -n 1)
echo "built $deb in $((SECONDS - start)) s ($(stat -c %s "$deb") bytes)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build/CMakeCache.txt")
[ -n "$version" ] || { echo "FAIL: no project version in the build's cache"; exit 1; }

# `cmake --install` puts exactly these under the prefix.
installed=(
  bin/$name
  share/bash-completion/completions/$name
  share/doc/$name/LICENSE
  share/doc/$name/README.md
  share/fish/vendor_completions.d/$name.fish
  share/man/man1/$name.1.gz
  share/zsh/vendor-completions/_$name
)
rm -rf "$work/prefix"
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
expect_eq "files of cmake --install" "$(printf '%s\n' "${installed[@]}")" \
  "$(cd "$work/prefix" && find . ! -type d | sed 's|^\./||' | sort)"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
expect_eq Package "$name" "$(field Package)"
expect_eq Version "$version" "$(field Version)"
expect_eq Architecture "$(dpkg --print-architecture)" "$(field Architecture)"
expect_eq Section net "$(field Section)"
expect_eq Priority optional "$(field Priority)"
[[ "$(field Maintainer)" =~ ^[^\<\>]+\ \<[^@\ ]+@[^\>\ ]+\>$ ]] || fail "Maintainer: '$(field Maintainer)'"
# libcurl is opened at run time, so only the explicit dependency brings it; libc6 comes from
# dpkg-shlibdeps with a minimum version.
IFS=, read -ra depends <<<"$(field Depends | tr -d ' ')"
expect_eq "Depends entries" 2 "${#depends[@]}"
[[ " ${depends[*]} " == *" libcurl4 "* ]] || fail "Depends: no libcurl4 in '$(field Depends)'"
[[ " ${depends[*]} " =~ \ libc6\(\>=[0-9.]+\)\  ]] || fail "Depends: no versioned libc6 in '$(field Depends)'"
[ -n "$(field Description | sed -n 2p)" ] || fail "Description has no long text"
[ "$(field Installed-Size)" -gt 0 ] 2>/dev/null || fail "Installed-Size: '$(field Installed-Size)'"

# The package holds the installed files under /usr and Debian's copyright and changelog, owned by
# root, the binary executable and nothing else writable by others.
packaged=$(printf 'usr/%s\n' "${installed[@]}" share/doc/$name/copyright share/doc/$name/changelog.gz |
  sort)
listing=$(dpkg-deb -c "$deb")
expect_eq "files of the package" "$packaged" \
  "$(awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' <<<"$listing" | sort)"
expect_eq "modes and owners" "" "$(awk '
  $1 ~ /^d/ && $1 != "drwxr-xr-x" || $2 != "root/root" { print }
  $1 ~ /^-/ && $6 ~ /\/bin\// && $1 != "-rwxr-xr-x" { print }
  $1 ~ /^-/ && $6 !~ /\/bin\// && $1 != "-rw-r--r--" { print }' <<<"$listing")"

# lintian, pedantic and with its informational tags: no errors and no hardening tag; the rest is
# shown.
if ! lintian --pedantic --display-info --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
  fail "lintian reports errors"
fi
sed 's/^/lintian: /' "$work/lintian.log"
if grep -q 'hardening-' "$work/lintian.log"; then
  fail "lintian reports hardening tags: $(grep -o 'hardening-[a-z-]*' "$work/lintian.log" | sort -u | xargs)"
fi

# The unpacked binary.
root=$work/root
rm -rf "$root"
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin/$name
expect_eq "--version" "Ostrel Pellux MCP Server
Version: $version" "$("$bin" --version | head -n 2)"
# Hardened: position-independent, relocations read-only and bound at start, stack protector.
# (readelf's output is read whole: grep -q stopping early would fail the pipe.)
elf=$(readelf -h -lW -dW --dyn-syms "$bin")
grep -Eq 'Type: +DYN' <<<"$elf" || fail "the binary is not position-independent"
grep -q GNU_RELRO <<<"$elf" || fail "the binary has no RELRO segment"
grep -Eq 'BIND_NOW|FLAGS_1.* NOW' <<<"$elf" || fail "the binary is not bound at start"
grep -q __stack_chk_fail <<<"$elf" || fail "the binary has no stack protector"
for shell in bash zsh fish; do
  case $shell in
    bash) script=$root/usr/share/bash-completion/completions/$name ;;
    zsh) script=$root/usr/share/zsh/vendor-completions/_$name ;;
    fish) script=$root/usr/share/fish/vendor_completions.d/$name.fish ;;
  esac
  cmp -s "$script" <("$bin" completion $shell) || fail "the $shell completion is not the binary's own"
done
bash -c "source '$root/usr/share/bash-completion/completions/$name' && complete -p $name" \
  >/dev/null || fail "the bash completion does not register"
zcat "$root/usr/share/man/man1/$name.1.gz" | grep -q "^\.TH .*\"$name $version\"" ||
  fail "the man page does not carry the version"

# One MCP session with the unpacked binary against the sandbox.
scratch=$(mktemp -d)
# shellcheck source=../../e2e-client/sandbox.sh
source "$src/e2e-client/sandbox.sh"
cleanup() {
  sandbox_stop
  rm -rf "$scratch"
}
trap cleanup EXIT
sandbox_start "$sandbox" "$scratch"
mkdir "$scratch/home"
mapfile -t server_env < <(sandbox_server_env "$scratch/home")
cat >"$scratch/in" <<'JSON'
{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"package-test","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/list"}
{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_ostrel_pellux_secret_types","arguments":{}}}
JSON
status=0
timeout 60 env -i "${server_env[@]}" "$bin" stdio <"$scratch/in" >"$scratch/out" 2>"$scratch/err" ||
  status=$?
expect_eq "server exit status" 0 "$status"
# Each answer is checked as parsed JSON; a line that does not parse fails the check.
verdict=$(perl -MJSON::PP -e '
  my @a = map { decode_json($_) } <STDIN>;
  my @bad;
  push @bad, "answers: " . scalar(@a) unless @a == 3;
  my %by = map { ($_->{id} // "none") => $_ } @a;
  my $init = $by{1}{result};
  push @bad, "initialize: no serverInfo" unless $init && $init->{serverInfo}{name};
  my @tools = sort map { $_->{name} } @{ $by{2}{result}{tools} // [] };
  push @bad, "tools/list: @tools" unless "@tools" eq join(" ", sort qw(
    list_ostrel_pellux_secret_types query_ostrel_pellux_data_sources
    query_ostrel_pellux_events query_ostrel_pellux_resources));
  my $call = $by{3}{result};
  if (!$call || $call->{isError}) {
    push @bad, "tools/call failed";
  } else {
    my $types = decode_json($call->{content}[0]{text});
    my $text = encode_json($types);
    push @bad, "tools/call: no sample secret type in $text" unless $text =~ /"password"/;
  }
  print join("; ", @bad);
' <"$scratch/out" 2>&1) || verdict="unparsable answers: $verdict"
expect_eq "MCP session" "" "$verdict"
if [ "$failures" -gt 0 ]; then
  echo "--- server output"
  cat "$scratch/out" "$scratch/err"
  echo "--- requests the sandbox saw"
  cat "$scratch/sandbox.log"
fi

echo "package test: $failures failed checks, $((SECONDS - start)) s in all"
[ "$failures" -eq 0 ]

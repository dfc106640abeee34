#!/usr/bin/env bash
# The check that the parse files hold only the library's parse: it passes on them as they are, and
# fails, naming the addition, on each with one thing more.
set -uo pipefail
check=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

if ! out=$(python3 "$check" "$src/json_parse.cpp" "$src/json_parse_repaired.cpp"); then
  echo "the files as they are were refused: $out"
  status=1
fi

# FILE ADDITION NAMED: FILE with ADDITION appended must be refused, naming NAMED.
refuses() {
  mkdir -p "$work/$1.d"
  { cat "$src/$1"; printf '\nnamespace base {\n%s\n}  // namespace base\n' "$2"; } >"$work/$1.d/$1"
  local out
  if out=$(python3 "$check" "$work/$1.d/$1"); then
    echo "$1 with '$2' added was not refused"
    status=1
  elif [[ $out != *"holds more than the library's parse: '$3'"* ]]; then
    echo "$1 with '$2' added: unexpected words: $out"
    status=1
  fi
  rm -rf "$work/$1.d"
}
refuses json_parse.cpp 'bool readJsonValue(std::string_view text) { return !text.empty(); }' \
  'bool readJsonValue(std::string_view text)'
refuses json_parse.cpp 'namespace { struct Counter { int n = 0; }; }' 'struct Counter'
refuses json_parse_repaired.cpp 'int parses = 0;' 'int parses = 0;'
refuses json_parse_repaired.cpp 'bool readJsonText(std::string_view text, JsonSax& handler) { return false; }' \
  'bool readJsonText(std::string_view text, JsonSax& handler)'
exit $status

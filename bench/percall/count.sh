#!/usr/bin/env bash
# count.sh — the per-call cost of `BIN stdio` in figures that do not depend on how busy the
# machine is: instructions per call (valgrind's callgrind) and system calls per call (strace),
# for the server and for the C floor, in the same set-up as percall-bench.sh.
#
# Usage: count.sh [-n CALLS] BIN [SERVER_ARGS...]      (default 1000 calls)
# Each figure is (count over 1+CALLS calls − count over 1 call) / CALLS, so start-up, libcurl
# loading and the first connection drop out. Needs valgrind and strace (installed when missing,
# as root). Takes a minute or two: callgrind runs the server about 50 times slower.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
calls=1000
if [ "${1:-}" = "-n" ]; then calls=$2; shift 2; fi
[ $# -ge 1 ] || { echo "usage: count.sh [-n CALLS] BIN [SERVER_ARGS...]" >&2; exit 2; }
bin=$(realpath "$1"); shift
[ -x "$bin" ] || { echo "count.sh: $bin is not an executable file" >&2; exit 2; }

need=()
command -v valgrind >/dev/null 2>&1 || need+=(valgrind)
command -v strace >/dev/null 2>&1 || need+=(strace)
if [ ${#need[@]} -gt 0 ]; then
  [ "$(id -u)" = 0 ] || { echo "count.sh: missing ${need[*]}; install them (apt-get install ${need[*]})" >&2; exit 2; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/percall-count.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Wrappers for one run: WORK/floor runs the C floor and WORK/bin the server (given to the bench as
# its BIN) under the counting tool, each process writing its own file into DIR.
wrappers() {  # wrappers TOOL DIR
  local cmd
  if [ "$1" = callgrind ]; then
    cmd="valgrind -q --tool=callgrind --dump-instr=yes --compress-pos=no --compress-strings=no --callgrind-out-file=$2/ROLE.%p"
  else
    cmd="strace -f -c -o $2/ROLE.\$\$"
  fi
  printf '#!/usr/bin/env bash\nexec %s "$@"\n' "${cmd/ROLE/floor}" > "$2/floor"
  printf '#!/usr/bin/env bash\nexec %s %q "$@"\n' "${cmd/ROLE/server}" "$bin" > "$2/bin"
  chmod +x "$2/floor" "$2/bin"
}

sum() {  # sum DIR ROLE: the instructions of every process of ROLE in DIR (callgrind files)
  local t=0 f
  for f in "$1/$2".[0-9]*; do
    t=$((t + $(callgrind_annotate "$f" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')))
  done
  echo "$t"
}

declare -A count
for tool in callgrind strace; do
  for n in 1 $((calls + 1)); do
    out="$work/$tool.$n"
    mkdir -p "$out"
    wrappers "$tool" "$out"
    bash "$here/percall-bench.sh" -n "$n" -r 1 --floor-wrap "$out/floor" "$out/bin" "${@:-stdio}" \
      > "$work/$tool.$n.txt" 2>&1 ||
      { echo "count.sh: the bench failed:" >&2; tail -20 "$work/$tool.$n.txt" >&2; exit 1; }
    if [ "$tool" = callgrind ]; then
      for role in server floor; do count[$tool.$role.$n]=$(sum "$out" "$role"); done
    fi
  done
done

per() { echo $(( (count[$1.$2.$((calls + 1))] - count[$1.$2.1]) / calls )); }
printf 'per call over %d calls (1+%d minus 1):\n' "$calls" "$calls"
printf '  %-28s %12s %12s\n' "" server "C floor"
printf '  %-28s %12s %12s\n' "instructions (callgrind)" "$(per callgrind server)" "$(per callgrind floor)"

# The code a call runs, in KiB of 64-byte cache lines: every line holding an instruction that the
# long run executed at least CALLS/2 times more than the one-call run did (so code that only some
# calls run, such as a timer's, is left out). A call whose caches went cold while the process
# waited, the usual case between an assistant's calls, fetches about this much code again.
codekib() {  # codekib ROLE
  python3 - "$work/callgrind.1" "$work/callgrind.$((calls + 1))" "$1" "$calls" <<'PY'
import collections, glob, re, sys
def executed(path):  # (object, address) -> instructions executed there
    counts = collections.Counter()
    obj, after_call = None, False
    with open(path) as f:
        for line in f:
            if line.startswith("ob="):
                obj = line[3:].strip()
            elif line.startswith("calls="):
                after_call = True  # the next cost line is the callee's, not this instruction's
            else:
                m = re.match(r"(0x[0-9a-f]+) \d+ (\d+)", line)
                if m:
                    if not after_call:
                        counts[(obj, int(m.group(1), 16))] += int(m.group(2))
                    after_call = False
    return counts
def total(d, role):
    c = collections.Counter()
    for path in glob.glob(f"{d}/{role}.[0-9]*"):
        c.update(executed(path))
    return c
one, many = total(sys.argv[1], sys.argv[3]), total(sys.argv[2], sys.argv[3])
calls = int(sys.argv[4])
lines = {(obj, addr >> 6) for (obj, addr), n in many.items() if 2 * (n - one.get((obj, addr), 0)) >= calls}
print(len(lines) * 64 // 1024)
PY
}
printf '  %-28s %12s %12s\n' "code a call runs (KiB)" "$(codekib server)" "$(codekib floor)"

# System calls by name: "name count" lines of every strace file of ROLE in DIR, summed.
bynames() { cat "$1/$2".[0-9]* | awk '$NF != "total" && $NF != "syscall" && $(NF-1) ~ /^[0-9]+$/ {
  n = ($(NF-2) ~ /^[0-9]+$/ && NF == 6) ? $(NF-2) : $(NF-1); c[$NF] += n } END { for (k in c) print k, c[k] }'; }
for role in server floor; do
  bynames "$work/strace.1" "$role" | sed 's/^/a /' > "$work/$role.names"
  bynames "$work/strace.$((calls + 1))" "$role" | sed 's/^/b /' >> "$work/$role.names"
done
# libcurl's polls depend on whether the answer is in yet: these figures move a little between runs.
awk -v n="$calls" '
  FILENAME ~ /server/ { if ($1 == "a") sa[$2] = $3; else sb[$2] = $3; names[$2] = 1 }
  FILENAME ~ /floor/ { if ($1 == "a") fa[$2] = $3; else fb[$2] = $3; names[$2] = 1 }
  END {
    for (k in names) {
      s = (sb[k] - sa[k]) / n; f = (fb[k] - fa[k]) / n; ts += s; tf += f
      if (s >= 0.05 || f >= 0.05) printf "  %-28s %12.2f %12.2f\n", "  " k, s, f
    }
    printf "  %-28s %12.2f %12.2f\n", "system calls (strace -f)", ts, tf
  }' "$work/server.names" "$work/floor.names" | sort -k1,1 -s

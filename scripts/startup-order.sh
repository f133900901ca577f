#!/usr/bin/env bash
# Writes App/startup-order.txt: the program's functions that a start, the README's calls and an
# exit run, one symbol a line. The Release link lays them out together (lld's symbol ordering),
# so a start maps a few hundred kilobytes of the program's code instead of most of it.
# Run it after changes to what a start does; a list that is out of date only costs memory.
# usage: scripts/startup-order.sh [BUILD_DIR]   (default build-release; needs valgrind)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-release}"

command -v valgrind >/dev/null || { echo "startup-order: valgrind is needed" >&2; exit 1; }
touch "$root/App/startup-order.txt"  # the link reads it, made or not
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLTV_BUILD_TESTS=OFF -DLTV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target App >&2
program="$build/App/App"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
calls='{"id":"1","plugin":"LtvLogger","method":"addListener","options":{"eventName":"onLog"}}
{"id":"2","plugin":"LtvLogger","method":"info","options":{"tag":"web","message":"hello"}}
{"id":"3","plugin":"LtvLogger","method":"getAllLogs"}
{"id":"4","plugin":"LtvDatabase","method":"setCurrentServerConnectionConfig","options":{"address":"https://media.example","username":"me","token":"t0ken"}}
{"id":"5","plugin":"LtvDatabase","method":"getDeviceData"}'

# Prints the program's own functions that one run calls, without callgrind's marks of recursion
# ('2) and the entries it names by address only.
functionsOf() {
  env -i HOME="$work" PATH=/usr/bin:/bin valgrind --tool=callgrind --demangle=no --compress-strings=no \
    --callgrind-out-file="$work/run.out" "$program" --stdio --data-dir "$work/data" <<<"$1" >/dev/null 2>&1
  awk -v program="$(readlink -f "$program")" '
    /^ob=/ { object = substr($0, 4) }
    /^fn=/ && object == program { name = substr($0, 4); sub(/\047[0-9]+$/, "", name); if (name !~ /^0x|^\(/) print name }
  ' "$work/run.out" | sort -u
}

# Nearest first: what every start and exit runs, then what the calls add, then what only the
# first start (which makes the store) adds.
first="$(functionsOf "$calls")"
bare="$(functionsOf "")"
calls="$(functionsOf "$calls")"
{
  printf '%s\n' "$bare"
  comm -13 <(printf '%s\n' "$bare") <(printf '%s\n' "$calls")
  comm -13 <(printf '%s\n' "$bare" "$calls" | sort -u) <(printf '%s\n' "$first")
} >"$root/App/startup-order.txt"
echo "startup-order: $(wc -l <"$root/App/startup-order.txt") functions in App/startup-order.txt" >&2

#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it with the given arguments
# (default: the bridge on standard input and output).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/deps.sh" >&2
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLTV_BUILD_TESTS=OFF -DLTV_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-release" --target App >&2
[ $# -eq 0 ] && set -- --stdio
exec "$root/build-release/App/App" "$@"

#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs the record decoders (library item, playback session) for a bounded time over
# a corpus seeded from the test fixtures. Usage: scripts/fuzz.sh [seconds]  (default 60).
# Findings land in build-fuzz/findings/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="$root/build-fuzz"

"$root/scripts/deps.sh" >&2
# Every library is instrumented for coverage; only the fuzz target links libFuzzer's main.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-O1 -fsanitize=fuzzer-no-link" -DLTV_SANITIZE=ON -DLTV_FUZZ=ON \
  -DLTV_BUILD_TESTS=OFF -DLTV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target record_decode_fuzzer

corpus="$build/corpus/records"
findings="$build/findings"
mkdir -p "$corpus" "$findings"
cp "$root"/tests/App/items/fixtures/*.json "$corpus/"

# The fixtures are a few kilobytes; inputs may grow a little beyond them.
"$build/fuzz/record_decode_fuzzer" "$corpus" -max_total_time="$seconds" -max_len=16384 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/"

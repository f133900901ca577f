#!/usr/bin/env bash
# Checks the annotated sources with clang's thread-safety analysis: every .cpp of App/ and
# platform/ that includes platform/dispatch/Mutex.hpp, itself or through its own header (the .hpp
# of the same name), is parsed (no code is made) with -Wthread-safety, its findings errors.
# Usage: scripts/thread-safety.sh [clang++]  (default clang++).
set -euo pipefail
cd "$(dirname "$0")/.."
compiler="${1:-clang++}"
include='#include "platform/dispatch/Mutex.hpp"'

sources=()
while IFS= read -r source; do
  header="${source%.cpp}.hpp"
  if grep -qF "$include" "$source" || { [ -f "$header" ] && grep -qF "$include" "$header"; }; then
    sources+=("$source")
  fi
done < <(git ls-files 'App/*.cpp' 'platform/*.cpp')

if [ "${#sources[@]}" -eq 0 ]; then
  echo "thread-safety: no annotated source found" >&2
  exit 1
fi
printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -I{} "$compiler" -std=c++20 -fsyntax-only -I. -Wthread-safety -Werror=thread-safety {}
echo "thread-safety: ${#sources[@]} sources checked"

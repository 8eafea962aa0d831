#!/usr/bin/env bash
# Builds the whole project (tests included) with warnings as errors for each COMPILER:TYPE given,
# each in a folder of its own, build-types/COMPILER-TYPE, and says which failed. COMPILER is gcc
# or clang; TYPE a CMake build type. No argument: every build type with both compilers.
#   scripts/build-types.sh gcc:Release clang:Release      # what CI adds to its default build
# JOBS (default: the number of CPUs) is passed to the build.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { echo "usage: scripts/build-types.sh [gcc|clang:Debug|Release|RelWithDebInfo|MinSizeRel]..." >&2; exit 2; }
combos=("$@")
if [ "${#combos[@]}" -eq 0 ]; then
  for c in gcc clang; do
    for t in Debug Release RelWithDebInfo MinSizeRel; do combos+=("$c:$t"); done
  done
fi
for combo in "${combos[@]}"; do
  case "$combo" in
    gcc:Debug|gcc:Release|gcc:RelWithDebInfo|gcc:MinSizeRel) ;;
    clang:Debug|clang:Release|clang:RelWithDebInfo|clang:MinSizeRel) ;;
    *) usage ;;
  esac
done
jobs="${JOBS:-$(nproc)}"
mkdir -p build-types
failed=()
for combo in "${combos[@]}"; do
  compiler=${combo%%:*} type=${combo#*:}
  if [ "$compiler" = gcc ]; then cxx=g++; else cxx=clang++; fi
  dir="build-types/$compiler-$type"
  start=$(date +%s)
  echo "== $compiler $type in $dir"
  if cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" \
       -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >"$dir.log" 2>&1 &&
     cmake --build "$dir" -j"$jobs" >>"$dir.log" 2>&1; then
    warnings=$(grep -c 'warning:' "$dir.log" || true)
    echo "   built in $(( $(date +%s) - start )) s, $warnings warnings"
  else
    echo "   FAILED (log: $dir.log):"
    grep -E 'error:|warning:' "$dir.log" | head -n 20 || tail -n 20 "$dir.log"
    failed+=("$combo")
  fi
done
if [ "${#failed[@]}" -ne 0 ]; then
  echo "build-types.sh: failed: ${failed[*]}" >&2
  exit 1
fi

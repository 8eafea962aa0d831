#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer (preset "asan",
# folder build-asan) and runs every test under them. Any report stops the process that made it,
# so a finding fails its test. Extra arguments go to ctest (e.g. -L stress, -R bad_input).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
# halt_on_error: the first report ends the process with a failure, never a warning in a log.
# The test preset "asan" sets the same options for every test it runs.
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
start=$(date +%s)
cmake --preset asan
cmake --build --preset asan -j"$jobs"
built=$(date +%s)
status=0
ctest --preset asan -j"$jobs" "$@" || status=$?
end=$(date +%s)
echo "sanitize.sh: build $((built - start)) s, tests $((end - built)) s, total $((end - start)) s"
exit "$status"

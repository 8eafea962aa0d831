#!/usr/bin/env bash
# The libFuzzer runs behind the "fuzz" tests.
#
#   run_fuzz.sh build SOURCE_DIR BUILD_DIR [WARNING_AS_ERROR]
#       Configures BUILD_DIR with clang (sanitizers and fuzzer instrumentation on; warnings as
#       errors when WARNING_AS_ERROR is ON) unless it is configured already, and builds the fuzz
#       targets there.
#   run_fuzz.sh run FUZZER SEED_CORPUS WORK_DIR SECONDS
#       Runs one target for SECONDS from the committed seeds. New inputs go to WORK_DIR/corpus,
#       never into the committed corpus; a crashing input is written to WORK_DIR/artifacts and
#       the run fails: keep it as fuzz/regressions/<target>/<name>, where the replay test runs
#       it on every build.
set -euo pipefail

case "${1:-}" in
  build)
    src=$2 build=$3 werror=${4:-OFF}
    if ! command -v clang++ >/dev/null; then
      echo "run_fuzz.sh: clang++ is not installed (Debian package clang)" >&2
      exit 1
    fi
    if [ ! -f "$build/CMakeCache.txt" ]; then
      cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DPARVEX_SANITIZE=ON -DPARVEX_FUZZ=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
        -DPARVEX_BUILD_BENCH=OFF -DPARVEX_BUILD_STRESS=OFF \
        -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" >/dev/null
    fi
    cmake --build "$build" --target cint_fuzz open_database_fuzz -j"$(nproc)"
    ;;
  run)
    fuzzer=$2 seeds=$3 work=$4 seconds=$5
    mkdir -p "$work/corpus" "$work/artifacts"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
    status=0
    "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" 2>&1 | tail -n 40 || status=$?
    if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
      echo "run_fuzz.sh: $(basename "$fuzzer") failed; inputs in $work/artifacts:" >&2
      ls -l "$work/artifacts" >&2
      echo "keep each as fuzz/regressions/<target>/ so that the replay test runs it" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: run_fuzz.sh build SOURCE_DIR BUILD_DIR | run FUZZER SEEDS WORK_DIR SECONDS" >&2
    exit 2
    ;;
esac

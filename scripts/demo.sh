#!/usr/bin/env bash
# The main job: installs and builds (Debian 12, as root), creates the demo database at the
# programs' built-in path under a demo drive root inside the checkout, and starts a program.
#   scripts/demo.sh [--reset] [--no-run] [parvex2|parvex1]
#     parvex2      the record editor (the default); parvex1: the table opener
#     --reset      make the demo database anew (100 records, none marked, nobody's locks)
#     --no-run     stop after the build and the database; start nothing
# With a display the desktop front end opens; without one (or PARVEX_UI=terminal) the terminal
# front end runs in this terminal.
set -euo pipefail
usage() { echo "usage: scripts/demo.sh [--reset] [--no-run] [parvex2|parvex1]" >&2; }

# The arguments first: a mistake is reported at once, not after minutes of building.
program=parvex2 reset="" run=1
for arg in "$@"; do
  case "$arg" in
    parvex1|parvex2) program=$arg ;;
    --reset) reset=1 ;;
    --no-run) run="" ;;
    -h|--help) usage; exit 0 ;;
    *) echo "scripts/demo.sh: unknown argument '$arg'" >&2; usage; exit 2 ;;
  esac
done

cd "$(dirname "$0")/.."
# shellcheck source=scripts/deps.sh
. scripts/deps.sh
# Only what building and running the programs needs (the tests' servers are not installed).
install_deps demo
echo "== building into build/ (the first build takes a few minutes)"
# A new build folder is made without the tests, whose packages the demo does not install; one
# that scripts/test.sh made keeps them.
testing=()
[ -f build/CMakeCache.txt ] || testing=(-DBUILD_TESTING=OFF)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${testing[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target parvex1 parvex2 parvex-db parvex-monitor

export PARVEX_DRIVE_C="$PWD/demo/C"
db="$PARVEX_DRIVE_C/KESTRAM/SOURCE/DATA/LINDMAR.MDB"
mkdir -p "$(dirname "$db")"
if [ -n "$reset" ]; then
  # The database and its lock file; refused while a copy still has it open.
  # (A database the tool cannot read at all is replaced.)
  if [ -e "$db" ] && held=$(build/tools/parvex-db/parvex-db locks "$db" 2>&1) &&
     ! grep -q '^Nobody has the database open' <<<"$held"; then
    echo "scripts/demo.sh: the demo database is in use; close every program first:" >&2
    echo "$held" >&2
    exit 1
  fi
  rm -f -- "$db" "$db.plk"
fi
if [ ! -f "$db" ]; then
  build/tools/parvex-db/parvex-db create "$db" --records 100
fi
build/tools/parvex-db/parvex-db list "$db" | head -n 12
echo "..."
echo "PARVEX_DRIVE_C=$PARVEX_DRIVE_C  (C:\\KESTRAM\\SOURCE\\DATA\\LINDMAR.MDB)"
if [ -n "$run" ]; then exec "build/$program/$program"; fi

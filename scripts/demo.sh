#!/usr/bin/env bash
# The main job: installs and builds (Debian 12, as root), creates the demo database at the
# programs' built-in path under a demo drive root inside the checkout, and starts a program.
#   scripts/demo.sh            the record editor (parvex2)
#   scripts/demo.sh parvex1    the table opener
# With a display the desktop front end opens; without one (or PARVEX_UI=terminal) the terminal
# front end runs in this terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/deps.sh
. scripts/deps.sh
install_deps
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

program=${1:-parvex2}
export PARVEX_DRIVE_C="$PWD/demo/C"
db="$PARVEX_DRIVE_C/KESTRAM/SOURCE/DATA/LINDMAR.MDB"
mkdir -p "$(dirname "$db")"
if [ ! -f "$db" ]; then
  build/tools/parvex-db/parvex-db create "$db" --records 100
fi
build/tools/parvex-db/parvex-db list "$db" | head -n 12
echo "..."
echo "PARVEX_DRIVE_C=$PARVEX_DRIVE_C  (C:\\KESTRAM\\SOURCE\\DATA\\LINDMAR.MDB)"
case "$program" in
  parvex1|parvex2) exec "build/$program/$program" ;;
  *) echo "usage: scripts/demo.sh [parvex2|parvex1]" >&2; exit 2 ;;
esac

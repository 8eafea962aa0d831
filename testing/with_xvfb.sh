#!/usr/bin/env bash
# Runs a command on an X server of its own (Xvfb), which goes when the command ends, however it
# ends; exits with the command's status:
#
#   testing/with_xvfb.sh [XVFB_ARGUMENT]... -- COMMAND [ARGUMENT]...
#
# The server picks its display number itself (-displayfd) and listens on no TCP port. xvfb-run -a
# picks the first number without a lock file in /tmp instead, and two runs at once (tests in
# parallel, another build's tests) can both take one number: the command of one then talks to the
# other's server, and loses its display when that one ends.
set -euo pipefail
xvfb_args=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  xvfb_args+=("$1")
  shift
done
if [ $# -lt 2 ]; then
  echo "usage: with_xvfb.sh [XVFB_ARGUMENT]... -- COMMAND [ARGUMENT]..." >&2
  exit 2
fi
shift

work=$(mktemp -d "${TMPDIR:-/tmp}/parvex-xvfb.XXXXXX")
server=""
stop() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 1' INT TERM HUP

# Xvfb writes its display number to the descriptor once it accepts connections.
Xvfb -displayfd 3 -nolisten tcp "${xvfb_args[@]}" 3>"$work/display" >"$work/log" 2>&1 &
server=$!
display=""
for _ in $(seq 200); do
  display=$(tr -dc 0-9 <"$work/display")
  [ -n "$display" ] && break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "with_xvfb.sh: Xvfb did not start: $(cat "$work/log")" >&2
    exit 1
  fi
  sleep 0.05
done
if [ -z "$display" ]; then
  echo "with_xvfb.sh: Xvfb gave no display number within 10 s: $(cat "$work/log")" >&2
  exit 1
fi

status=0
DISPLAY=":$display" "$@" || status=$?
exit "$status"

#!/usr/bin/env bash
# The README's walkthrough: two record editors side by side in tmux, in the terminal front end,
# on the demo database (make it first: scripts/demo.sh --reset --no-run).
#   scripts/walkthrough.sh [BUILD_DIR]        # default build/
# Inside tmux ($TMUX set) it opens a window of its own in the current session and leaves the
# user's own windows and panes alone; the window goes when both copies have closed. Anywhere
# else it starts tmux on a socket of its own (tmux -L parvex-walkthrough), never meeting the
# user's own tmux server, and ends with the copies. Drive C: is $PARVEX_DRIVE_C when set, else
# demo/C of the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
case "$build" in -*) echo "usage: scripts/walkthrough.sh [BUILD_DIR]" >&2; exit 2 ;; esac
editor=$(cd "$build" 2>/dev/null && pwd)/parvex2/parvex2
drive=${PARVEX_DRIVE_C:-$PWD/demo/C}
if [ ! -x "$editor" ]; then
  echo "scripts/walkthrough.sh: no record editor at $editor; build it first (scripts/demo.sh --reset --no-run)" >&2
  exit 1
fi
if ! command -v tmux >/dev/null; then
  # shellcheck source=scripts/deps.sh
  . scripts/deps.sh
  install_deps walkthrough
fi

# The command each pane runs, quoted for the shell tmux hands it to.
command=$(printf 'env PARVEX_DRIVE_C=%q PARVEX_UI=terminal %q' "$drive" "$editor")
if [ -n "${TMUX:-}" ]; then
  # A window of its own in the session this terminal shows; the copy A on the left has the focus.
  tmux new-window -n parvex -c "$PWD" "$command" \; \
       split-window -h -c "$PWD" "$command" \; \
       select-pane -L
else
  socket=parvex-walkthrough
  if tmux -L "$socket" has-session -t parvex 2>/dev/null; then
    # Started before and not ended: back to those copies.
    exec tmux -L "$socket" attach-session -t parvex
  fi
  exec tmux -L "$socket" new-session -s parvex -n parvex -c "$PWD" "$command" \; \
       split-window -h -c "$PWD" "$command" \; \
       select-pane -L
fi

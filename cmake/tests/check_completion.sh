#!/usr/bin/env bash
# check_completion.sh COMPLETION PARVEX_DB
# The bash completion of parvex-db offers what the tool takes: every command its --help lists,
# each command's options as the command's own --help lists them, the journal's values, folders
# for share-test, files elsewhere.
set -euo pipefail
completion=$1 tool=$2
# shellcheck source=/dev/null
. "$completion"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/shares" && touch "$work/lindmar.mdb" "$work/shared.txt"
cd "$work"
failures=0
offers() {  # offers EXPECTED WORD...: the completion of the last WORD is EXPECTED
  local expected=$1
  shift
  COMP_WORDS=("$@") COMP_CWORD=$(($# - 1)) COMPREPLY=()
  _parvex_db
  local got
  got=$(for r in "${COMPREPLY[@]}"; do echo "$r"; done | sort | tr "\n" " ")
  if [ "$got" != "$expected" ]; then
    echo "FAIL: [$*] offers [$got], expected [$expected]"
    failures=$((failures + 1))
  fi
}
commands=$("$tool" --help | sed -n '/^Commands:/,/^$/p' | sed -n 's/^  \([a-z][a-z-]*\).*/\1/p' |
           sort | tr '\n' ' ')
[ -n "$commands" ] || { echo "FAIL: no commands in parvex-db --help"; exit 1; }
offers "$commands" parvex-db ""
offers "--help --version " parvex-db --
# Each command's options as its own --help lists them.
for command in $commands; do
  options=$("$tool" "$command" --help | sed -n '/^Options/,$p' | grep -o -- '--[a-z][a-z-]*' |
            sort -u | tr '\n' ' ')
  [ -n "$options" ] || { echo "FAIL: no options in parvex-db $command --help"; exit 1; }
  offers "$options" parvex-db "$command" x.mdb --
done
offers "delete wal " parvex-db create x.mdb --journal ""
offers "wal " parvex-db create x.mdb --journal = w
offers "lindmar.mdb " parvex-db list l
offers "shares " parvex-db share-test sh
offers "shared.txt shares " parvex-db copy lindmar.mdb sh
offers "" parvex-db drives ""
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "completion offers: $commands"

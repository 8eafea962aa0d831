#!/usr/bin/env bash
# check_manual.sh PAGE TOOL [COMMANDS]
# A tool's manual page (its source, resources/man/TOOL.1.in) names what the tool's help names:
# each option of the tool's --help, and with COMMANDS each command that --help lists (in the
# page's synopsis and as a command of its own) with each option of that command's --help. A
# page written by hand cannot fall behind the tool unseen.
set -euo pipefail
page=$1 tool=$2 with_commands=${3:-}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
roff() { sed 's/-/\\-/g' <<<"$1"; }   # a name as the page writes it
has() { grep -qF -- "$(roff "$1")" "$page"; }
options_of() {  # the long and short options a help text's Options section names
  sed -n '/^Options/,$p' | grep -oE -- '(^|[][ (|,])(--[a-z][a-z-]*|-[a-zA-Z]\b)' |
    sed 's/^[][ (|,]//' | sort -u
}
for option in $("$tool" --help | options_of); do
  has "$option" || fail "$page does not name $option (from $tool --help)"
done
if [ -n "$with_commands" ]; then
  commands=$("$tool" --help | sed -n '/^Commands:/,/^$/p' | sed -n 's/^  \([a-z][a-z-]*\).*/\1/p')
  [ -n "$commands" ] || fail "$tool --help lists no commands"
  synopsis=$(sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' "$page")
  for command in $commands; do
    grep -qxF -- ".B $(roff "$command")" <<<"$synopsis" || fail "the synopsis lacks $command"
    grep -qE -- "^\.(B|BI) \"?$(roff "$command" | sed 's/\\/\\\\/g')( |\"|$)" "$page" ||
      fail "$page has no entry for $command"
    for option in $("$tool" "$command" --help | options_of); do
      has "$option" || fail "$page does not name $option (from $tool $command --help)"
    done
  done
fi
[ "$failures" -eq 0 ] || exit 1
echo "$page names every command and option of $tool's help"

#!/usr/bin/env bash
# Builds the Debian package (cpack -G DEB) from a build folder, installs it into a clean root
# of its own with dpkg (no container: dpkg --root), and proves the installed tree works: a
# database made with the installed parvex-db, both programs run from the installed tree through
# the terminal front end (one through the environment's drive map, one through a drives.conf),
# each of the three desktop entries opening its window on an X server of its own (Xvfb) as the
# menu starts it, the manual pages read at 80 columns with short NAME lines, the dependencies
# (Depends alone, as --no-install-recommends installs them, hold Qt's X platform plugin and what
# it needs; bash-completion recommended), and desktop-file-validate, appstreamcli validate and
# lintian find no error, no warning and no hardening tag. Its temporary folders go when it ends,
# however it ends.
#
#   scripts/package-test.sh [BUILD_DIR] [--no-build]       # default build/, built first
#
# Exit status 0 when everything holds, 1 when something does not, 77 when a tool it needs is
# missing (scripts/deps.sh installs them all).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build build_first=1
for a in "$@"; do
  case "$a" in
    --no-build) build_first="" ;;
    -*) echo "usage: scripts/package-test.sh [BUILD_DIR] [--no-build]" >&2; exit 2 ;;
    *) build=$a ;;
  esac
done
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli lintian man \
            lexgrog apt-cache Xvfb xwininfo python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "package-test.sh: skipped: $tool is not installed (scripts/deps.sh installs it)"
    exit 77
  fi
done
build=$(cd "$build" && pwd)
[ -f "$build/CMakeCache.txt" ] || { echo "package-test.sh: $build is not a build folder" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/parvex-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
# The tools' own scratch files (lintian leaves one in the temporary folder at every run) go into
# the work folder, and with it.
mkdir "$work/tmp"
export TMPDIR="$work/tmp"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
step() { echo "== $*"; }

if [ -n "$build_first" ]; then
  step "building $build"
  cmake --build "$build" -j"$(nproc)" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
fi

step "cpack -G DEB"
# A package folder of this run's own, so that parallel runs and the build's own never meet.
(cd "$build" && cpack -G DEB -B "$work/cpack") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/cpack/*.deb)
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Section\|Maintainer\|Depends\):/  \1:/p'

step "installing into a clean root with dpkg --root"
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The clean root holds no other package, so its dependencies (libc6, libqt6widgets6, ...) are
# taken from this machine, checked apart below.
dpkg --root="$root" --log=/dev/null --force-depends --force-not-root -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; exit 1; }
dpkg --root="$root" -s parvex | grep -q '^Status: install ok installed' || fail "dpkg does not list parvex as installed"
# Every dependency is one this machine's package database can meet.
missing=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | while read -r pkg; do
  dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q 'install ok installed' || echo "$pkg"
done)
[ -z "$missing" ] || fail "dependencies not installed here: $missing"
# What --no-install-recommends installs (Depends, and theirs, never Recommends) gives a working
# desktop: Qt's X platform plugin and every library it loads, and a font.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ |].*//')
closure=$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
            --no-breaks --no-replaces --no-enhances $depends 2>/dev/null | sed -n 's/^\([^ <][^ ]*\)$/\1/p' |
          sed 's/:.*//' | sort -u)
xcb_plugin=$(dpkg -S '*/qt6/plugins/platforms/libqxcb.so' 2>/dev/null | sed -n '1s/^.*: //p')
if [ -z "$xcb_plugin" ]; then
  fail "no package of this machine holds Qt's X platform plugin (libqxcb.so)"
else
  for file in "$xcb_plugin" $(ldd "$xcb_plugin" | sed -n 's/.* => \(\/[^ ]*\) .*/\1/p'); do
    owner=$(dpkg -S "$(readlink -f "$file")" 2>/dev/null || dpkg -S "$file" 2>/dev/null || true)
    owner=${owner%%:*}
    grep -qx -- "$owner" <<<"$closure" ||
      fail "$file (of ${owner:-no package}) is not installed by the package's Depends alone"
  done
fi
grep -qx -- 'fonts-dejavu-core' <<<"$closure" || grep -q -- '^fonts-' <<<"$closure" ||
  fail "the package's Depends bring no font"
dpkg-deb -f "$deb" Recommends | tr ',' '\n' | grep -qx ' *bash-completion' ||
  fail "bash-completion is not recommended"
# Everything the install rules install is in the package, and nothing else.
cmake --install "$build" --prefix "$work/staged" >/dev/null
diff <(cd "$work/staged" && find . ! -type d | sort) <(cd "$root/usr" && find . ! -type d | sort) \
  >"$work/files.diff" || fail "the package differs from what cmake --install installs: $(cat "$work/files.diff")"
bin="$root/usr/bin"
for f in bin/parvex1 bin/parvex2 bin/parvex-db share/applications/parvex1.desktop \
         share/applications/parvex2.desktop share/icons/hicolor/scalable/apps/parvex2.svg \
         share/icons/hicolor/48x48/apps/parvex1.png share/icons/hicolor/32x32/apps/parvex2.xpm \
         share/metainfo/org.parvex.parvex2.metainfo.xml share/man/man1/parvex-db.1.gz \
         share/bash-completion/completions/parvex-db share/doc/parvex/copyright \
         bin/parvex-monitor share/applications/parvex-monitor.desktop \
         share/man/man1/parvex-monitor.1.gz; do
  [ -e "$root/usr/$f" ] || fail "not installed: /usr/$f"
done

step "the installed programs, through the terminal front end"
export PARVEX_UI=terminal
unset DISPLAY WAYLAND_DISPLAY
for d in C D; do unset "PARVEX_DRIVE_$d"; done
drive="$work/drive-c"
mkdir -p "$drive/KESTRAM/SOURCE/DATA"
"$bin/parvex-db" --version | grep -qx 'parvex-db 1.00 (1.0.0.0)' || fail "parvex-db --version"
"$bin/parvex-db" create "$drive/KESTRAM/SOURCE/DATA/LINDMAR.MDB" --records=5 >/dev/null ||
  fail "the installed parvex-db cannot create a database"
# The record editor marks record 1 and commits it: job name, Edit, record 1, OK, Update.
out=$(printf 'A\nclick cmdEdit\n1\n\nclick cmdEdit\nclose\n' |
      PARVEX_DRIVE_C="$drive" timeout 30 "$bin/parvex2" 2>&1) || fail "parvex2 ended with $?: $out"
grep -q 'text="Modified field to: \[XRecord 1\]"' <<<"$out" || fail "parvex2 did not mark record 1: $out"
"$bin/parvex-db" list "$drive/KESTRAM/SOURCE/DATA/LINDMAR.MDB" | grep -q $'^1\t1\t1\t"XRecord 1"$' ||
  fail "the commit of parvex2 is not in the database"
# The table opener finds the database through a drives.conf alone and moves through it.
mkdir -p "$work/config/parvex"
printf '# the test drive\nC = %s\n' "$drive" >"$work/config/parvex/drives.conf"
out=$(printf 'data Data1 next\nclose\n' |
      XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/none" timeout 30 "$bin/parvex1" 2>&1) ||
  fail "parvex1 ended with $?: $out"
grep -q '^window ' <<<"$out" || fail "parvex1 showed no window: $out"
grep -q '^message ' <<<"$out" && fail "parvex1 reported something: $out"
XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/none" "$bin/parvex-db" drives |
  grep -q "^C: $drive  from $work/config/parvex/drives.conf line 2$" || fail "parvex-db drives"

step "manual pages, at 80 columns"
for page in parvex1 parvex2 parvex-db parvex-monitor; do
  file="$root/usr/share/man/man1/$page.1.gz"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $page: $warnings"
  # Every line fits 80 columns, as the terminal counts them.
  wide=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$file" 2>/dev/null | python3 -c '
import sys, unicodedata
for n, line in enumerate(sys.stdin, 1):
    line = line.rstrip("\n")
    width = sum(2 if unicodedata.east_asian_width(c) in "WF" else 0 if unicodedata.combining(c) else 1 for c in line)
    if width > 80:
        print("line %d, %d columns: %s" % (n, width, line))')
  [ -z "$wide" ] || fail "man $page is wider than 80 columns: $wide"
  # The NAME line is what whatis and apropos show: one short line.
  name=$(lexgrog "$file" | sed 's/^[^"]*"//; s/"$//')
  [ -n "$name" ] && [ "${#name}" -le 72 ] || fail "the NAME line of $page is not one short line: $name"
done
LC_ALL=C.UTF-8 man -l "$root/usr/share/man/man1/parvex-db.1.gz" 2>/dev/null | grep -q 'share-test FOLDER' ||
  fail "the manual page of parvex-db lacks its commands"

step "each desktop entry opens its window (Xvfb)"
# As the menu starts them: the entry's Exec with its field codes gone, no terminal, the drive
# map from the user's drives.conf alone (the database of the tests above).
cat >"$work/entries.sh" <<'ENTRIES'
set -u
root=$1 home=$2
status=0
for entry in parvex1 parvex2 parvex-monitor; do
  exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/$entry.desktop" | sed 's/ %[fFuUdDnNickvm]//g')
  program=${exec_line%% *}
  HOME=$home XDG_CONFIG_HOME=$home/config XDG_CONFIG_DIRS=$home/none XDG_RUNTIME_DIR=$home/run \
    "$root/usr/bin/$program" ${exec_line#"$program"} </dev/null >"$home/$entry.log" 2>&1 &
  pid=$!
  shown=""
  for _ in $(seq 100); do
    ids=$(xwininfo -root -children 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) .*("'"$entry"'" "[^"]*").*/\1/p')
    for id in $ids; do
      if xwininfo -id "$id" | grep -q 'Map State: IsViewable'; then shown=$id; fi
    done
    [ -n "$shown" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$shown" ]; then
    echo "  $entry: window $(xwininfo -id "$shown" | sed -n 's/^xwininfo: Window id: //p')"
  else
    echo "FAIL: the desktop entry $entry ($exec_line) showed no window: $(cat "$home/$entry.log")"
    status=1
  fi
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
done
exit $status
ENTRIES
mkdir -p "$work/home/run" && chmod 700 "$work/home/run" && cp -r "$work/config" "$work/home/config"
unset PARVEX_UI QT_QPA_PLATFORM
testing/with_xvfb.sh -screen 0 1024x768x24 -- bash "$work/entries.sh" "$root" "$work/home" ||
  fail "a desktop entry opened no window"

step "desktop-file-validate, appstreamcli validate, lintian"
desktop-file-validate "$root"/usr/share/applications/*.desktop || fail "desktop-file-validate"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml || fail "appstreamcli validate"
if ! lintian_out=$(lintian --fail-on error,warning --display-info "$deb" 2>&1); then
  fail "lintian reports errors or warnings: $lintian_out"
fi
# The binaries are built as Debian builds its packages (dpkg-buildflags): no hardening tag.
if grep -q 'hardening-' <<<"$lintian_out"; then
  fail "lintian finds binaries built without hardening: $(grep 'hardening-' <<<"$lintian_out")"
fi

if [ "$failures" -ne 0 ]; then
  echo "package-test.sh: $failures check(s) failed"
  exit 1
fi
echo "package-test.sh: $(basename "$deb") installs and works"

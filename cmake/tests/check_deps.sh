#!/usr/bin/env bash
# check_deps.sh DEPS_SH
# scripts/deps.sh installs by need: the demo gets only what building and running the programs
# needs (none of the tests' servers, whose daemons a package would enable), each need holds the
# one before, and every package it names is one this machine knows. What an install enables is
# disabled again, and only that: tried on a root of this test's own.
set -euo pipefail
deps=$1
# shellcheck source=/dev/null
. "$deps"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
demo=$(deps_of demo) walkthrough=$(deps_of walkthrough) test=$(deps_of test)
for pkg in postgresql-15 glusterfs-server openssh-server sshfs libgtest-dev lintian clang xvfb; do
  grep -qx -- "$pkg" <<<"$demo" && fail "the demo installs $pkg, which only the tests need"
done
grep -qx tmux <<<"$walkthrough" || fail "the walkthrough does not get tmux"
[ -z "$(comm -23 <(sort <<<"$demo") <(sort <<<"$walkthrough"))" ] || fail "the walkthrough lacks some of the demo's packages"
[ -z "$(comm -23 <(sort <<<"$walkthrough") <(sort -u <<<"$test"))" ] || fail "the tests lack some of the walkthrough's packages"
# Every name is a package (the tests run where scripts/test.sh installed them all).
for pkg in $test; do
  dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
    fail "deps.sh names $pkg, which is not an installed package here"
done
deps_of nothing >/dev/null 2>&1 && fail "an unknown need is taken"

# A root of its own: one service enabled before the "install", two more (one a systemd unit, one a
# System V script) enabled by it.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/etc/systemd/system/multi-user.target.wants" "$root/etc/rc2.d" "$root/etc/rc3.d"
ln -s /lib/systemd/system/old.service "$root/etc/systemd/system/multi-user.target.wants/old.service"
ln -s ../init.d/olddaemon "$root/etc/rc2.d/S01olddaemon"
before=$(enabled_services "$root")
[ "$before" = $'old.service\nolddaemon' ] || fail "enabled before: [$before]"
ln -s /lib/systemd/system/new.service "$root/etc/systemd/system/multi-user.target.wants/new.service"
ln -s ../init.d/newdaemon "$root/etc/rc2.d/S02newdaemon"
ln -s ../init.d/newdaemon "$root/etc/rc3.d/S02newdaemon"
ln -s ../init.d/newdaemon "$root/etc/rc2.d/K01newdaemon"  # a stop link stays
disabled=$(disable_new_services "$before" "$root" | sort | tr '\n' ' ')
[ "$disabled" = "new.service newdaemon " ] || fail "disabled: [$disabled]"
[ "$(enabled_services "$root")" = "$before" ] || fail "after: [$(enabled_services "$root")]"
[ -L "$root/etc/rc2.d/K01newdaemon" ] || fail "a stop link was removed"
[ -z "$(disable_new_services "$before" "$root")" ] || fail "a second pass disabled more"
[ "$failures" -eq 0 ] || exit 1
echo "deps.sh: demo $(wc -w <<<"$demo"), walkthrough $(wc -w <<<"$walkthrough"), test $(wc -w <<<"$test") packages"

# The Debian packages the project needs, by need. Sourced by the other scripts:
#   install_deps demo          building the programs and running them (scripts/demo.sh)
#   install_deps walkthrough   the demo, and tmux for the two copies side by side
#   install_deps test          everything the tests need too (scripts/test.sh, CI)
# Installs only what is missing (apt-get update first, then --no-install-recommends). A service
# that a package enables (the test servers' own daemons: sshd, PostgreSQL, GlusterFS) is neither
# started during the install nor left enabled afterwards unless it was enabled before; what was
# disabled again is said.
#
# Run as a script, it prints the packages of a need: bash scripts/deps.sh --list demo

# What the build of the programs needs: cmake, g++, make, pkg-config; libsqlite3-dev and libpq-dev
# the engine's storage, qt6-base-dev the desktop front end (and its windows on X: its libraries
# hold Qt's X platform plugin), libedit-dev the terminal front end's line editing and history
# (BSD licensed), libxcb1-dev the desktop front end's display probe and empty titles on X;
# python3 draws the icons at build time; dpkg-dev's dpkg-buildflags the hardening flags.
PARVEX_DEPS_DEMO=(cmake g++ make pkg-config libsqlite3-dev libpq-dev qt6-base-dev libedit-dev
                  libxcb1-dev python3 dpkg-dev)
# The README's walkthrough: two copies side by side in tmux.
PARVEX_DEPS_WALKTHROUGH=(tmux)
# The tests: libgtest-dev; sqlite3 for the bad-input catalogue; jq for the JSON lock report;
# xvfb, xauth, x11-utils (xwininfo) and fonts-dejavu-core for windows on an X server of the tests'
# own, and screenshots; binutils' readelf for the version records; util-linux's setpriv and
# nsenter; tmux for the tests at a terminal; desktop-file-utils, appstream, lintian, man-db and
# file to check the desktop entries, the metainfo, the manual pages and the Debian package;
# clang and libclang-rt-14-dev the fuzzers; postgresql-15 (and its client, psql) the throwaway
# servers of the tests and the benchmark (testing/pg_server.h). The last line is the lab of
# network namespaces (testing/lab.h): the GlusterFS server and client, sshfs with the sshd it
# talks to, and the tools that build the hosts.
PARVEX_DEPS_TEST=(libgtest-dev sqlite3 jq xvfb xauth x11-utils fonts-dejavu-core binutils
                  util-linux tmux desktop-file-utils appstream lintian man-db file clang
                  libclang-rt-14-dev postgresql-15 postgresql-client-15
                  glusterfs-server glusterfs-client sshfs openssh-server openssh-client iproute2 procps)

# The packages of a need, one a line.
deps_of() {
  case "$1" in
    demo) printf '%s\n' "${PARVEX_DEPS_DEMO[@]}" ;;
    walkthrough) deps_of demo; printf '%s\n' "${PARVEX_DEPS_WALKTHROUGH[@]}" ;;
    test) deps_of walkthrough; printf '%s\n' "${PARVEX_DEPS_TEST[@]}" ;;
    *) echo "deps.sh: no such need '$1' (demo, walkthrough, test)" >&2; return 2 ;;
  esac
}

# The services enabled to start at boot under ROOT (default /): systemd's links in its .wants and
# .requires folders, and the start links of the System V run levels. One a line.
enabled_services() {
  local root=${1:-}
  {
    find "$root/etc/systemd/system" -mindepth 2 -maxdepth 2 -type l \
         \( -path '*.wants/*' -o -path '*.requires/*' \) -printf '%f\n' 2>/dev/null
    find "$root"/etc/rc[2-5].d -maxdepth 1 -type l -name 'S*' -printf '%f\n' 2>/dev/null |
      sed 's/^S[0-9]*//'
  } | sort -u
}

# Disables under ROOT each service enabled now that was not enabled in BEFORE (a list as
# enabled_services prints it), and prints what it disabled, one a line. With systemd, systemctl
# disables it; otherwise (a container, a root that is not this system) the links go.
disable_new_services() {
  local before=$1 root=${2:-} service link
  while read -r service; do
    [ -n "$service" ] || continue
    if [ -z "$root" ] && command -v systemctl >/dev/null; then
      systemctl disable --quiet "$service" 2>/dev/null || true
    fi
    for link in "$root"/etc/systemd/system/*.wants/"$service" \
                "$root"/etc/systemd/system/*.requires/"$service"; do
      [ -L "$link" ] && rm -f -- "$link"
    done
    for link in "$root"/etc/rc[2-5].d/S[0-9]*"$service"; do
      [ -L "$link" ] && [ "$(basename "$link" | sed 's/^S[0-9]*//')" = "$service" ] && rm -f -- "$link"
    done
    echo "$service"
  done < <(comm -13 <(printf '%s\n' "$before") <(enabled_services "$root"))
}

install_deps() {
  local need=${1:-test} pkgs
  mapfile -t pkgs < <(deps_of "$need") || return 2
  [ "${#pkgs[@]}" -gt 0 ] || return 2
  local installed
  installed=$(dpkg-query -W -f='${Status}\n' "${pkgs[@]}" 2>/dev/null | grep -c 'install ok installed' || true)
  [ "$installed" -eq "${#pkgs[@]}" ] && return 0

  export DEBIAN_FRONTEND=noninteractive
  echo "== deps.sh: installing what $need needs (${#pkgs[@]} packages, those missing)"
  apt-get update
  # A daemon that a package would start (the tests run their own: the lab's in its own
  # namespaces, each PostgreSQL server in a folder of its own) is refused its start during the
  # install: the standard policy-rc.d hook; one the machine already has is left as it is.
  local policy=/usr/sbin/policy-rc.d made_policy="" status=0 before disabled
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    made_policy=1
  fi
  before=$(enabled_services)
  apt-get install -y --no-install-recommends "${pkgs[@]}" || status=$?
  # Nor does one stay enabled for the next boot, unless it was before.
  disabled=$(disable_new_services "$before")
  if [ -n "$made_policy" ]; then rm -f "$policy"; fi
  if [ -n "$disabled" ]; then
    echo "== deps.sh: not started, and disabled again (they were not enabled before):" $disabled
  else
    echo "== deps.sh: no service was enabled by the install"
  fi
  return "$status"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    --list) deps_of "${2:-test}" ;;
    *) echo "usage: bash scripts/deps.sh --list demo|walkthrough|test (or source it: install_deps NEED)" >&2
       exit 2 ;;
  esac
fi

# The Debian packages the build, the tests and the demo need. Sourced by the other scripts.
install_deps() {
  # What needs each: the build (cmake, g++, make, pkg-config; libsqlite3-dev, libpq-dev the
  # engine's storage, qt6-base-dev the desktop front end and Qt Test; libedit-dev the terminal
  # front end's line editing and history on a terminal, BSD licensed; libxcb1-dev the desktop
  # front end's empty titles on X); the tests (libgtest-dev; sqlite3 for the bad-input catalogue;
  # jq for the JSON lock report; xvfb, xauth and fonts-dejavu-core for windows and screenshots;
  # binutils' readelf for the version records; util-linux's setpriv and nsenter;
  # desktop-file-utils, appstream and lintian to check the desktop entries, the metainfo and the
  # Debian package; dpkg-dev's dpkg-shlibdeps and file for the package's dependencies); clang and
  # libclang-rt-14-dev the fuzzers; python3 draws the icons and writes the tools' manual pages at
  # build time; tmux the README's side-by-side copies and the tests at a terminal. postgresql-15
  # (and its client, psql) the throwaway servers of the tests and the benchmark
  # (testing/pg_server.h). The last line is the lab of network namespaces (testing/lab.h): the
  # GlusterFS server and client, sshfs with the sshd it talks to, and the tools that build the
  # hosts.
  local pkgs=(cmake g++ make pkg-config libsqlite3-dev sqlite3 libgtest-dev qt6-base-dev xvfb
              xauth fonts-dejavu-core clang libclang-rt-14-dev binutils util-linux tmux jq python3
              libedit-dev libxcb1-dev desktop-file-utils appstream lintian dpkg-dev file
              libpq-dev postgresql-15 postgresql-client-15
              glusterfs-server glusterfs-client sshfs openssh-server openssh-client iproute2 procps)
  if dpkg-query -W -f='${Status}\n' "${pkgs[@]}" 2>/dev/null | grep -qv 'install ok installed' ||
     [ "$(dpkg-query -W -f='${Status}\n' "${pkgs[@]}" 2>/dev/null | wc -l)" -ne "${#pkgs[@]}" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    # glusterfs-server, openssh-server and postgresql-15 would start system daemons. The tests
    # run their own (the lab's in its own namespaces, each PostgreSQL server in a folder of its
    # own) and must not meet them, so their start is refused during the install (the standard
    # policy-rc.d hook; one the machine already has is left as it is).
    local policy=/usr/sbin/policy-rc.d made_policy="" status=0
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\nexit 101\n' > "$policy"
      chmod 755 "$policy"
      made_policy=1
    fi
    apt-get install -y --no-install-recommends "${pkgs[@]}" || status=$?
    if [ -n "$made_policy" ]; then rm -f "$policy"; fi
    return "$status"
  fi
}

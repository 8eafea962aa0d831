# The Debian packages the build, the tests and the demo need. Sourced by the other scripts.
install_deps() {
  # libpq-dev is the server backend's client library; postgresql-15 (and its client, psql) the
  # throwaway servers of the tests and the benchmark (testing/pg_server.h). The last line is the
  # lab of network namespaces (testing/lab.h): the GlusterFS server and client, sshfs with the
  # sshd it talks to, and the tools that build the hosts.
  local pkgs=(cmake g++ make pkg-config libsqlite3-dev sqlite3 libgtest-dev libgmock-dev
              libbenchmark-dev qt6-base-dev libxcb1-dev xvfb xauth fonts-dejavu-core
              clang libclang-rt-14-dev binutils util-linux tmux jq desktop-file-utils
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

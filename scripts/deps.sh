# The Debian packages the build, the tests and the demo need. Sourced by the other scripts.
install_deps() {
  local pkgs=(cmake g++ make pkg-config libsqlite3-dev sqlite3 libgtest-dev libgmock-dev
              libbenchmark-dev qt6-base-dev xvfb xauth fonts-dejavu-core
              clang libclang-rt-14-dev binutils util-linux tmux desktop-file-utils)
  if dpkg-query -W -f='${Status}\n' "${pkgs[@]}" 2>/dev/null | grep -qv 'install ok installed' ||
     [ "$(dpkg-query -W -f='${Status}\n' "${pkgs[@]}" 2>/dev/null | wc -l)" -ne "${#pkgs[@]}" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${pkgs[@]}"
  fi
}

#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root), builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/deps.sh
. scripts/deps.sh
install_deps test
# The preset "default" (CMakePresets.json): folder build/, RelWithDebInfo, warnings as errors
# (there and in CI, not for every compiler a user may build with), output on failure, and the
# tests' timeout. As many jobs as this machine has processors. The tests are built even in a
# folder that scripts/demo.sh made without them.
jobs="$(nproc)"
cmake --preset default -DBUILD_TESTING=ON
cmake --build --preset default -j"$jobs"
ctest --preset default -j"$jobs"

#!/usr/bin/env bash
# Installs what the build needs (Debian 12, as root), builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/deps.sh
. scripts/deps.sh
install_deps
# The preset "default" (CMakePresets.json): folder build/, RelWithDebInfo, warnings as errors
# (there and in CI, not for every compiler a user may build with), output on failure, and the
# tests' timeout. As many jobs as this machine has processors.
jobs="$(nproc)"
cmake --preset default
cmake --build --preset default -j"$jobs"
ctest --preset default -j"$jobs"

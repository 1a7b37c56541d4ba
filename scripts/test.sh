#!/usr/bin/env bash
# The project's whole check on a fresh Debian machine: installs what is needed,
# builds the Linux and the Windows targets, and runs both test suites (the
# Windows one under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh

cmake --preset native -G Ninja >/dev/null
cmake --build --preset native -j "$jobs"
cmake --preset windows -G Ninja >/dev/null
cmake --build --preset windows -j "$jobs"

# A release build must configure and build without any test hook.
cmake --preset native-release -G Ninja -DMODEL_SETUP_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j "$jobs"

echo "== Linux tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== Windows tests (Wine)"
export WINEPREFIX=$root/build-windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
bash scripts/wine-prefix.sh "$WINEPREFIX"
ctest --test-dir build-windows --output-on-failure -j "$jobs"
wineserver -k || true

#!/usr/bin/env bash
# Builds the real tool and the stand-ins natively with the test hooks in
# build-drill/ (and, with --with-wine, the Windows build in
# build-drill-windows/, run under Wine), runs the reliability drills against
# them (python3 -m drills: the package in this folder) and prints the figures:
# trials run, faults survived, anything lost.
#
#   bash drills/run.sh [--with-wine]             all drills, full trial counts
#   bash drills/run.sh [--with-wine] --quick     few trials, injected limits only
#   bash drills/run.sh --only crash stall ...    some drills only
#                      (crash, wine, show, disk, stall, neighbours, soak,
#                      twin, cut)
#
# The full-disk drill mounts small tmpfs file systems and is skipped (and says
# so) when not run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${DRILL_BUILD_DIR:-$PWD/build-drill}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMODEL_SETUP_TEST_HOOKS=ON >/dev/null
fi
# store_names_json: the store's names as the library builds them, for the drills.
cmake --build "$build" --target model_setup ollama_standin model_hub_standin store_names_json -j "$(nproc)" >/dev/null

extra=()
if [ "${1:-}" = "--with-wine" ]; then
  shift
  wbuild=${DRILL_WINDOWS_BUILD_DIR:-$PWD/build-drill-windows}
  if [ ! -f "$wbuild/build.ninja" ]; then
    cmake -S . -B "$wbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMODEL_SETUP_TEST_HOOKS=ON \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" >/dev/null
  fi
  cmake --build "$wbuild" --target model_setup ollama_standin -j "$(nproc)" >/dev/null
  bash scripts/wine-prefix.sh "$wbuild/wineprefix" >/dev/null
  extra=(--win-bin "$wbuild/bin" --wine-prefix "$wbuild/wineprefix")
fi
exec python3 -B -m drills --bin "$build/bin" --store-names "$build/store_names.json" "${extra[@]}" "$@"

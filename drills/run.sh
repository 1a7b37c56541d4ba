#!/usr/bin/env bash
# Runs the reliability drills against the real tool and stand-ins, built
# natively with the test hooks in build-drill/, and prints the figures.
#
#   bash drills/run.sh            all drills, full trial counts (about 10 minutes)
#   bash drills/run.sh --quick    few trials, injected limits only (about 2 minutes)
#   bash drills/run.sh --only crash stall ...   some drills only
#
# The full-disk drill mounts small tmpfs file systems and is skipped (and says
# so) when not run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${DRILL_BUILD_DIR:-$PWD/build-drill}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMODEL_SETUP_TEST_HOOKS=ON >/dev/null
fi
cmake --build "$build" --target model_setup ollama_standin model_hub_standin -j "$(nproc)" >/dev/null
exec python3 drills/drill.py --bin "$build/bin" "$@"

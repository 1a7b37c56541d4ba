"""Reliability drills for the model setup tool, run against the real binaries.

Each drill builds throw-away worlds (world.py), starts the stand-in hub and the
real tool headless (--no-window) with the stand-in Ollama runtime, injures it
and checks what is left. A clean reference run comes first; the figures are
printed at the end, and the status is 1 when any check failed or anything was
lost.

  python3 -m drills --bin BUILD/bin [--win-bin WINBUILD/bin --wine-prefix DIR]
                    [--store-names FILE] [--quick] [--only NAME ...] [--trials N]
"""

import argparse
import sys
import time
from pathlib import Path

from . import crash, cut, disk, neighbours, segments, show, soak, stall, twin, wine
from .world import MIB, Drills, StoreNames, Wine

# In the order they run.
DRILLS = {
    "crash": crash.run,
    "wine": wine.run,
    "show": show.run,
    "disk": disk.run,
    "stall": stall.run,
    "neighbours": neighbours.run,
    "soak": soak.run,
    "twin": twin.run,
    "cut": cut.run,
    "segments": segments.run,
}


def options():
    parser = argparse.ArgumentParser(prog="python3 -m drills")
    parser.add_argument("--bin", type=Path, required=True)
    parser.add_argument("--store-names", type=Path, default=None,
                        help="the store_names.json of the build (default: beside BIN)")
    parser.add_argument("--quick", action="store_true", help="few trials, injected limits only")
    # A misspelt name would run no drill and report success.
    parser.add_argument("--only", nargs="*", default=None, choices=DRILLS, metavar="NAME",
                        help="among: " + ", ".join(DRILLS))
    parser.add_argument("--trials", type=int, default=None)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--win-bin", type=Path, default=None, help="the Windows build's bin/, for the Wine drill")
    parser.add_argument("--wine-prefix", type=Path, default=None)
    args = parser.parse_args()
    args.bin = args.bin.resolve()
    if args.store_names is None:
        args.store_names = args.bin.parent / "store_names.json"
    args.model_size = 64 * MIB
    args.rate = 16 * MIB  # about four seconds per transfer
    if args.trials is None:
        args.trials = 6 if args.quick else 30
    args.migration_trials = 2 if args.quick else 6
    args.soak = 5 if args.quick else 50
    args.wine_trials = 3 if args.quick else 8
    return args


def main():
    args = options()
    if args.only:
        chosen = set(args.only)
    else:
        chosen = set(DRILLS) - {"wine"}
        # The Wine drill joins the others when the Windows build is given.
        if args.only is None and args.win_bin:
            chosen.add("wine")
    drills = Drills(args, StoreNames(args.store_names),
                    Wine(args.win_bin, args.wine_prefix) if args.win_bin and args.wine_prefix else None)
    started = time.monotonic()

    drills.run_reference()
    print(f"== reference run: ready in {drills.reference_seconds:.1f} s", flush=True)
    try:
        for name, run in DRILLS.items():
            if name in chosen:
                run(drills)
    finally:
        drills.cleanup()

    figures = drills.results.figures()
    print(f"\ntrials run: {figures['trials']}, faults survived: {figures['faults_survived']}, "
          f"failed checks: {figures['failed_checks']}, anything lost: "
          f"{'none' if figures['lost'] == 0 else figures['lost']} ({time.monotonic() - started:.0f} s)")
    for failure in drills.results.failures:
        print("  - " + failure)
    return 0 if drills.results.passed() else 1


if __name__ == "__main__":
    sys.exit(main())

"""Drill: the crash drill's kills of the Windows build under Wine (a SIGKILL of
the tool's Wine process ends it without any clean-up, as TerminateProcess
does). Two migration trials; the trials run one at a time, since Wine gives
every Windows process the prefix's own LOCALAPPDATA.
"""

from . import crash

MIGRATION_TRIALS = 2


def run(drills):
    if drills.wine:
        crash.run_trials(drills, drills.args.wine_trials, MIGRATION_TRIALS, wine=True)
    else:
        print("== crash at random points under Wine: skipped (no --win-bin and --wine-prefix)")

"""Twin-start drill: two real tools on one model root, the second started a
random 0 to 5 s after the first, as a user who starts the installer twice or
presses "retry" in the main program while the installer's tool still runs.

Each trial, natively and (given the Windows build) under Wine: both tools must
end ready; the hub must have served one transfer from byte 0, the second tool
making at most one request from past byte 0 or none; the store must be that of
a clean run, with no partial file, no temporary file of ours and no Ollama
process of ours left. Figures: trials, how many second tools waited for the first, the
transfers served, the gaps and the times.
"""

import random
import threading
import time

from .world import describe

WAIT_LINE = "另一个模型准备程序正在运行，等待其完成后继续..."
INSTALLED_LINE = "已检测到翻译模型：qwen3:8b，无需重复下载。"
TRIALS = 10


def run_to_end(world, outcomes, key):
    outcomes[key] = world.run_tool(timeout=300)


def trial(drills, number, wine):
    results = drills.results
    check = results.check
    rng = random.Random(number * 104729 + (1 if wine else 0))
    gap = rng.uniform(0.0, 5.0)
    world = drills.world(wine)
    figures = {"gap": gap, "waited": False, "transfers": 0, "seconds": 0.0}
    what = f"twin{' (wine)' if wine else ''} {number} (gap {gap:.1f} s)"
    try:
        hub = world.start_hub(["--rate", str(drills.args.rate)])
        outcomes = {}
        first = threading.Thread(target=run_to_end, args=(world, outcomes, "first"))
        second = threading.Thread(target=run_to_end, args=(world, outcomes, "second"))
        started = time.monotonic()
        first.start()
        time.sleep(gap)
        second.start()
        first.join()
        second.join()
        figures["seconds"] = time.monotonic() - started
        results.count("trials")
        (rc_a, out_a, _, _), (rc_b, out_b, err_b, _) = outcomes["first"], outcomes["second"]
        ok = check(rc_a == 0, f"{what}: the first tool ends ready (status {rc_a}) {out_a[-300:]}")
        ok &= check(rc_b == 0, f"{what}: the second tool ends ready (status {rc_b}) {out_b[-300:]}")
        # Whichever got the root first did the work; the other one waited or
        # came after it.
        figures["waited"] = WAIT_LINE in out_a or WAIT_LINE in out_b
        requests = hub.requests()
        whole = [r for r in requests
                 if (r["headers"].get("Range") or r["headers"].get("range") or "").startswith("bytes=0-")]
        figures["transfers"] = len(requests)
        ok &= check(len(whole) == 1, f"{what}: one transfer from byte 0 ({len(whole)})")
        ok &= check(len(requests) <= 2, f"{what}: the second tool makes at most one Range request "
                    f"({len(requests)} requests)")
        ok &= check(INSTALLED_LINE in out_a or INSTALLED_LINE in out_b,
                    f"{what}: the later tool finds the model installed")
        ok &= drills.check_exact_store(world, what)
        ok &= check(not world.partial().exists(), f"{what}: no partial file left")
        strays = [p for p in world.model_root.rglob("*") if ".tmp-" in p.name]
        ok &= check(not strays, f"{what}: no temporary file of ours left ({strays})")
        ok &= check(world.servers_gone(), f"{what}: no Ollama process of ours left "
                    f"({describe(world.server_pids())})")
        results.trial_ended(ok, world.blob(hub.sha256))
    finally:
        world.cleanup()
    return figures


def run(drills):
    builds = [False] + ([True] if drills.wine else [])
    trials = 3 if drills.args.quick else TRIALS
    for wine in builds:
        where = " under Wine" if wine else ""
        print(f"== twin start{where}: {trials} trials, gaps 0 to 5 s", flush=True)
        rows = [trial(drills, number, wine) for number in range(trials)]
        waited = sum(1 for row in rows if row["waited"])
        transfers = sum(row["transfers"] for row in rows)
        gaps = ", ".join(f"{row['gap']:.1f}" for row in rows)
        longest = max(row["seconds"] for row in rows)
        print(f"  {trials} trials: second tool waited in {waited}, hub requests {transfers} in all "
              f"(one transfer per trial), gaps {gaps} s, longest pair {longest:.1f} s", flush=True)
    if len(builds) == 1:
        print("== twin start under Wine: skipped (no --win-bin and --wine-prefix)")

"""Drill: the tool killed while its `show` check hangs (the stand-in's
OLLAMA_STANDIN_SHOW_HANG), natively and, given the Windows build, under Wine:
no `ollama show` may outlive it, and the next run ends ready with an exact
store.
"""

import os
import signal
import time
from pathlib import Path

from .world import describe


def trial(drills, wine):
    """Kills the tool while its `show` check hangs: nothing of ours may stay."""
    results = drills.results
    world = drills.world(wine)
    where = "under Wine" if wine else "native"
    try:
        world.start_hub()
        world.env["OLLAMA_STANDIN_SHOW_HANG"] = "1"
        proc = world.start_tool()
        deadline = time.monotonic() + 120
        show_seen = False
        while time.monotonic() < deadline and proc.poll() is None:
            if any(b"show" in Path(f"/proc/{pid}/cmdline").read_bytes() for pid in world.server_pids()
                   if Path(f"/proc/{pid}").exists()):
                show_seen = True
                break
            time.sleep(0.05)
        time.sleep(0.2)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
        results.count("trials")
        ok = results.check(show_seen, f"show kill ({where}): the hanging show check was reached")
        ok &= results.check(world.servers_gone(), f"show kill ({where}): no Ollama process of ours outlives the "
                            f"tool killed during its show check (left: {describe(world.server_pids())})")
        for pid in world.server_pids():
            os.kill(pid, signal.SIGKILL)
        del world.env["OLLAMA_STANDIN_SHOW_HANG"]
        rc, out, err, _ = world.run_tool()
        ok &= results.check(rc == 0, f"show kill ({where}): the next run ends ready (status {rc}) {out[-300:]}")
        ok &= drills.check_exact_store(world, f"show kill ({where})")
        if ok:
            results.count("faults_survived")
    finally:
        world.cleanup()


def run(drills):
    print("== kill during a hanging show check", flush=True)
    trial(drills, wine=False)
    if drills.wine:
        trial(drills, wine=True)

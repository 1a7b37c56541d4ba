"""Drill: soak. Many runs of the installed road and of a failed road (the hub
answers 503): the same status and the same log every time, no Ollama process
left after any run, and the hub's open handles level.
"""

import os


def proc_counts(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def normalised(out, world):
    return out.replace(str(world.base), "<world>")


def run(drills):
    args, results = drills.args, drills.results
    check = results.check
    print(f"== soak: {args.soak} runs of the installed road and {args.soak} of a failed road", flush=True)
    for road in ("installed", "failed"):
        world = drills.world()
        try:
            if road == "installed":
                world.env["PARLAVO_TEST_MODEL_SHA256"] = drills.reference_world.hub.sha256
                world.seed_store(drills.reference_world)
                hub = None
            else:
                # The hub answers every request with 503: three attempts, then failed.
                hub = world.start_hub(["--fault", "error-status", "--error-status", "503"])
            outputs = set()
            statuses = set()
            hub_counts = []
            for i in range(args.soak):
                rc, out, err, _ = world.run_tool(timeout=120)
                results.count("trials")
                statuses.add(rc)
                outputs.add(normalised(out, world))
                check(world.servers_gone(3), f"soak {road} run {i}: no Ollama server left")
                if hub:
                    hub_counts.append(proc_counts(hub.proc.pid))
            expected = 0 if road == "installed" else 2
            ok = check(statuses == {expected}, f"soak {road}: every run gives {expected} (got {sorted(statuses)})")
            ok &= check(len(outputs) == 1, f"soak {road}: the same log every time ({len(outputs)} different)")
            if hub_counts:
                threads = [t for t, _ in hub_counts]
                fds = [f for _, f in hub_counts]
                ok &= check(max(fds[5:] or fds) <= fds[0] + 2,
                            f"soak {road}: the hub's open handles stay level ({fds[0]} -> {fds[-1]})")
                print(f"  hub threads {threads[0]} -> {threads[-1]}, handles {fds[0]} -> {fds[-1]}")
            if ok:
                results.count("faults_survived", args.soak)
            print(f"  {road}: {args.soak} runs, status {sorted(statuses)}, {len(outputs)} distinct log(s)")
        finally:
            world.cleanup()

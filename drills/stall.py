"""Drill: a stalled link. The hub sends 5 MiB of the body and then nothing:
with a 500 ms per-wait limit the attempt ends, the retry asks for the rest
and the run ends ready; without --quick once more with the real 30 s limit.
"""

from .world import MIB


def trial(drills, real_limit):
    results = drills.results
    check = results.check
    label = "real 30 s limit" if real_limit else "injected 500 ms limit"
    print(f"== stalled link ({label})", flush=True)
    world = drills.world()
    try:
        cut = 5 * MIB + 123
        stall_ms = 45000 if real_limit else 20000
        hub = world.start_hub(["--fault", "stall-body", "--cut-bytes", str(cut), "--stall-ms", str(stall_ms),
                               "--fault-requests", "1"])
        # One stream, whose stall is the attempt's end: with 59 MiB left after
        # the stall, several connections would fetch the rest instead.
        world.env["PARLAVO_TEST_SEGMENT_CONNECTIONS"] = "1"
        if real_limit:
            world.env.pop("PARLAVO_TEST_REQUEST_TIMEOUT_MS")
        else:
            world.env["PARLAVO_TEST_REQUEST_TIMEOUT_MS"] = "500"
        rc, out, err, seconds = world.run_tool(timeout=200)
        results.count("trials")
        requests = hub.requests()
        ok = check(rc == 0, f"stall ({label}): ready after the retry (status {rc}) {out[-400:]}")
        ok &= check("模型下载中断，正在断点续传（第 1 次重试）" in out, f"stall ({label}): the retry line")
        ok &= check(len(requests) >= 2 and requests[1]["headers"].get("Range", "").startswith(f"bytes={cut}-"),
                    f"stall ({label}): the retry resumed from {cut} bytes")
        bound = 60 if real_limit else 15
        ok &= check(seconds < bound, f"stall ({label}): ended in {seconds:.1f} s, within {bound} s")
        if real_limit:
            ok &= check(seconds > 29, f"stall ({label}): the wait lasted the whole limit ({seconds:.1f} s)")
        ok &= drills.check_exact_store(world, f"stall ({label})")
        if ok:
            results.count("faults_survived")
        print(f"  ended in {seconds:.1f} s")
    finally:
        world.cleanup()


def run(drills):
    trial(drills, real_limit=False)
    if not drills.args.quick:
        trial(drills, real_limit=True)

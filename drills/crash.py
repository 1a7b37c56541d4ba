"""Drill: the tool killed with SIGKILL at random points of a download or a
migration run, and then run again.

Half the kills fall at a random moment of the whole run, half late in it; a
quarter of the download runs are killed when a line that marks a step
appears. After each kill no Ollama process of ours may be left and a partial
file must hold only the model's first bytes; the next run must end ready with
an exact store, resuming from the partial file's size when one was left.
The Wine drill (wine.py) runs the same trials of the Windows build.
"""

import concurrent.futures
import json
import random
import shutil
import signal
import threading
import time
import urllib.request

from .world import describe

PHASES = [
    ("transfer", "正在从国内魔搭下载"),
    ("digest", "模型下载完成，正在校验文件完整性"),
    ("registration", "正在将翻译模型写入"),
    ("verification", "正在验证翻译模型"),
]


TRIGGERS = [
    ("end of transfer", "100% · "),
    ("digest", "模型下载完成，正在校验文件完整性"),
    ("registration", "正在将翻译模型写入"),
    ("registered", "翻译模型已注册到 Ollama"),
]


def phase_of(lines):
    phase = "start-up"
    for line in lines:
        for name, marker in PHASES:
            if marker in line:
                phase = name
        if "检测到旧模型位置" in line:
            phase = "migration"
    return phase


def trial(drills, number, migration, wine=False):
    args, results = drills.args, drills.results
    world = drills.world(wine)
    result = {"phase": None, "resumed_checked": False, "server_at_kill": False}
    try:
        hub = world.start_hub(["--rate", str(args.rate)])
        previous = None
        if migration:
            # An earlier installation holding a complete model blob.
            previous = world.base / "旧版" / "models"
            earlier_blob = drills.names.blob(previous, hub.sha256)
            earlier_blob.parent.mkdir(parents=True)
            with urllib.request.urlopen(hub.url) as reply, open(earlier_blob, "wb") as f:
                shutil.copyfileobj(reply, f)
        rng = random.Random(number * 7919 + 17)
        # Half the kills anywhere in a run, half late, where the rename, the
        # digest and the registration happen.
        span = (drills.reference_seconds if not migration else 1.5) * (2.0 if wine else 1.0)
        moment = rng.uniform(0.05, span) if number % 2 == 0 else rng.uniform(span * 0.8, span * 1.05)
        proc = world.start_tool(previous)
        lines = []
        # A quarter of the kills wait for a line that marks a step: the last
        # byte received (the rename follows at once), the digest, the blob's
        # move into the store, the confirmed registration.
        trigger = TRIGGERS[(number // 4) % len(TRIGGERS)] if number % 4 == 3 and not migration else None
        triggered = threading.Event()

        def read(stream):
            for raw in stream:
                line = raw.decode("utf-8", "replace")
                lines.append(line)
                if trigger and trigger[1] in line:
                    triggered.set()

        readers = [threading.Thread(target=read, args=(stream,), daemon=True) for stream in (proc.stdout, proc.stderr)]
        for reader in readers:
            reader.start()
        if trigger:
            triggered.wait(60)
            time.sleep(rng.uniform(0, 0.03))
        else:
            time.sleep(moment)
        result["server_at_kill"] = bool(world.server_pids())
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        for reader in readers:
            reader.join(2)
        if trigger:
            result["phase"] = trigger[0]
        else:
            result["phase"] = phase_of(lines)
        results.count("trials")
        results.check(world.servers_gone(), f"trial {number} ({result['phase']}, {moment:.2f} s): no Ollama process "
                      f"of ours (server or show) outlives the killed tool (left: {describe(world.server_pids())})")

        partial = world.partial()
        held = partial.stat().st_size if partial.exists() else 0
        if held:
            # Every byte written before the kill is the model's own.
            with open(partial, "rb") as f, urllib.request.urlopen(
                    urllib.request.Request(hub.url, headers={"Range": f"bytes=0-{held - 1}"})) as reply:
                if not results.check(f.read() == reply.read(), f"trial {number}: the partial file holds the model's bytes"):
                    results.count("lost")
        requests_before = len(hub.requests())

        rc, out, err, _ = world.run_tool(previous)
        ok = results.check(rc == 0, f"trial {number} ({result['phase']}): the second run ends ready (status {rc}) "
                           f"{out[-300:]}")
        ok &= drills.check_exact_store(world, f"trial {number}")
        later = hub.requests()[requests_before:]
        if held and later and not migration:
            ranges = later[0]["headers"].get("Range") or later[0]["headers"].get("range")
            ok &= results.check((ranges or "").startswith(f"bytes={held}-"),
                                f"trial {number}: the second run resumed from {held} bytes (asked {ranges})")
            result["resumed_checked"] = True
        results.check(world.servers_gone(), f"trial {number}: no Ollama server left after the second run")
        results.trial_ended(ok, world.blob(hub.sha256))
    finally:
        world.cleanup()
    return result


def run_trials(drills, trials, migrations, wine=False):
    where = " under Wine" if wine else ""
    print(f"== crash at random points{where}: {trials} download trials, {migrations} migration trials", flush=True)
    phases = {}
    resumed = 0
    servers = 0
    jobs = [(t, False) for t in range(trials)] + [(1000 + t, True) for t in range(migrations)]
    # Wine gives every Windows process the prefix's own LOCALAPPDATA, so the
    # Wine trials share one marker file and run one at a time.
    with concurrent.futures.ThreadPoolExecutor(max_workers=1 if wine else drills.args.parallel) as pool:
        for result in pool.map(lambda job: trial(drills, *job, wine=wine), jobs):
            phases[result["phase"]] = phases.get(result["phase"], 0) + 1
            resumed += result["resumed_checked"]
            servers += result["server_at_kill"]
    print(f"  kills by phase: {json.dumps(phases, ensure_ascii=False)}; resumes checked against the hub log: "
          f"{resumed}; kills with our server running: {servers}")


def run(drills):
    run_trials(drills, drills.args.trials, drills.args.migration_trials)

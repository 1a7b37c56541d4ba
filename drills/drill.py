#!/usr/bin/env python3
"""Reliability drills for the model setup tool, run against the real binaries.

Each drill builds a throw-away world (a directory with a Chinese component,
HOME and LOCALAPPDATA pointed into it, its own loopback ports), starts the
stand-in hub and the real tool headless (--no-window) with the stand-in Ollama
runtime, injures it and checks what is left. Figures are printed at the end;
the status is 1 when any check failed.

  drill.py --bin BUILD/bin [--win-bin WINBUILD/bin --wine-prefix DIR] [--quick]
           [--only NAME ...] [--trials N]
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

# Drills in modules of their own import this one by name.
sys.modules.setdefault("drill", sys.modules[__name__])

MODEL_NAME_DIR = ("manifests", "registry.ollama.ai", "library", "qwen3", "8b")
FILE_NAME = "Qwen3-8B-Q4_K_M.gguf"
MIB = 1048576

figures = {"trials": 0, "faults_survived": 0, "inputs_tried": 0, "lost": 0, "failed_checks": 0}
figures_lock = threading.Lock()
failures = []


def count(name, n=1):
    with figures_lock:
        figures[name] += n


def check(condition, what):
    if not condition:
        with figures_lock:
            figures["failed_checks"] += 1
            failures.append(what)
        print("  FAILED: " + what, flush=True)
    return condition


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(4 * MIB), b""):
            digest.update(piece)
    return digest.hexdigest()


def standin_pids(exe):
    """Processes whose program is the given stand-in copy."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == str(exe):
                pids.append(int(entry))
        except OSError:
            pass
    return pids


def describe(pids):
    texts = []
    for pid in pids:
        try:
            texts.append(f"{pid}: " + Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(
                "utf-8", "replace").strip())
        except OSError:
            texts.append(f"{pid}: gone")
    return "; ".join(texts) or "none"


def wait_gone(world, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not world.server_pids():
            return True
        time.sleep(0.05)
    return not world.server_pids()


class Hub:
    """model_hub_standin serving a generated model of `size` bytes."""

    def __init__(self, bin_dir, world, size, seed=7, extra=()):
        self.log = world / "hub-requests.jsonl"
        port_file = world / "hub-port"
        self.proc = subprocess.Popen(
            [str(bin_dir / "model_hub_standin"), "--size", str(size), "--seed", str(seed), "--log", str(self.log),
             "--port-file", str(port_file), "--print-sha256", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = self.proc.stdout.readline().strip()
        self.sha256 = self.proc.stdout.readline().strip()
        if not self.url.startswith("http"):
            raise RuntimeError("the hub stand-in did not start")

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text(encoding="utf-8").splitlines() if line.strip()]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class World:
    """One throw-away installation: home, state directory, store, runtime copy."""

    def __init__(self, bin_dir, base=None, size=64 * MIB):
        self.bin_dir = bin_dir
        self.outer = Path(tempfile.mkdtemp(prefix="drill-", dir=base))
        self.base = self.outer / "用户 张三"
        for d in ("home", "localappdata", "drives/C", "程序", "tmp"):
            (self.base / d).mkdir(parents=True, exist_ok=True)
        self.model_root = self.base / "存储" / "models"
        self.ollama = self.base / "程序" / "ollama"
        shutil.copy2(bin_dir / "ollama_standin", self.ollama)
        self.size = size
        self.ollama_port = free_port()
        self.env = dict(os.environ)
        self.env.update({
            "HOME": str(self.base / "home"),
            "LOCALAPPDATA": str(self.base / "localappdata"),
            # The world lies in the system's temporary directory, which the
            # tool refuses as a model root; its own temporary directory is
            # inside the world instead.
            "TMPDIR": str(self.base / "tmp"),
            "PARLAVO_TEST_FIXED_DRIVES": str(self.base / "drives" / "C"),
            "PARLAVO_TEST_OLLAMA_PORT": str(self.ollama_port),
            "PARLAVO_TEST_MODEL_SIZE": str(size),
            "PARLAVO_TEST_SECOND_MS": "20",
            "PARLAVO_TEST_PROBE_TIMEOUT_MS": "300",
            "PARLAVO_TEST_REQUEST_TIMEOUT_MS": "3000",
        })
        self.env.pop("OLLAMA_MODELS", None)
        self.env.pop("OLLAMA_HOST", None)
        self.hub = None

    def server_pids(self):
        """Our Ollama stand-in's processes in this world (serve, and show while it runs)."""
        return standin_pids(self.ollama)

    def start_hub(self, extra=(), seed=7):
        self.hub = Hub(self.bin_dir, self.base, self.size, seed, extra)
        self.env["PARLAVO_TEST_MODEL_URL"] = self.hub.url
        self.env["PARLAVO_TEST_MODEL_SHA256"] = self.hub.sha256
        return self.hub

    def tool_args(self, previous_root=None):
        args = [str(self.bin_dir / "model_setup"), "--no-window", "--model-root", str(self.model_root)]
        if previous_root:
            args += ["--previous-root", str(previous_root)]
        return args + [str(self.ollama)]

    def start_tool(self, previous_root=None):
        return subprocess.Popen(self.tool_args(previous_root), env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def run_tool(self, previous_root=None, timeout=300):
        started = time.monotonic()
        proc = self.start_tool(previous_root)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            return None, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), time.monotonic() - started
        return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), time.monotonic() - started

    # ---- Store state ------------------------------------------------------
    def download_dir(self):
        return self.model_root.parent / "downloads"

    def partial(self):
        return self.download_dir() / (FILE_NAME + ".part")

    def blob(self, sha256):
        return self.model_root / "blobs" / ("sha256-" + sha256)

    def manifest(self):
        return self.model_root.joinpath(*MODEL_NAME_DIR)

    def store_snapshot(self):
        """Every file under the model root and the download directory, with its size and digest."""
        snapshot = {}
        for top in (self.model_root, self.download_dir()):
            if not top.exists():
                continue
            for path in sorted(top.rglob("*")):
                if path.is_file() and path.suffix != ".lock":
                    snapshot[str(path.relative_to(self.base))] = (path.stat().st_size, sha256_of(path))
        return snapshot

    def records(self):
        """Manifest bytes and the config blob's bytes, as the registration wrote them."""
        manifest = self.manifest().read_bytes()
        config_digest = json.loads(manifest)["config"]["digest"].replace(":", "-")
        return manifest, (self.model_root / "blobs" / config_digest).read_bytes()

    def cleanup(self):
        if self.hub:
            self.hub.stop()
        # A process of ours that a check found left behind ends with its world.
        for pid in self.server_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.outer, ignore_errors=True)


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


_booted_prefixes = set()


def boot_wine_prefix(prefix):
    """Starts the prefix's wineserver for good, and Wine's own services with
    it, away from any pipe: services that a tool's run starts inherit its
    output pipes and keep them open after the tool has ended, so reading its
    output to the end would wait for ever."""
    if prefix in _booted_prefixes:
        return
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all")
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-p"], env=env, **quiet)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=env, timeout=120, **quiet)
    _booted_prefixes.add(prefix)


class WineWorld(World):
    """The same world for the Windows build of the tool and the runtime
    stand-in, run under Wine; the hub stays a native program."""

    def __init__(self, bin_dir, win_bin, prefix, size=64 * MIB):
        boot_wine_prefix(prefix)
        super().__init__(bin_dir, size=size)
        self.win_bin = win_bin
        self.ollama = self.base / "程序" / "ollama.exe"
        shutil.copy2(win_bin / "ollama_standin.exe", self.ollama)
        # Wine keeps its own home and temporary directory; the Windows side
        # gets the world's.
        self.env["HOME"] = os.environ.get("HOME", "")
        self.env.pop("TMPDIR", None)
        self.env.update({
            "WINEPREFIX": str(prefix), "WINEDEBUG": "-all",
            "LOCALAPPDATA": windows_path(self.base / "localappdata"),
            "USERPROFILE": windows_path(self.base / "home"),
            "TMP": windows_path(self.base / "tmp"), "TEMP": windows_path(self.base / "tmp"),
            "PARLAVO_TEST_FIXED_DRIVES": windows_path(self.base / "drives" / "C"),
        })

    def tool_args(self, previous_root=None):
        args = ["wine", str(self.win_bin / "model_setup.exe"), "--no-window", "--model-root",
                windows_path(self.model_root)]
        if previous_root:
            args += ["--previous-root", windows_path(previous_root)]
        return args + [windows_path(self.ollama)]

    def server_pids(self):
        # Under Wine the program of every process is the loader; the command
        # line names the Windows program.
        marker = self.outer.name.encode()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                cmdline = Path(f"/proc/{entry}/cmdline").read_bytes()
            except OSError:
                continue
            if marker in cmdline and b"ollama.exe" in cmdline and b"model_setup" not in cmdline:
                pids.append(int(entry))
        return pids


def check_exact_store(world, reference, what):
    """The model blob's digest and the records' bytes are those of a clean run."""
    sha = world.hub.sha256 if world.hub else world.env["PARLAVO_TEST_MODEL_SHA256"]
    blob = world.blob(sha)
    ok = check(blob.is_file() and blob.stat().st_size == world.size and sha256_of(blob) == sha,
               f"{what}: model blob present with the right digest")
    try:
        manifest, config = world.records()
    except (OSError, ValueError, KeyError) as e:
        check(False, f"{what}: records readable ({e})")
        return False
    ok &= check(manifest == reference[0], f"{what}: manifest bytes as in a clean run")
    ok &= check(config == reference[1], f"{what}: config blob bytes as in a clean run")
    config_digest = json.loads(manifest)["config"]["digest"].split(":")[1]
    ok &= check(hashlib.sha256(config).hexdigest() == config_digest, f"{what}: config blob matches its digest")
    return ok


def seed_installed_store(world, bin_dir, reference_world):
    """Copies a finished store from a clean run into `world`."""
    shutil.copytree(reference_world.model_root, world.model_root, dirs_exist_ok=True)


# ---- Drill: a clean reference run -------------------------------------------

def reference_run(args):
    world = World(args.bin, size=args.model_size)
    try:
        world.start_hub(["--rate", str(args.rate)])
        rc, out, err, seconds = world.run_tool()
        check(rc == 0, f"reference run ends ready (status {rc}): {out[-400:]}")
        records = world.records() if rc == 0 else (b"", b"")
    except BaseException:
        world.cleanup()
        raise
    return world, records, seconds


# ---- Drill a: crash at random points ----------------------------------------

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


def crash_trial(args, reference, reference_seconds, trial, migration, wine=False):
    world = WineWorld(args.bin, args.win_bin, args.wine_prefix, args.model_size) if wine else World(
        args.bin, size=args.model_size)
    result = {"phase": None, "resumed_checked": False, "server_at_kill": False}
    try:
        hub = world.start_hub(["--rate", str(args.rate)])
        previous = None
        if migration:
            # An earlier installation holding a complete model blob.
            previous = world.base / "旧版" / "models"
            (previous / "blobs").mkdir(parents=True)
            url = hub.url
            with urllib.request.urlopen(url) as reply, open(previous / "blobs" / ("sha256-" + hub.sha256), "wb") as f:
                shutil.copyfileobj(reply, f)
        rng = random.Random(trial * 7919 + 17)
        # Half the kills anywhere in a run, half late, where the rename, the
        # digest and the registration happen.
        span = (reference_seconds if not migration else 1.5) * (2.0 if wine else 1.0)
        moment = rng.uniform(0.05, span) if trial % 2 == 0 else rng.uniform(span * 0.8, span * 1.05)
        proc = world.start_tool(previous)
        lines = []
        # A quarter of the kills wait for a line that marks a step: the last
        # byte received (the rename follows at once), the digest, the blob's
        # move into the store, the confirmed registration.
        trigger = TRIGGERS[(trial // 4) % len(TRIGGERS)] if trial % 4 == 3 and not migration else None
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
        count("trials")
        check(wait_gone(world), f"trial {trial} ({result['phase']}, {moment:.2f} s): no Ollama process of ours "
              f"(server or show) outlives the killed tool (left: {describe(world.server_pids())})")

        partial = world.partial()
        held = partial.stat().st_size if partial.exists() else 0
        if held:
            # Every byte written before the kill is the model's own.
            with open(partial, "rb") as f, urllib.request.urlopen(
                    urllib.request.Request(hub.url, headers={"Range": f"bytes=0-{held - 1}"})) as reply:
                if not check(f.read() == reply.read(), f"trial {trial}: the partial file holds the model's bytes"):
                    count("lost")
        requests_before = len(hub.requests())

        rc, out, err, _ = world.run_tool(previous)
        ok = check(rc == 0, f"trial {trial} ({result['phase']}): the second run ends ready (status {rc}) {out[-300:]}")
        ok &= check_exact_store(world, reference, f"trial {trial}")
        later = hub.requests()[requests_before:]
        if held and later and not migration:
            ranges = later[0]["headers"].get("Range") or later[0]["headers"].get("range")
            ok &= check(ranges == f"bytes={held}-",
                        f"trial {trial}: the second run resumed from {held} bytes (asked {ranges})")
            result["resumed_checked"] = True
        check(wait_gone(world), f"trial {trial}: no Ollama server left after the second run")
        if ok:
            count("faults_survived")
        else:
            count("lost") if not world.blob(hub.sha256).exists() else None
    finally:
        world.cleanup()
    return result


def drill_crash(args, reference, reference_seconds, wine=False):
    trials, migrations = (args.wine_trials, 2) if wine else (args.trials, args.migration_trials)
    where = " under Wine" if wine else ""
    print(f"== crash at random points{where}: {trials} download trials, {migrations} migration trials", flush=True)
    phases = {}
    resumed = 0
    servers = 0
    jobs = [(t, False) for t in range(trials)] + [(1000 + t, True) for t in range(migrations)]
    # Wine gives every Windows process the prefix's own LOCALAPPDATA, so the
    # Wine trials share one marker file and run one at a time.
    with concurrent.futures.ThreadPoolExecutor(max_workers=1 if wine else args.parallel) as pool:
        for result in pool.map(lambda job: crash_trial(args, reference, reference_seconds, *job, wine=wine), jobs):
            phases[result["phase"]] = phases.get(result["phase"], 0) + 1
            resumed += result["resumed_checked"]
            servers += result["server_at_kill"]
    print(f"  kills by phase: {json.dumps(phases, ensure_ascii=False)}; resumes checked against the hub log: "
          f"{resumed}; kills with our server running: {servers}")


def show_kill_trial(args, reference, wine):
    """Kills the tool while its `show` check hangs: nothing of ours may stay."""
    world = WineWorld(args.bin, args.win_bin, args.wine_prefix, args.model_size) if wine else World(
        args.bin, size=args.model_size)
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
        count("trials")
        ok = check(show_seen, f"show kill ({where}): the hanging show check was reached")
        ok &= check(wait_gone(world), f"show kill ({where}): no Ollama process of ours outlives the tool killed "
                    f"during its show check (left: {describe(world.server_pids())})")
        for pid in world.server_pids():
            os.kill(pid, signal.SIGKILL)
        del world.env["OLLAMA_STANDIN_SHOW_HANG"]
        rc, out, err, _ = world.run_tool()
        ok &= check(rc == 0, f"show kill ({where}): the next run ends ready (status {rc}) {out[-300:]}")
        ok &= check_exact_store(world, reference, f"show kill ({where})")
        if ok:
            count("faults_survived")
    finally:
        world.cleanup()


def drill_show_kill(args, reference):
    print("== kill during a hanging show check", flush=True)
    show_kill_trial(args, reference, wine=False)
    if args.win_bin and args.wine_prefix:
        show_kill_trial(args, reference, wine=True)


# ---- Drill b: a full disk ----------------------------------------------------

def drill_full_disk(args, reference):
    print("== full disk (size-limited tmpfs)", flush=True)
    if os.geteuid() != 0:
        print("  skipped: mounting a small file system needs root")
        return
    mount = Path(tempfile.mkdtemp(prefix="drill-disk-"))
    size = 16 * MIB
    try:
        # Too small from the start: the free-space message with both figures.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(mount)], check=True)
        world = World(args.bin, base=mount, size=size)
        try:
            world.start_hub()
            before = world.store_snapshot()
            rc, out, err, _ = world.run_tool()
            count("trials")
            ok = check(rc == 2, f"tiny disk: failed outcome (status {rc})")
            ok &= check("完成翻译模型至少还需要 1.0 GiB 可用空间，当前模型磁盘仅剩 0.1 GiB。" in out,
                        "tiny disk: the free-space message with both figures: " + out[-300:])
            ok &= check(world.hub.requests() == [], "tiny disk: no download request made")
            ok &= check(world.store_snapshot() == before, "tiny disk: the store is unchanged")
            if ok:
                count("faults_survived")
        finally:
            world.cleanup()
        subprocess.run(["umount", str(mount)], check=True)

        # Room for the free-space test, then the space runs out mid-transfer.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1100m", "tmpfs", str(mount)], check=True)
        world = World(args.bin, base=mount, size=size)
        try:
            # Slow enough that the ballast fills the disk long before the
            # last byte, also on a loaded machine (at 4 MiB/s a busy run once
            # finished the 16 MiB before the ballast was written).
            hub = world.start_hub(["--rate", str(1 * MIB)])
            proc = world.start_tool()
            # Once the transfer has begun, a ballast file takes all but ~6 MiB.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not (world.partial().exists() and world.partial().stat().st_size):
                time.sleep(0.02)
            ballast = mount / "ballast"
            piece = b"\0" * MIB
            with open(ballast, "wb") as f:
                try:
                    while shutil.disk_usage(mount).free > 6 * MIB:
                        f.write(piece)
                        f.flush()
                except OSError:
                    pass  # the tool took the last of it meanwhile
            out, err = proc.communicate(timeout=120)
            out = out.decode("utf-8", "replace")
            count("trials")
            ok = check(proc.returncode == 2, f"disk running full: failed outcome (status {proc.returncode})")
            ok &= check("模型下载中断，正在断点续传（1/3）" in out and "模型下载中断，正在断点续传（2/3）" in out,
                        "disk running full: the retry lines: " + out[-600:])
            ok &= check("魔搭模型下载失败：" in out, "disk running full: the download failure")
            held = world.partial().stat().st_size if world.partial().exists() else 0
            with open(world.partial(), "rb") as f, urllib.request.urlopen(
                    urllib.request.Request(hub.url, headers={"Range": f"bytes=0-{held - 1}"})) as reply:
                kept = f.read() == reply.read()
            ok &= check(held > 0 and kept, f"disk running full: the partial file keeps its {held} bytes")
            if not kept:
                count("lost")
            ballast.unlink()
            before = len(hub.requests())
            rc, out, err, _ = world.run_tool()
            count("trials")
            ok &= check(rc == 0, f"disk with room again: ready (status {rc}) {out[-300:]}")
            later = hub.requests()[before:]
            ok &= check(bool(later) and later[0]["headers"].get("Range") == f"bytes={held}-",
                        f"disk with room again: resumed from {held} bytes")
            sha = hub.sha256
            ok &= check(world.blob(sha).is_file() and sha256_of(world.blob(sha)) == sha,
                        "disk with room again: the model blob is exact")
            if ok:
                count("faults_survived", 2)
        finally:
            world.cleanup()
    finally:
        subprocess.run(["umount", str(mount)], stderr=subprocess.DEVNULL)
        shutil.rmtree(mount, ignore_errors=True)


# ---- Drill c: a stalled link -------------------------------------------------

def drill_stall(args, reference, real_limit):
    label = "real 30 s limit" if real_limit else "injected 500 ms limit"
    print(f"== stalled link ({label})", flush=True)
    world = World(args.bin, size=args.model_size)
    try:
        cut = 5 * MIB + 123
        stall_ms = 45000 if real_limit else 20000
        hub = world.start_hub(["--fault", "stall-body", "--cut-bytes", str(cut), "--stall-ms", str(stall_ms),
                               "--fault-requests", "1"])
        if real_limit:
            world.env.pop("PARLAVO_TEST_REQUEST_TIMEOUT_MS")
        else:
            world.env["PARLAVO_TEST_REQUEST_TIMEOUT_MS"] = "500"
        rc, out, err, seconds = world.run_tool(timeout=200)
        count("trials")
        requests = hub.requests()
        ok = check(rc == 0, f"stall ({label}): ready after the retry (status {rc}) {out[-400:]}")
        ok &= check("模型下载中断，正在断点续传（1/3）" in out, f"stall ({label}): the retry line")
        ok &= check(len(requests) >= 2 and requests[1]["headers"].get("Range") == f"bytes={cut}-",
                    f"stall ({label}): the retry resumed from {cut} bytes")
        bound = 60 if real_limit else 15
        ok &= check(seconds < bound, f"stall ({label}): ended in {seconds:.1f} s, within {bound} s")
        if real_limit:
            ok &= check(seconds > 29, f"stall ({label}): the wait lasted the whole limit ({seconds:.1f} s)")
        ok &= check_exact_store(world, reference, f"stall ({label})")
        if ok:
            count("faults_survived")
        print(f"  ended in {seconds:.1f} s")
    finally:
        world.cleanup()


# ---- Drill d: a hostile neighbour on the Ollama port --------------------------

NEIGHBOURS = {
    # name: (tags reply, generate reply, expected message)
    "html-tags": (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 28\r\n\r\n"
                  b"<html><body>hi</body></html>", None, "本地 AI 服务启动超时。"),
    "silent": (None, None, "本地 AI 服务启动超时。"),
    "not-done": (b"json", b'{"model":"qwen3:8b","response":"OK","done":false}', "翻译模型响应不完整。"),
    "bad-utf8": (b"json", b'{"model":"qwen3:8b","response":"\xff\xfe","done":true}',
                 "本地 AI 服务的回复不是有效的 UTF-8 文本。"),
}


def neighbour(port, tags, generate, stop):
    """A loopback listener that answers as a broken program would, or never."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    listener.settimeout(0.1)
    held = []
    served = [0]

    def serve(conn):
        try:
            conn.settimeout(5)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            if tags is None:
                held.append(conn)  # accepted, never answered
                return
            head = data.split(b"\r\n", 1)[0]
            if b"/api/tags" in head:
                body = b'{"models":[]}' if tags == b"json" else None
                reply = tags if body is None else (
                    b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            else:
                reply = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                         % len(generate) + generate)
            conn.sendall(reply)
            served[0] += 1
            conn.close()
        except OSError:
            pass

    while not stop.is_set():
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
    for conn in held:
        conn.close()
    listener.close()
    return served[0]


def drill_neighbours(args, reference_world):
    print("== hostile neighbours on the Ollama port", flush=True)
    for name, (tags, generate, message) in NEIGHBOURS.items():
        world = World(args.bin, size=args.model_size)
        try:
            world.env["PARLAVO_TEST_MODEL_SHA256"] = reference_world.hub.sha256
            world.env["PARLAVO_TEST_GENERATE_TIMEOUT_MS"] = "2000"
            seed_installed_store(world, args.bin, reference_world)
            before = world.store_snapshot()
            stop = threading.Event()
            listener = threading.Thread(target=neighbour, args=(world.ollama_port, tags, generate, stop), daemon=True)
            listener.start()
            time.sleep(0.2)
            rc, out, err, seconds = world.run_tool(timeout=120)
            alive = listener.is_alive()
            stop.set()
            listener.join(3)
            count("trials")
            # 60 probes of at most 0.3 s and 60 pauses of 20 ms, with room to spare.
            bound = 40
            ok = check(rc == 2, f"neighbour {name}: failed outcome (status {rc}) {out[-300:]}")
            ok &= check("模型准备失败：" + message in out, f"neighbour {name}: says {message}: {out[-300:]}")
            ok &= check(seconds < bound, f"neighbour {name}: ended in {seconds:.1f} s, within {bound} s")
            ok &= check(world.store_snapshot() == before, f"neighbour {name}: the store is unchanged")
            ok &= check(alive, f"neighbour {name}: the neighbour was left running")
            ok &= check(wait_gone(world), f"neighbour {name}: no Ollama server of ours left")
            print(f"  {name}: status {rc} in {seconds:.1f} s")
            if ok:
                count("faults_survived")
        finally:
            world.cleanup()


# ---- Drill e: soak -----------------------------------------------------------

def proc_counts(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def normalised(out, world):
    return out.replace(str(world.base), "<world>")


def drill_soak(args, reference_world):
    print(f"== soak: {args.soak} runs of the installed road and {args.soak} of a failed road", flush=True)
    for road in ("installed", "failed"):
        world = World(args.bin, size=args.model_size)
        try:
            if road == "installed":
                world.env["PARLAVO_TEST_MODEL_SHA256"] = reference_world.hub.sha256
                seed_installed_store(world, args.bin, reference_world)
                hub = None
            else:
                # The hub answers every request with 503: three attempts, then failed.
                hub = world.start_hub(["--fault", "error-status", "--error-status", "503"])
            outputs = set()
            statuses = set()
            hub_counts = []
            for i in range(args.soak):
                rc, out, err, _ = world.run_tool(timeout=120)
                count("trials")
                statuses.add(rc)
                outputs.add(normalised(out, world))
                check(wait_gone(world, 3), f"soak {road} run {i}: no Ollama server left")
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
                count("faults_survived", args.soak)
            print(f"  {road}: {args.soak} runs, status {sorted(statuses)}, {len(outputs)} distinct log(s)")
        finally:
            world.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", type=Path, required=True)
    parser.add_argument("--quick", action="store_true", help="few trials, injected limits only")
    parser.add_argument("--only", nargs="*", default=None)
    parser.add_argument("--trials", type=int, default=None)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--win-bin", type=Path, default=None, help="the Windows build's bin/, for the Wine drill")
    parser.add_argument("--wine-prefix", type=Path, default=None)
    args = parser.parse_args()
    args.bin = args.bin.resolve()
    args.model_size = 64 * MIB
    args.rate = 16 * MIB  # about four seconds per transfer
    if args.trials is None:
        args.trials = 6 if args.quick else 30
    args.migration_trials = 2 if args.quick else 6
    args.soak = 5 if args.quick else 50
    args.wine_trials = 3 if args.quick else 8
    only = set(args.only) if args.only else {"crash", "show", "disk", "stall", "neighbours", "soak", "twin", "cut"}
    started = time.monotonic()

    reference_world, reference, reference_seconds = reference_run(args)
    print(f"== reference run: ready in {reference_seconds:.1f} s", flush=True)
    try:
        if "crash" in only:
            drill_crash(args, reference, reference_seconds)
        if "wine" in only or (args.only is None and args.win_bin):
            if args.win_bin and args.wine_prefix:
                drill_crash(args, reference, reference_seconds, wine=True)
            else:
                print("== crash at random points under Wine: skipped (no --win-bin and --wine-prefix)")
        if "show" in only:
            drill_show_kill(args, reference)
        if "disk" in only:
            drill_full_disk(args, reference)
        if "stall" in only:
            drill_stall(args, reference, real_limit=False)
            if not args.quick:
                drill_stall(args, reference, real_limit=True)
        if "neighbours" in only:
            drill_neighbours(args, reference_world)
        if "soak" in only:
            drill_soak(args, reference_world)
        if "twin" in only:
            import twin_start
            twin_start.drill_twin_start(args, reference)
        if "cut" in only:
            import cut_replies
            cut_replies.drill(args, sys.modules[__name__])
    finally:
        reference_world.cleanup()
        for prefix in _booted_prefixes:
            subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=str(prefix)),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    print(f"\ntrials run: {figures['trials']}, faults survived: {figures['faults_survived']}, "
          f"failed checks: {figures['failed_checks']}, anything lost: "
          f"{'none' if figures['lost'] == 0 else figures['lost']} ({time.monotonic() - started:.0f} s)")
    for failure in failures:
        print("  - " + failure)
    return 1 if figures["failed_checks"] or figures["lost"] else 0


if __name__ == "__main__":
    sys.exit(main())

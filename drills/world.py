"""What every drill shares: the throw-away worlds the real tool runs in (natively
or under Wine), the stand-in hub, the store's names as the runtime library
builds them, the checks, and the results they add up to.

A world is a directory with a Chinese component, HOME, LOCALAPPDATA and the
temporary directory pointed into it, its own loopback ports and a copy of the
stand-in Ollama runtime. The results are one object per run of the drills,
shared by the drills' threads: the figures printed at the end and every failed
check.
"""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

MIB = 1048576


class Results:
    """Trials run, faults survived, bytes lost and failed checks, from any thread."""

    def __init__(self):
        self._lock = threading.Lock()
        self._counts = {"trials": 0, "faults_survived": 0, "lost": 0}
        self.failures = []

    def count(self, name, n=1):
        with self._lock:
            self._counts[name] += n

    def check(self, condition, what):
        if not condition:
            with self._lock:
                self.failures.append(what)
            print("  FAILED: " + what, flush=True)
        return condition

    def trial_ended(self, ok, blob):
        """A trial that passed survived its fault; one that failed lost the
        model when its blob is gone."""
        if ok:
            self.count("faults_survived")
        elif not blob.exists():
            self.count("lost")

    def figures(self):
        with self._lock:
            return dict(self._counts, failed_checks=len(self.failures))

    def passed(self):
        figures = self.figures()
        return not figures["failed_checks"] and not figures["lost"]


class StoreNames:
    """The store's names as the runtime library builds them, from the JSON that
    the store_names program writes (its header says what each one is)."""

    def __init__(self, path):
        self._names = json.loads(Path(path).read_text(encoding="utf-8"))
        self.model_file_name = self._names["model_file_name"]

    def blob(self, model_root, sha256):
        return model_root / self._names["blob_path"].replace("{digest}", sha256)

    def manifest(self, model_root):
        return model_root / self._names["manifest_path"]

    def download_dir(self, model_root):
        return model_root.parent / self._names["download_dir"]

    def partial(self, model_root):
        return self.download_dir(model_root) / (self.model_file_name + self._names["partial_suffix"])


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


def read_request_head(conn):
    """An HTTP request's bytes up to its blank line; None when the client closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data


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


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


class LoopbackServer:
    """A server of the drill's own on a free loopback port: each connection is
    handed to `self.serve(conn, index)` on a thread of its own, `index`
    counting the connections from 0."""

    def __init__(self, file_name, backlog):
        self.connections = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}/models/{file_name}"
        self.stopping = False
        self.thread = threading.Thread(target=self.accept_loop, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping = True
        try:
            socket.create_connection(self.sock.getsockname(), timeout=1).close()
        except OSError:
            pass
        self.thread.join(5)
        self.sock.close()

    def accept_loop(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.stopping:
                conn.close()
                return
            with self.lock:
                index = self.connections
                self.connections += 1
            threading.Thread(target=self.serve, args=(conn, index), daemon=True).start()

    def serve(self, conn, index):
        raise NotImplementedError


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

    def __init__(self, bin_dir, names, base=None, size=64 * MIB):
        self.bin_dir = bin_dir
        self.names = names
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

    def servers_gone(self, seconds=5.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if not self.server_pids():
                return True
            time.sleep(0.05)
        return not self.server_pids()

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
        return self.names.download_dir(self.model_root)

    def download(self):
        """The finished download, before it moves into the store."""
        return self.download_dir() / self.names.model_file_name

    def partial(self):
        return self.names.partial(self.model_root)

    def blob(self, sha256):
        return self.names.blob(self.model_root, sha256)

    def manifest(self):
        return self.names.manifest(self.model_root)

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
        config_digest = json.loads(manifest)["config"]["digest"].split(":")[1]
        return manifest, self.blob(config_digest).read_bytes()

    def seed_store(self, other):
        """Copies the finished store of another world's clean run into this one."""
        shutil.copytree(other.model_root, self.model_root, dirs_exist_ok=True)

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


class Wine:
    """The Windows build's bin/ and the Wine prefix it runs in."""

    def __init__(self, win_bin, prefix):
        self.bin = win_bin
        self.prefix = prefix
        self.booted = False

    def boot(self):
        """Starts the prefix's wineserver for good, and Wine's own services with
        it, away from any pipe: services that a tool's run starts inherit its
        output pipes and keep them open after the tool has ended, so reading its
        output to the end would wait for ever."""
        if self.booted:
            return
        env = dict(os.environ, WINEPREFIX=str(self.prefix), WINEDEBUG="-all")
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-p"], env=env, **quiet)
        subprocess.run(["wine", "cmd", "/c", "exit"], env=env, timeout=120, **quiet)
        self.booted = True

    def stop(self):
        if self.booted:
            subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=str(self.prefix)),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class WineWorld(World):
    """The same world for the Windows build of the tool and the runtime
    stand-in, run under Wine; the hub stays a native program."""

    def __init__(self, bin_dir, names, wine, size=64 * MIB):
        wine.boot()
        super().__init__(bin_dir, names, size=size)
        self.win_bin = wine.bin
        self.ollama = self.base / "程序" / "ollama.exe"
        shutil.copy2(wine.bin / "ollama_standin.exe", self.ollama)
        # Wine keeps its own home and temporary directory; the Windows side
        # gets the world's.
        self.env["HOME"] = os.environ.get("HOME", "")
        self.env.pop("TMPDIR", None)
        self.env.update({
            "WINEPREFIX": str(wine.prefix), "WINEDEBUG": "-all",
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


class Drills:
    """What a run of the drills shares: its options, the store's names, the
    results, the Wine build when there is one, and the clean reference run
    whose records every exact store must match."""

    def __init__(self, args, names, wine):
        self.args = args
        self.names = names
        self.wine = wine
        self.results = Results()
        self.reference_world = None
        self.reference = None
        self.reference_seconds = None

    def world(self, wine=False, size=None, base=None):
        size = size or self.args.model_size
        if wine:
            return WineWorld(self.args.bin, self.names, self.wine, size)
        return World(self.args.bin, self.names, base=base, size=size)

    def run_reference(self):
        """A clean run, whose manifest and config blob every later store must equal."""
        world = self.world()
        try:
            world.start_hub(["--rate", str(self.args.rate)])
            rc, out, err, seconds = world.run_tool()
            self.results.check(rc == 0, f"reference run ends ready (status {rc}): {out[-400:]}")
            records = world.records() if rc == 0 else (b"", b"")
        except BaseException:
            world.cleanup()
            raise
        self.reference_world, self.reference, self.reference_seconds = world, records, seconds

    def check_exact_store(self, world, what):
        """The model blob's digest and the records' bytes are those of the clean run."""
        check = self.results.check
        sha = world.hub.sha256 if world.hub else world.env["PARLAVO_TEST_MODEL_SHA256"]
        blob = world.blob(sha)
        ok = check(blob.is_file() and blob.stat().st_size == world.size and sha256_of(blob) == sha,
                   f"{what}: model blob present with the right digest")
        try:
            manifest, config = world.records()
        except (OSError, ValueError, KeyError) as e:
            check(False, f"{what}: records readable ({e})")
            return False
        ok &= check(manifest == self.reference[0], f"{what}: manifest bytes as in a clean run")
        ok &= check(config == self.reference[1], f"{what}: config blob bytes as in a clean run")
        config_digest = json.loads(manifest)["config"]["digest"].split(":")[1]
        ok &= check(hashlib.sha256(config).hexdigest() == config_digest, f"{what}: config blob matches its digest")
        return ok

    def cleanup(self):
        if self.reference_world:
            self.reference_world.cleanup()
        if self.wine:
            self.wine.stop()

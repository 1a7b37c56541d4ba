"""Drill: replies cut at random byte offsets of the header block and of the body.

A raw-socket hub in this process serves the model and honours Range, but cuts
the first connections of each trial at a random byte: inside the header block
(the blank line never arrives) or inside the body, by an orderly close or a
reset. Some cut replies are complete 200 answers to a range request, the one
reply besides a 416 that may drop the held bytes. The real tool runs headless
until it is ready (at most three runs). The partial file is polled throughout
and looked at after each run: it must be a prefix of the model, and it may
shrink only after such a 200 or a 416 was sent.
"""

import hashlib
import random
import socket
import struct
import threading
import time

from .world import MIB, LoopbackServer, read_request_head, sha256_of

MODEL_SIZE = 8 * MIB + 4321


class CuttingHub(LoopbackServer):
    """Serves `model`; connection i follows plan[i] (None: a whole reply)."""

    def __init__(self, model, file_name, plan, rng):
        self.model = model
        self.plan = plan
        self.rng = rng
        # Connections that got a complete 200 to a range request or a 416.
        self.permitted = []
        super().__init__(file_name, backlog=16)

    def serve(self, conn, index):
        try:
            request = read_request_head(conn)
            if request is None:
                return
            start = 0
            for line in request.split(b"\r\n"):
                if line.lower().startswith(b"range: bytes="):
                    start = int(line.split(b"=", 1)[1].split(b"-")[0])
            step = self.plan[index] if index < len(self.plan) else None
            size = len(self.model)
            if start >= size and start > 0:
                head, body = (f"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{size}\r\n"
                              "Content-Length: 0\r\n\r\n").encode(), b""
                permitted = True
            elif start > 0 and not (step and step[0] == "restart"):
                body = self.model[start:]
                head = (f"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {start}-{size - 1}/{size}\r\n"
                        f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
                permitted = False
            else:
                body = self.model
                head = f"HTTP/1.1 200 OK\r\nContent-Length: {size}\r\nConnection: close\r\n\r\n".encode()
                permitted = start > 0
            if step is None:
                self.mark(permitted, index)
                conn.sendall(head + body)
                conn.shutdown(socket.SHUT_WR)
                return
            where, how = step[1], step[2]
            if where == "header":
                # Never the whole block: at least its blank line is missing.
                conn.sendall(head[:self.rng.randrange(1, len(head) - 1)])
            else:
                self.mark(permitted, index)
                conn.sendall(head + body[:self.rng.randrange(0, max(1, len(body)))])
            if how == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        finally:
            conn.close()

    def mark(self, permitted, index):
        if permitted:
            with self.lock:
                self.permitted.append(index)


class Watcher:
    """Polls the partial file during a run: a prefix of the model, never shorter
    unless the hub sent a reply that may drop it."""

    def __init__(self, world, model, hub):
        self.world, self.model, self.hub = world, model, hub
        self.faults = []
        self.connections_seen = hub.connections
        self.seen = self.size_now()
        self.done = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def size_now(self):
        try:
            return self.world.partial().stat().st_size
        except OSError:
            return 0

    def may_have_dropped(self):
        """Whether a reply that may drop the held bytes went out on the
        connection in use at the last look or on a later one: the tool drops
        them before it opens its next connection."""
        with self.hub.lock:
            return any(index >= self.connections_seen - 1 for index in self.hub.permitted)

    def look(self):
        connections = self.hub.connections
        try:
            held = self.world.partial().read_bytes()
        except OSError:
            held = None
        finished = self.world.download().exists() or self.world.blob(hashlib.sha256(self.model).hexdigest()).exists()
        if held is not None and (len(held) > len(self.model) or self.model[:len(held)] != held):
            self.faults.append(f"wrong byte in a partial file of {len(held)} bytes")
        size = len(held) if held is not None else 0
        if size < self.seen and not finished and not self.may_have_dropped():
            self.faults.append(f"held bytes lost: {self.seen} -> {size} without a 200 or 416")
        if held is not None or not finished:
            self.seen = size
        self.connections_seen = connections

    def loop(self):
        while not self.done:
            self.look()
            time.sleep(0.02)

    def stop(self):
        self.done = True
        self.thread.join(5)
        self.look()


def random_plan(rng, wine):
    plan = []
    for _ in range(rng.randint(1, 6)):
        where = rng.choice(["header", "body"])
        # Wine's winhttp crashes on a reset inside the header block (a fault of
        # Wine, not of the tool): there the header cuts are orderly closes.
        how = "close" if wine and where == "header" else rng.choice(["close", "reset"])
        kind = "restart" if where == "body" and rng.random() < 0.15 else "cut"
        plan.append((kind, where, how))
    return plan


def trial(drills, model, sha, number, wine):
    results = drills.results
    check = results.check
    rng = random.Random(number * 7919 + (1 if wine else 0))
    world = drills.world(wine, size=MODEL_SIZE)
    label = f"cut replies{' (Wine)' if wine else ''} trial {number}"
    plan = random_plan(rng, wine)
    hub = CuttingHub(model, drills.names.model_file_name, plan, rng)
    world.env["PARLAVO_TEST_MODEL_URL"] = hub.url
    world.env["PARLAVO_TEST_MODEL_SHA256"] = sha
    ok = True
    lost = 0
    try:
        rc = None
        for attempt in range(1, 4):
            watcher = Watcher(world, model, hub)
            rc, out, err, seconds = world.run_tool(timeout=300)
            watcher.stop()
            for fault in watcher.faults:
                ok &= check(False, f"{label}, run {attempt}: {fault}")
            lost += len(watcher.faults)
            if rc == 0:
                break
            ok &= check(rc == 2, f"{label}, run {attempt}: ends ready or failed (status {rc}) {out[-300:]}")
        ok &= check(rc == 0, f"{label}: ready within three runs (plan {plan}) {out[-300:]}")
        blob = world.blob(sha)
        ok &= check(blob.is_file() and sha256_of(blob) == sha, f"{label}: model blob with the right digest")
        results.count("trials")
        if ok:
            results.count("faults_survived")
        if lost:
            results.count("lost", lost)
        return len(plan), len(hub.permitted)
    finally:
        hub.stop()
        world.cleanup()


def run(drills):
    trials = drills.args.trials
    model = random.Random(20261221).randbytes(MODEL_SIZE)
    sha = hashlib.sha256(model).hexdigest()
    platforms = [False]
    if drills.wine:
        platforms.append(True)
    for wine in platforms:
        name = "Wine" if wine else "Linux"
        print(f"== cut replies ({name}, {trials} trials)", flush=True)
        before = drills.results.figures()
        started = time.monotonic()
        cuts = restarts = 0
        for number in range(1, trials + 1):
            c, r = trial(drills, model, sha, number, wine)
            cuts += c
            restarts += r
        after = drills.results.figures()
        print(f"  {name}: trials {after['trials'] - before['trials']}, survived "
              f"{after['faults_survived'] - before['faults_survived']}, cut replies {cuts}, replies that may drop "
              f"the held bytes (a 200 to a range request, a 416) {restarts}, anything lost: {after['lost'] - before['lost']} "
              f"({time.monotonic() - started:.0f} s)", flush=True)

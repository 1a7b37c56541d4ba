"""Drill: the tool killed with SIGKILL at random moments of a download over
several connections, and then run again.

A raw-socket hub in this process answers every range exactly (206, one
constant ETag) at a capped speed per connection, and logs each range asked.
The tool fetches blocks over several connections at once. After each kill the
partial file must hold only the model's first bytes, and no fewer than the
end of the highest block asked before the kill less the bound held ahead in
memory (a block is asked only when it ends within that bound of the bytes
written). The next run must end ready with the model blob's digest right,
its first request resuming from the partial file's size.
"""

import hashlib
import random
import signal
import socket
import time

from .world import MIB, LoopbackServer, read_request_head, sha256_of

MODEL_SIZE = 48 * MIB + 777
BLOCK = 512 * 1024
# The tool holds at most 16 blocks ahead of the partial file.
AHEAD = 16 * BLOCK
CONNECTIONS = 6
PER_CONNECTION_RATE = 4 * MIB


class RangeHub(LoopbackServer):
    """Serves `model` over HTTP/1.1 ranges, each connection at a capped rate."""

    def __init__(self, model, file_name):
        self.model = model
        self.ranges = []
        super().__init__(file_name, backlog=64)

    def asked(self):
        with self.lock:
            return list(self.ranges)

    def serve(self, conn, index):
        try:
            request = read_request_head(conn)
            if request is None:
                return
            size = len(self.model)
            first, last = 0, size - 1
            for line in request.split(b"\r\n"):
                if line.lower().startswith(b"range: bytes="):
                    spec = line.split(b"=", 1)[1].decode()
                    first = int(spec.split("-")[0])
                    if spec.split("-")[1]:
                        last = min(size - 1, int(spec.split("-")[1]))
            with self.lock:
                self.ranges.append((first, last + 1))
            if first >= size:
                conn.sendall((f"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{size}\r\n"
                              "Content-Length: 0\r\nConnection: close\r\n\r\n").encode())
                return
            conn.sendall((f"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {first}-{last}/{size}\r\n"
                          f"Content-Length: {last - first + 1}\r\nETag: \"drill\"\r\nConnection: close\r\n\r\n"
                          ).encode())
            step = 64 * 1024
            started = time.monotonic()
            sent = 0
            for at in range(first, last + 1, step):
                conn.sendall(self.model[at:min(last + 1, at + step)])
                sent += min(last + 1, at + step) - at
                ahead = sent / PER_CONNECTION_RATE - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        finally:
            conn.close()


def trial(drills, model, sha, number, wine):
    results = drills.results
    check = results.check
    rng = random.Random(number * 104729 + (1 if wine else 0))
    world = drills.world(wine, size=MODEL_SIZE)
    label = f"segmented download{' (Wine)' if wine else ''} trial {number}"
    hub = RangeHub(model, drills.names.model_file_name)
    world.env.update({
        "PARLAVO_TEST_MODEL_URL": hub.url,
        "PARLAVO_TEST_MODEL_SHA256": sha,
        "PARLAVO_TEST_SEGMENT_CONNECTIONS": str(CONNECTIONS),
        "PARLAVO_TEST_SEGMENT_BLOCK_BYTES": str(BLOCK),
        "PARLAVO_TEST_REQUEST_TIMEOUT_MS": "5000",
    })
    ok = True
    try:
        # The transfer takes about two seconds at six connections.
        moment = rng.uniform(0.3, 3.0 if not wine else 6.0)
        proc = world.start_tool()
        time.sleep(moment)
        proc.send_signal(signal.SIGKILL)
        proc.communicate()
        asked = hub.asked()
        results.count("trials")
        partial = world.partial()
        held = partial.stat().st_size if partial.exists() else 0
        if held:
            with open(partial, "rb") as f:
                right = f.read() == model[:held]
            ok &= check(right, f"{label} ({moment:.2f} s): the partial file holds the model's first {held} bytes")
            if not right:
                results.count("lost")
        blocks = [(first, end) for first, end in asked[1:] if end - first <= BLOCK]
        done = world.download().exists() or world.blob(sha).exists()
        if blocks and not done:
            highest = max(end for _, end in blocks)
            ok &= check(held + AHEAD >= highest, f"{label} ({moment:.2f} s): {held} bytes kept of a transfer that "
                        f"had asked up to {highest}: more lost than the {AHEAD} held ahead")
            if held + AHEAD < highest:
                results.count("lost")
        before = len(hub.asked())
        rc, out, err, _ = world.run_tool(timeout=300)
        ok &= check(rc == 0, f"{label}: the second run ends ready (status {rc}) {out[-300:]}")
        blob = world.blob(sha)
        ok &= check(blob.is_file() and sha256_of(blob) == sha, f"{label}: model blob with the right digest")
        later = hub.asked()[before:]
        if held and later and not done:
            ok &= check(later[0][0] == held, f"{label}: the second run resumed from {held} bytes (asked {later[0]})")
        if ok:
            results.count("faults_survived")
        return bool(blocks)
    finally:
        hub.stop()
        world.cleanup()


def run(drills):
    trials = drills.args.trials
    model = random.Random(20261222).randbytes(MODEL_SIZE)
    sha = hashlib.sha256(model).hexdigest()
    platforms = [False]
    if drills.wine:
        platforms.append(True)
    for wine in platforms:
        name = "Wine" if wine else "Linux"
        count = trials if not wine else drills.args.wine_trials
        print(f"== kills during a segmented download ({name}, {count} trials)", flush=True)
        before = drills.results.figures()
        started = time.monotonic()
        segmented = sum(trial(drills, model, sha, number, wine) for number in range(1, count + 1))
        after = drills.results.figures()
        print(f"  {name}: trials {after['trials'] - before['trials']}, survived "
              f"{after['faults_survived'] - before['faults_survived']}, killed while blocks were asked {segmented}, "
              f"anything lost: {after['lost'] - before['lost']} ({time.monotonic() - started:.0f} s)", flush=True)

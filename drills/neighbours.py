"""Drill: a program of someone else's on the Ollama port, with the model
already installed: one that answers /api/tags with HTML, one that accepts and
never answers, one that answers the generation with `done: false` and one
with invalid UTF-8. Each run ends failed with its message within its bound,
the store is unchanged and the neighbour is left running.
"""

import socket
import threading
import time

from .world import read_request_head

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
            data = read_request_head(conn)
            if data is None:
                return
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


def run(drills):
    print("== hostile neighbours on the Ollama port", flush=True)
    results = drills.results
    check = results.check
    for name, (tags, generate, message) in NEIGHBOURS.items():
        world = drills.world()
        try:
            world.env["PARLAVO_TEST_MODEL_SHA256"] = drills.reference_world.hub.sha256
            world.env["PARLAVO_TEST_GENERATE_TIMEOUT_MS"] = "2000"
            world.seed_store(drills.reference_world)
            before = world.store_snapshot()
            stop = threading.Event()
            listener = threading.Thread(target=neighbour, args=(world.ollama_port, tags, generate, stop), daemon=True)
            listener.start()
            time.sleep(0.2)
            rc, out, err, seconds = world.run_tool(timeout=120)
            alive = listener.is_alive()
            stop.set()
            listener.join(3)
            results.count("trials")
            # 60 probes of at most 0.3 s and 60 pauses of 20 ms, with room to spare.
            bound = 40
            ok = check(rc == 2, f"neighbour {name}: failed outcome (status {rc}) {out[-300:]}")
            ok &= check("模型准备失败：" + message in out, f"neighbour {name}: says {message}: {out[-300:]}")
            ok &= check(seconds < bound, f"neighbour {name}: ended in {seconds:.1f} s, within {bound} s")
            ok &= check(world.store_snapshot() == before, f"neighbour {name}: the store is unchanged")
            ok &= check(alive, f"neighbour {name}: the neighbour was left running")
            ok &= check(world.servers_gone(), f"neighbour {name}: no Ollama server of ours left")
            print(f"  {name}: status {rc} in {seconds:.1f} s")
            if ok:
                results.count("faults_survived")
        finally:
            world.cleanup()

"""Drill: a full disk, on size-limited tmpfs file systems (needs root; skipped,
and said so, otherwise).

A 64 MiB disk: the free-space message with both figures, no request, the
store unchanged. A 1100 MiB disk that a ballast file fills once the transfer
has begun: the retry lines, then the download failure, the partial file
keeping every byte written; with the ballast gone, the next run resumes from
the partial file's size and ends ready with an exact blob.
"""

import os
import shutil
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

from .world import MIB, sha256_of


def run(drills):
    print("== full disk (size-limited tmpfs)", flush=True)
    if os.geteuid() != 0:
        print("  skipped: mounting a small file system needs root")
        return
    results = drills.results
    check = results.check
    mount = Path(tempfile.mkdtemp(prefix="drill-disk-"))
    size = 16 * MIB
    try:
        # Too small from the start: the free-space message with both figures.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(mount)], check=True)
        world = drills.world(base=mount, size=size)
        try:
            world.start_hub()
            before = world.store_snapshot()
            rc, out, err, _ = world.run_tool()
            results.count("trials")
            ok = check(rc == 2, f"tiny disk: failed outcome (status {rc})")
            ok &= check("完成翻译模型至少还需要 1.0 GiB 可用空间，当前模型磁盘仅剩 0.1 GiB。" in out,
                        "tiny disk: the free-space message with both figures: " + out[-300:])
            ok &= check(world.hub.requests() == [], "tiny disk: no download request made")
            ok &= check(world.store_snapshot() == before, "tiny disk: the store is unchanged")
            if ok:
                results.count("faults_survived")
        finally:
            world.cleanup()
        subprocess.run(["umount", str(mount)], check=True)

        # Room for the free-space test, then the space runs out mid-transfer.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1100m", "tmpfs", str(mount)], check=True)
        world = drills.world(base=mount, size=size)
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
            results.count("trials")
            ok = check(proc.returncode == 2, f"disk running full: failed outcome (status {proc.returncode})")
            ok &= check("模型下载中断，正在断点续传（第 1 次重试）" in out and "模型下载中断，正在断点续传（第 2 次重试）" in out,
                        "disk running full: the retry lines: " + out[-600:])
            ok &= check("魔搭模型下载失败：" in out, "disk running full: the download failure")
            held = world.partial().stat().st_size if world.partial().exists() else 0
            with open(world.partial(), "rb") as f, urllib.request.urlopen(
                    urllib.request.Request(hub.url, headers={"Range": f"bytes=0-{held - 1}"})) as reply:
                kept = f.read() == reply.read()
            ok &= check(held > 0 and kept, f"disk running full: the partial file keeps its {held} bytes")
            if not kept:
                results.count("lost")
            ballast.unlink()
            before = len(hub.requests())
            rc, out, err, _ = world.run_tool()
            results.count("trials")
            ok &= check(rc == 0, f"disk with room again: ready (status {rc}) {out[-300:]}")
            later = hub.requests()[before:]
            ok &= check(bool(later) and later[0]["headers"].get("Range", "").startswith(f"bytes={held}-"),
                        f"disk with room again: resumed from {held} bytes")
            sha = hub.sha256
            ok &= check(world.blob(sha).is_file() and sha256_of(world.blob(sha)) == sha,
                        "disk with room again: the model blob is exact")
            if ok:
                results.count("faults_survived", 2)
        finally:
            world.cleanup()
    finally:
        subprocess.run(["umount", str(mount)], stderr=subprocess.DEVNULL)
        shutil.rmtree(mount, ignore_errors=True)

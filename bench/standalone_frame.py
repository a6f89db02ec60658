"""Benchmark: a 64 MiB worker frame through --worker-v1 under Wine.

Reports, from one run:
- peak memory of the worker process (VmHWM) above that of the same run with a tiny frame,
  against the frame size (target: at most the frame plus 8 MiB);
- the time from closing standard input to the core's start, and the whole time from the first
  byte written to the core's start, against a plain reader (quorctl sink) taking the same bytes
  through the same kind of pipe in the same prefix.
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

FRAME_SIZE = 67108864


def config_of_size(size, record):
    doc = {"outbounds": [{"settings": {"quorTestCore": {"record": record}}}], "pad": ""}
    base = json.dumps(doc).encode()
    return base[:-2] + b"x" * (size - len(base)) + b'"}'


def peak_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def run_worker(prefix, size, name):
    record = f"C:\\bench-{name}.txt"
    path = prefix.unix(record)
    if path.exists():
        path.unlink()
    data = harness.frame(config_of_size(size, record))
    worker = prefix.spawn(prefix.worker_command("--worker-v1"), stdin=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t_first = time.time()
    worker.stdin.write(data)
    worker.stdin.close()
    t_closed = time.time()
    if not harness.wait_for(lambda: path.exists() and "XrayIsRunning" in path.read_text(), 120,
                            step=0.01):
        worker.kill()
        raise RuntimeError("core did not start")
    started_line = next(l for l in path.read_text().splitlines() if l.startswith("XrayStart"))
    t_start = int(started_line.split("at-us=")[1]) / 1e6
    peak = peak_rss_kib(worker.pid)
    worker.send_signal(signal.SIGINT)
    code = worker.wait(timeout=60)
    return {"peak_kib": peak, "close_to_start": t_start - t_closed,
            "first_to_start": t_start - t_first, "exit": code}


def run_sink(prefix, size, *args):
    data = b"x" * (size + 18)
    sink = prefix.spawn(prefix.client_command("sink", *args), stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    t_first = time.time()
    out = [b""]
    reader = threading.Thread(target=lambda: out.__setitem__(0, sink.stdout.read()))
    reader.start()
    sink.stdin.write(data)
    sink.stdin.close()
    t_closed = time.time()
    reader.join()
    t_end = time.time()
    sink.wait(timeout=60)
    assert int(out[0]) == len(data), out[0]
    return {"close_to_end": t_end - t_closed, "first_to_end": t_end - t_first}


def main():
    prefix = harness.Prefix("bench")
    try:
        run_worker(prefix, 4096, "warm")  # loads DLLs into the page cache
        small = run_worker(prefix, 4096, "small")
        big = run_worker(prefix, FRAME_SIZE, "big")
        sink = run_sink(prefix, FRAME_SIZE)
        sink_buffer = run_sink(prefix, FRAME_SIZE, "--into-buffer", str(FRAME_SIZE + 18))
    finally:
        prefix.close()
    extra_mib = (big["peak_kib"] - small["peak_kib"]) / 1024
    frame_mib = FRAME_SIZE / 1048576
    print(f"frame: {frame_mib:.0f} MiB")
    print(f"peak RSS, tiny frame: {small['peak_kib'] / 1024:.1f} MiB; 64 MiB frame: "
          f"{big['peak_kib'] / 1024:.1f} MiB; growth {extra_mib:.1f} MiB = frame + "
          f"{extra_mib - frame_mib:.1f} MiB (target: frame + 8 MiB at most)")
    print(f"worker: stdin closed -> core start {big['close_to_start'] * 1000:.0f} ms; "
          f"first byte -> core start {big['first_to_start'] * 1000:.0f} ms")
    print(f"plain reader (quorctl sink): stdin closed -> end {sink['close_to_end'] * 1000:.0f} ms; "
          f"first byte -> end {sink['first_to_end'] * 1000:.0f} ms")
    print(f"plain reader into one fresh buffer (quorctl sink --into-buffer): stdin closed -> end "
          f"{sink_buffer['close_to_end'] * 1000:.0f} ms; first byte -> end "
          f"{sink_buffer['first_to_end'] * 1000:.0f} ms")
    print(f"ratio worker/plain, first byte to done: "
          f"{big['first_to_start'] / sink['first_to_end']:.2f} (64 KiB chunks), "
          f"{big['first_to_start'] / sink_buffer['first_to_end']:.2f} (one buffer)")
    return 0 if big["exit"] == 0 and small["exit"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

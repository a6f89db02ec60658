"""Benchmark: the tunnel worker (version 1) under Wine, in one prefix and one run.

(a) A request with G = S = 512 MiB: from the request's first byte to 'R', against a plain
    pipe-to-file copy of the same bytes in 64 KiB chunks (quorctl pipe-copy) in the same prefix,
    RUNS of each side interleaved so that drift hits both alike: the medians, their ratio and
    the spread (target: a median ratio of worker to copy throughput of at least 0.9).
    Beside it, the same geo bytes through the worker's read loop as its letter has it, in a
    loop of its own (quorctl geo-letter: the library's pipe and pieces, the letter's calls
    for each 64 KiB chunk and its file writes, nothing else), in the same interleaved rounds
    (target: the worker at least 0.95 of it), and its ratio to the plain copy.
(d) What the letter leaves free, each against the plain copy in rounds of their own: how the
    sender fills the pipe (pieces of 64 KiB, 1 MiB, 4 MiB; out buffer of 64 KiB, 1 MiB, 4 MiB)
    and the staged file's
    flags (FILE_FLAG_SEQUENTIAL_SCAN); and one run of the letter's loop with each call timed
    (QueryPerformanceCounter inside the receiver): where a 64 KiB chunk's time goes.
(b) The worker's peak memory (VmHWM) in those runs (the highest), against a run with tiny geo
    files (target: at most the configuration plus 2 MiB more).
(c) From starting the worker to 'R' with empty geo files, against an --identify run (quorctl
    time-identify) (target: at most 2x).
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402
from tunnel_client import config  # noqa: E402

GEO_SIZE = 536870912
RUNS = int(os.environ.get("QUOR_BENCH_RUNS", "5"))
# The sender's ways of filling the pipe and the file's flags, each run against the plain copy.
LETTER_VARIANTS = [
    ("64 KiB pieces, 1 MiB out buffer (the library's)", []),
    ("64 KiB pieces, 64 KiB out buffer", ["--out-buffer", "65536"]),
    ("1 MiB pieces, 1 MiB out buffer", ["--piece", "1048576"]),
    ("4 MiB pieces, 4 MiB out buffer", ["--piece", "4194304", "--out-buffer", "4194304"]),
    ("the library's, FILE_FLAG_SEQUENTIAL_SCAN", ["--sequential"]),
]


def spread(values):
    return f"{min(values):.0f}-{max(values):.0f}"


def letter(prefix, *options):
    """quorctl geo-letter over the two big files: microseconds and what it printed."""
    r = prefix.run(prefix.client_command("geo-letter", "C:\\big-geoip.dat", "C:\\big-geosite.dat",
                                         "C:\\letter", *options), timeout=600)
    if r.returncode != 0:
        raise RuntimeError(f"geo-letter: {r}")
    for name in ("letter-0.dat", "letter-1.dat"):
        prefix.unix("C:\\letter\\" + name).unlink()
    return int(re.search(rb"letter-us=(\d+)", r.stdout).group(1)), r.stdout.decode()


def plain_copy(prefix):
    copy = prefix.run(prefix.client_command("pipe-copy", "C:\\big-geoip.dat", "C:\\big-geosite.dat",
                                            "C:\\copy"), timeout=600)
    return int(re.search(rb"copy-us=(\d+)", copy.stdout).group(1))


def make_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)


def worker_pids(prefix):
    pids = []
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            cmd = (proc / "cmdline").read_bytes()
            env = (proc / "environ").read_bytes()
        except OSError:
            continue
        if b"quor-worker.exe" in cmd and f"WINEPREFIX={prefix.root}".encode() in env:
            pids.append(int(proc.name))
    return pids


def peak_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def tunnel(prefix, cfg, *options, hold_ms=3000):
    """Runs quorctl tunnel-v1; samples the worker's VmHWM while it holds. Returns (lines, peak)."""
    with tempfile.TemporaryFile() as out:
        p = prefix.spawn(prefix.client_command("tunnel-v1", cfg, "--end-after-ms", str(hold_ms),
                                               *options), stdout=out, stderr=subprocess.DEVNULL)
        peak = 0
        while p.poll() is None:
            for pid in worker_pids(prefix):
                peak = max(peak, peak_kib(pid))
            time.sleep(0.05)
        out.seek(0)
        lines = out.read().decode().splitlines()
    return lines, peak


def field(lines, key):
    for line in lines:
        if line.startswith(key + "="):
            return line[len(key) + 1:].split(" ")[0]
    return None


def at_us(lines, key):
    for line in lines:
        if line.startswith(key):
            m = re.search(r"at-us=(\d+)", line) or re.search(re.escape(key) + r"=(\d+)", line)
            if m:
                return int(m.group(1))
    return None


def main():
    prefix = harness.Prefix("bench-tunnel")
    try:
        cfg_bytes = config()
        prefix.unix("C:\\bench.json").write_bytes(cfg_bytes)
        make_file(prefix.unix("C:\\big-geoip.dat"), GEO_SIZE)
        make_file(prefix.unix("C:\\big-geosite.dat"), GEO_SIZE)
        prefix.unix("C:\\tiny-geoip.dat").write_bytes(b"g" * 100)
        prefix.unix("C:\\tiny-geosite.dat").write_bytes(b"s" * 100)
        prefix.unix("C:\\copy").mkdir(exist_ok=True)
        prefix.unix("C:\\letter").mkdir(exist_ok=True)

        tunnel(prefix, "C:\\bench.json", hold_ms=200)  # warm
        tiny, tiny_peak = tunnel(prefix, "C:\\bench.json", "--geoip", "C:\\tiny-geoip.dat",
                                 "--geosite", "C:\\tiny-geosite.dat")
        request_us, letter_us, copy_us, big_peak = [], [], [], 0

        def worker_run():
            nonlocal big_peak
            big, peak = tunnel(prefix, "C:\\bench.json", "--geoip", "C:\\big-geoip.dat",
                               "--geosite", "C:\\big-geosite.dat")
            assert field(big, "status") == "R", big
            request_us.append(at_us(big, "status") - at_us(big, "request-at-us"))
            big_peak = max(big_peak, peak)

        sides = [worker_run, lambda: letter_us.append(letter(prefix)[0]),
                 lambda: copy_us.append(plain_copy(prefix))]
        for n in range(RUNS):  # the order rotates, so that going first falls on each alike
            for side in sides[n % 3:] + sides[:n % 3]:
                side()
        variant_mbs = []
        for label, options in LETTER_VARIANTS:
            times, copies = [], []
            for n in range(RUNS):
                pair = [lambda: times.append(letter(prefix, *options)[0]),
                        lambda: copies.append(plain_copy(prefix))]
                for side in pair if n % 2 == 0 else reversed(pair):
                    side()
            variant_mbs.append((label, [2 * GEO_SIZE / t for t in times],
                                [2 * GEO_SIZE / t for t in copies]))
        breakdown = letter(prefix, "--breakdown")[1]
        empty_runs = [tunnel(prefix, "C:\\bench.json", hold_ms=100)[0] for _ in range(5)]
        identify_runs = []
        for _ in range(5):
            r = prefix.run(prefix.client_command("time-identify"))
            identify_runs.append(int(re.search(rb"identify-us=(\d+)", r.stdout).group(1)))
    finally:
        prefix.close()

    total = 2 * GEO_SIZE + len(cfg_bytes) + 26
    worker_mbs = [total / us for us in request_us]
    letter_mbs = [2 * GEO_SIZE / us for us in letter_us]
    copy_mbs = [2 * GEO_SIZE / us for us in copy_us]
    ratios = [w / c for w, c in zip(worker_mbs, copy_mbs)]
    to_letter = [w / b for w, b in zip(worker_mbs, letter_mbs)]
    letter_to_copy = [b / c for b, c in zip(letter_mbs, copy_mbs)]
    w, b, c = (statistics.median(v) for v in (worker_mbs, letter_mbs, copy_mbs))
    print(f"(a) request of {total / 1048576:.0f} MiB, first byte to R, {RUNS} runs interleaved "
          f"with the letter's own loop over the same geo bytes and a plain pipe-to-file copy: "
          f"worker median {w:.0f} MB/s ({spread(worker_mbs)}), letter's loop {b:.0f} MB/s "
          f"({spread(letter_mbs)}), copy {c:.0f} MB/s ({spread(copy_mbs)})")
    print(f"    worker / letter's loop: ratio of the medians {w / b:.3f}, median of the run-by-run "
          f"ratios {statistics.median(to_letter):.3f} ({' '.join(f'{r:.3f}' for r in to_letter)})"
          f" (target >= 0.95)")
    print(f"    letter's loop / plain copy: ratio of the medians {b / c:.2f}, median of the "
          f"run-by-run ratios {statistics.median(letter_to_copy):.2f} "
          f"({' '.join(f'{r:.2f}' for r in letter_to_copy)}); worker / plain copy: "
          f"{w / c:.2f}, run by run {statistics.median(ratios):.2f} "
          f"({' '.join(f'{r:.2f}' for r in ratios)})")
    print(f"(d) what the letter leaves free, the letter's loop against the plain copy, {RUNS} "
          f"runs each, interleaved:")
    for label, mbs, copies in variant_mbs:
        run_ratios = [m / k for m, k in zip(mbs, copies)]
        print(f"    {label}: {statistics.median(mbs):.0f} MB/s ({spread(mbs)}), copy "
              f"{statistics.median(copies):.0f} MB/s ({spread(copies)}); median of the "
              f"run-by-run ratios {statistics.median(run_ratios):.2f} "
              f"({' '.join(f'{r:.2f}' for r in run_ratios)})")
    print("    where a chunk's time goes in the letter's loop (one run, each call timed):")
    for line in breakdown.splitlines():
        print("    " + line.rstrip())
    growth = (big_peak - tiny_peak) / 1024
    print(f"(b) worker peak RSS: tiny geo files {tiny_peak / 1024:.1f} MiB, 2 x 512 MiB (highest) "
          f"{big_peak / 1024:.1f} MiB; growth {growth:.2f} MiB beside a configuration of "
          f"{len(cfg_bytes)} bytes (target: at most configuration + 2 MiB)")
    starts = sorted(at_us(l, "status") - at_us(l, "worker-start-at-us") for l in empty_runs)
    identify = sorted(identify_runs)
    start_ms, identify_ms = starts[len(starts) // 2] / 1000, identify[len(identify) // 2] / 1000
    print(f"(c) worker start to R, empty geo files (median of 5): {start_ms:.0f} ms; --identify "
          f"start to exit (median of 5): {identify_ms:.0f} ms; ratio {start_ms / identify_ms:.2f} "
          f"(target <= 2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

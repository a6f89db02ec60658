"""Benchmark: the connecting call timed inside one client process (connect_rounds.exe, which
uses QueryPerformanceCounter from the connecting call to the status byte), under Wine.

- The library against a bare client (CreateFileW on the service's pipe and the request's raw
  bytes), and quorclient.dll (loaded by full path) against libquorclient.a, all three in one
  process, ROUNDS rounds in rotating order. Targets: library at most 1.05 of the bare client,
  the DLL at most 1.02 of the archive.
- The event trail on against off: the service restarted with the wine-system worker or its
  notrail variant between blocks of rounds (a service cannot change its image in between), the
  blocks alternating; round k of each "on" block is paired with round k of the "off" block
  beside it. Target: at most 1.02.

Each figure is the median of the round-by-round ratios with a 95% bootstrap interval; a target
counts as met when the whole interval is under it. Beside them, the library's connecting call
alone against the bare open, as a difference in milliseconds: what the library adds without the
worker's start, whose jitter is most of the ratios' spread. QUOR_BENCH_CONNECT_ROUNDS (default
100) sets the rounds of the first comparison, QUOR_BENCH_TRAIL_BLOCKS (default 20, of 5 rounds
per side) the second's.
"""

import os
import random
import re
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from service import install_client, restart_with, use_install_dir  # noqa: E402
from tunnel_client import config  # noqa: E402

ROUNDS = int(os.environ.get("QUOR_BENCH_CONNECT_ROUNDS", "100"))
TRAIL_BLOCKS = int(os.environ.get("QUOR_BENCH_TRAIL_BLOCKS", "20"))
PER_BLOCK = 5
CLIENT_DIR = "C:\\BenchConnect"


def bootstrap(ratios, resamples=10000):
    """The median and its 95% percentile bootstrap interval, as connect_rounds.exe computes it."""
    rng = random.Random(20270104)
    medians = sorted(statistics.median(rng.choices(ratios, k=len(ratios)))
                     for _ in range(resamples))
    return statistics.median(ratios), medians[resamples * 25 // 1000], \
        medians[resamples * 975 // 1000]


def verdict(low, high, target, rounds):
    if rounds < 50:
        return "not judged (fewer than 50 rounds)"
    if high <= target:
        return "met (the whole interval is under it)"
    if low > target:
        return "not met (the whole interval is over it)"
    return "undecided (the interval holds the target)"


def main():
    prefix = harness.Prefix("bench-connect")
    try:
        prefix.use_worker("wine-system")
        prefix.install_fake_netsh()
        r = prefix.run_worker("--install-service", timeout=120)
        assert r.returncode == 0, r
        restart_with(prefix, "wine-system")  # starts it
        client = install_client(prefix, CLIENT_DIR,
                                [(harness.FIXTURE_DIR / "connect_rounds.exe", "quor.exe"),
                                 (harness.BUILD_DIR / "quorclient.dll", "quorclient.dll")])
        use_install_dir(prefix, CLIENT_DIR)
        prefix.unix("C:\\bench-connect.json").write_bytes(config())
        r = prefix.run([harness.WINE, client, "compare", "C:\\bench-connect.json",
                        CLIENT_DIR + "\\quorclient.dll", str(ROUNDS)], timeout=3600)
        if r.returncode != 0:
            raise RuntimeError(f"connect_rounds compare: {r}")
        print(f"== {ROUNDS} rounds in one client process")
        print(r.stdout.decode().rstrip())

        on, off = [], []
        for block in range(TRAIL_BLOCKS):
            # Which variant goes first alternates too, so that neither always follows a restart
            # of the other.
            order = (("wine-system", on), ("wine-system-notrail", off))
            for variant, times in order if block % 2 == 0 else reversed(order):
                restart_with(prefix, variant)
                r = prefix.run([harness.WINE, client, "times", "C:\\bench-connect.json",
                                str(PER_BLOCK)], timeout=600)
                if r.returncode != 0:
                    raise RuntimeError(f"connect_rounds times ({variant}): {r}")
                times.extend(int(t) / 1e6 for t in re.findall(rb"round-us=(\d+)", r.stdout))
        restart_with(prefix, "wine-system")
        median, low, high = bootstrap([a / b for a, b in zip(on, off)])
        print(f"== event trail on against off ({TRAIL_BLOCKS} blocks of {PER_BLOCK} rounds a "
              f"side, the service restarted between blocks)")
        print(f"trail on: median {statistics.median(on) * 1000:.2f} ms "
              f"({min(on) * 1000:.2f}-{max(on) * 1000:.2f}); off: median "
              f"{statistics.median(off) * 1000:.2f} ms ({min(off) * 1000:.2f}-"
              f"{max(off) * 1000:.2f})")
        print(f"trail on / off, connecting call to 'R': median of {len(on)} round-by-round "
              f"ratios {median:.4f}, 95% bootstrap interval [{low:.4f}, {high:.4f}]; "
              f"target <= 1.02 {verdict(low, high, 1.02, len(on))}")
        use_install_dir(prefix, harness.PRODUCT_WIN)
        prefix.run_worker("--remove-service", timeout=120)
    finally:
        prefix.close()


if __name__ == "__main__":
    main()

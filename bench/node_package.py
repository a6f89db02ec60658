"""Benchmark: time to 'R' through the Node package against the same request from the C library,
under Wine, in one prefix with the service running.

Each side is a process that runs ROUNDS tunnels one after another, as the installed client in
its own folder (the service admits only <InstallDir>\\quor.exe, so InstallDir is switched
between blocks), and times each from just before the connecting call to the answer 'R' inside
itself: process.hrtime around client.tunnelViaService (bindings/node/bench/tunnel_rounds.mjs,
Windows Node 18 as quor.exe) and QueryPerformanceCounter around QuorTunnelViaService
(tests/fixtures/tunnel_rounds, a C program on quorclient.dll). Both load the same DLL and end
each tunnel the same way. Blocks alternate in order (C, Node, Node, C, ...), so drift and the
cost of going first fall on both alike. Prints the ratio of the medians and the median of the
block-by-block ratios of medians with a 95% bootstrap interval, and each side's spread (the
machine is shared: a single figure moves by some percent from run to run). Target: at most
1.10.
"""

import random
import re
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402
from node_package import lay_out_node_client  # noqa: E402
from service_flow import ServiceFlow  # noqa: E402
from tunnel_client import config  # noqa: E402

BLOCKS = 10      # per side
ROUNDS = 6       # tunnels per process; the first of each process is left out (its warm-up)
SETTLE_MS = 300  # for the ended tunnel's worker to exit before the next request
NODE_WIN = "C:\\BenchNode"
C_WIN = "C:\\BenchC"
CONFIG_WIN = "C:\\bench-node.json"


def use_install_dir(prefix, folder_win):
    r = prefix.run([harness.WINE, "reg", "add", "HKLM\\SOFTWARE\\QUOR", "/v", "InstallDir", "/t",
                    "REG_SZ", "/d", folder_win, "/f"], timeout=60)
    assert r.returncode == 0, r


def rounds(prefix, folder_win, argv):
    use_install_dir(prefix, folder_win)
    r = prefix.run([harness.WINE, folder_win + "\\quor.exe", *argv, CONFIG_WIN, str(ROUNDS),
                    str(SETTLE_MS)], timeout=300)
    times = [float(t) / 1000 for t in re.findall(rb"round \d+ us=([\d.]+)", r.stdout)]
    if r.returncode != 0 or len(times) != ROUNDS:
        raise RuntimeError(f"{folder_win}: {r}")
    return times[1:]


def bootstrap_interval(ratios, draws=2000, seed=1):
    """The 2.5th and 97.5th percentiles of the median of resampled block ratios."""
    rng = random.Random(seed)
    medians = sorted(statistics.median(rng.choices(ratios, k=len(ratios))) for _ in range(draws))
    return medians[int(0.025 * draws)], medians[int(0.975 * draws) - 1]


def spread(times):
    return f"{min(times):.1f}-{max(times):.1f}"


def main():
    prefix = harness.Prefix("bench-node")
    try:
        ServiceFlow(prefix).install_and_start()
        prefix.unix(CONFIG_WIN).write_bytes(config())
        lay_out_node_client(prefix, NODE_WIN)
        prefix.lay_down(C_WIN, [(harness.FIXTURE_DIR / "tunnel_rounds.exe", "quor.exe"),
                                (harness.BUILD_DIR / "quorclient.dll", "quorclient.dll")])
        sides = {
            "c": (C_WIN, []),
            "node": (NODE_WIN, [NODE_WIN + "\\resources\\app\\bench\\tunnel_rounds.mjs"]),
        }
        for name in sides:  # warm-up: each program and the DLL read once from disk
            rounds(prefix, *sides[name])
        times = {"c": [], "node": []}
        block_ratios = []
        for block in range(BLOCKS):
            order = ["c", "node"] if block % 2 == 0 else ["node", "c"]
            medians = {}
            for name in order:
                got = rounds(prefix, *sides[name])
                times[name] += got
                medians[name] = statistics.median(got)
            block_ratios.append(medians["node"] / medians["c"])
        c, node = statistics.median(times["c"]), statistics.median(times["node"])
        low, high = bootstrap_interval(block_ratios)
        print(f"time to R through the Node package (median of {len(times['node'])}): {node:.1f} ms "
              f"({spread(times['node'])}), the same request from C on quorclient.dll {c:.1f} ms "
              f"({spread(times['c'])}); ratio of the medians {node / c:.3f}, median of the "
              f"block-by-block ratios {statistics.median(block_ratios):.3f} (95% interval "
              f"{low:.3f}-{high:.3f}; target <= 1.10)")
    finally:
        prefix.close()


if __name__ == "__main__":
    main()

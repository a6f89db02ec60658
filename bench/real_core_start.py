"""Benchmark: the real core (V2Ray as quorcore.dll) beside the test core, in one prefix and one
run, for the version 1 tunnel ("tunnel") or the tunnel through the service ("service"):

- start to 'R' (v1: the worker's start to 'R'; service: the request's first byte to 'R'),
  median of the runs, and the ratio real/test (target: at most 2);
- the tunnel worker's peak memory (VmHWM) while the tunnel is held, for each core, and the
  growth with the real core beside the size of the real core's DLL.

    bench/real_core_start.py tunnel|service [runs]
"""

import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402
import real_core  # noqa: E402
import tunnel_client  # noqa: E402
from service_flow import ServiceFlow  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tunnel import at_us, peak_kib  # noqa: E402

HOLD_MS = 1500


def tunnel_workers(prefix):
    marker = f"WINEPREFIX={prefix.root}".encode()
    pids = []
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            cmd = (proc / "cmdline").read_bytes()
            env = (proc / "environ").read_bytes()
        except OSError:
            continue
        if b"--worker-win-tun-v" in cmd and marker in env:
            pids.append(int(proc.name))
    return pids


def one_tunnel(prefix, command, cfg):
    """Returns (start-to-R in microseconds, peak KiB of the tunnel worker)."""
    with tempfile.TemporaryFile() as out:
        p = prefix.spawn(prefix.client_command(command, cfg, "--end-after-ms", str(HOLD_MS)),
                         stdout=out, stderr=subprocess.DEVNULL)
        peak = 0
        while p.poll() is None:
            for pid in tunnel_workers(prefix):
                peak = max(peak, peak_kib(pid))
            time.sleep(0.02)
        out.seek(0)
        lines = out.read().decode(errors="replace").splitlines()
    status = next((l for l in lines if l.startswith("status=")), "status=none")
    if not status.startswith("status=R"):
        raise RuntimeError(f"{command} did not start: {lines}")
    start = "worker-start-at-us" if command == "tunnel-v1" else "request-at-us"
    return at_us(lines, "status") - at_us(lines, start), peak


def use(prefix, core):
    """Swaps the core once the last tunnel worker has gone; a new file, never a rewrite of the
    one a worker may still have mapped."""
    harness.wait_for(lambda: not tunnel_workers(prefix), 30)
    source = real_core.DLL if core == "real" else harness.FIXTURE_DIR / "quorcore.dll"
    target = prefix.bin_dir / "quorcore.dll"
    target.unlink()
    shutil.copy2(source, target)
    target.chmod(0o644)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "tunnel"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    command = {"tunnel": "tunnel-v1", "service": "tunnel"}[mode]
    reason = real_core.missing_reason()
    if reason is not None:
        print(f"real core: not measured: {reason}")
        return 1
    prefix = harness.Prefix(f"bench-realcore-{mode}")
    results = {"test": [], "real": []}
    try:
        real_core.install(prefix)
        if mode == "service":
            ServiceFlow(prefix).install_and_start()
        prefix.unix("C:\\bench-test.json").write_bytes(tunnel_client.config())
        prefix.unix("C:\\bench-real.json").write_bytes(real_core.config(real_core.free_port()))
        cfg = {"test": "C:\\bench-test.json", "real": "C:\\bench-real.json"}
        for core in ("test", "real"):  # warm the page cache and the prefix
            use(prefix, core)
            one_tunnel(prefix, command, cfg[core])
        for _ in range(runs):
            for core in ("test", "real"):  # interleaved, so both see the same machine
                use(prefix, core)
                results[core].append(one_tunnel(prefix, command, cfg[core]))
        if mode == "service":
            ServiceFlow(prefix).remove()
    finally:
        prefix.close()

    def median(values):
        values = sorted(values)
        return values[len(values) // 2]

    start = {core: median([r[0] for r in results[core]]) / 1000 for core in results}
    peak = {core: max(r[1] for r in results[core]) / 1024 for core in results}
    dll = real_core.DLL.stat().st_size / 1048576
    where = "worker start" if mode == "tunnel" else "request"
    print(f"(real core, {mode}) {where} to R, median of {runs}: test core {start['test']:.0f} ms, "
          f"real core {start['real']:.0f} ms; ratio {start['real'] / start['test']:.2f} "
          f"(target <= 2)")
    print(f"(real core, {mode}) tunnel worker peak RSS: test core {peak['test']:.1f} MiB, real "
          f"core {peak['real']:.1f} MiB; growth {peak['real'] - peak['test']:.1f} MiB beside the "
          f"real core's DLL of {dll:.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())

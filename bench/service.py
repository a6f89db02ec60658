"""Benchmark: the tunnel service under Wine, in one run and one prefix.

- Time to 'R' through the service: from starting the client (quorctl tunnel, the service
  already running) to the core running in the brokered worker, against the same request on the
  version 1 path (quorctl tunnel-v1 starting the worker itself). Target: at most 1.5x.
- Time to 'R' through the client library (quorctl tunnel: the service's state and process
  asked, the pipe's server checked, the request written and the status read by the library)
  against quorctl raw --direct writing the same request bytes on the same pipe from a bare
  CreateFileW. Target: at most 1.1x.
- Time to 'R' through the service with its event trail against the same without it (the
  benchmark's own worker variant, quor-worker-wine-system-notrail.exe, whose trail switch
  answers false; the shipped worker has no such switch). Blocks of rounds alternate between the
  two, the service restarted with the other exe between blocks. Target: at most 1.02x.
- Firewall requests per second through the service (quorctl firewall: client process, admission,
  routing, whitelist, the fake netsh run by the service) against the same command run directly
  as the fake netsh.exe: what the service adds to each request.

The wine-system build of the worker is installed (Wine has no LocalSystem token).
"""

import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402
from service_flow import tunnel_request  # noqa: E402
from tunnel_client import Record, config  # noqa: E402

ROUNDS = 9
FIREWALL_REQUESTS = 30
SHOW_POLICY = ["advfirewall", "show", "allprofiles", "firewallpolicy"]


def time_to_running(prefix, command, n):
    record_win = f"C:\\bench-service-{command}-{n}.txt"
    cfg_win = f"C:\\bench-service-{command}-{n}.json"
    prefix.unix(cfg_win).write_bytes(config(record=record_win, observe=True))
    started = time.time()
    r = prefix.run(prefix.client_command(command, cfg_win, "--end-after-ms", "100"), timeout=120)
    if b"status=R" not in r.stdout:
        raise RuntimeError(f"{command}: {r}")
    running = Record(prefix.unix(record_win)).time_us("XrayIsRunning")
    return running / 1e6 - started


def raw_time_to_running(prefix, n):
    """The same request as time_to_running's, sent as bytes by a client without the library."""
    record_win = f"C:\\bench-service-raw-{n}.txt"
    body = config(record=record_win, observe=True)
    started = time.time()
    r = prefix.run(prefix.client_command("raw", "--direct", "--hex", tunnel_request(body).hex(),
                                         "--read-ms", "300"), timeout=120)
    if b"reply=52" not in r.stdout:
        raise RuntimeError(f"raw: {r}")
    running = Record(prefix.unix(record_win)).time_us("XrayIsRunning")
    return running / 1e6 - started


def requests_per_second(prefix, argv, n):
    started = time.monotonic()
    for _ in range(n):
        r = prefix.run(argv, timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"{argv}: {r}")
    return n / (time.monotonic() - started)


def restart_with(prefix, variant):
    """Stops the service, installs the `variant` worker and starts the service again."""
    prefix.run([harness.WINE, "sc", "stop", "QuorTunnel"], timeout=120)
    stats = lambda: prefix.run(prefix.client_command("service-stats"), timeout=60).returncode
    if not harness.wait_for(lambda: stats() != 0, 60):
        raise RuntimeError("the service did not stop")
    prefix.use_worker(variant)
    prefix.run([harness.WINE, "sc", "start", "QuorTunnel"], timeout=120)
    if not harness.wait_for(lambda: stats() == 0, 60):
        raise RuntimeError("the service did not start")


def trail_cost(prefix, blocks=6, per_block=8):
    """Times to 'R' with the trail and without it, in alternating blocks."""
    with_trail, without = [], []
    n = 200
    for block in range(blocks):
        for variant, times in (("wine-system", with_trail), ("wine-system-notrail", without)):
            restart_with(prefix, variant)
            time_to_running(prefix, "tunnel", n)  # the first after a restart loads everything
            n += 1
            for _ in range(per_block):
                times.append(time_to_running(prefix, "tunnel", n))
                n += 1
    restart_with(prefix, "wine-system")
    trail = prefix.unix("C:\\Program Files\\QUOR\\data\\events.log")
    return with_trail, without, trail.stat().st_size


def main():
    prefix = harness.Prefix("bench-service")
    try:
        prefix.use_worker("wine-system")
        prefix.install_fake_netsh()
        r = prefix.run_worker("--install-service", timeout=120)
        assert r.returncode == 0, r
        # Warm-up: starts the service and loads everything once.
        time_to_running(prefix, "tunnel", 0)
        time_to_running(prefix, "tunnel-v1", 0)

        service, v1 = [], []
        for n in range(1, ROUNDS + 1):  # interleaved, so drift hits both alike
            service.append(time_to_running(prefix, "tunnel", n))
            v1.append(time_to_running(prefix, "tunnel-v1", n))
        s, d = statistics.median(service), statistics.median(v1)
        print(f"time to R (median of {ROUNDS}): service {s * 1000:.0f} ms, "
              f"v1 path {d * 1000:.0f} ms, ratio {s / d:.2f} (target <= 1.5)")

        raw_time_to_running(prefix, 0)
        library, raw = [], []
        for n in range(1, ROUNDS + 1):
            library.append(time_to_running(prefix, "tunnel", 100 + n))
            raw.append(raw_time_to_running(prefix, n))
        lib, bare = statistics.median(library), statistics.median(raw)
        print(f"time to R through the client library (median of {ROUNDS}): {lib * 1000:.0f} ms, "
              f"the same bytes from a bare client (quorctl raw --direct) {bare * 1000:.0f} ms, "
              f"ratio {lib / bare:.2f} (target <= 1.1)")

        with_trail, without, size = trail_cost(prefix)
        t, nt = statistics.median(with_trail), statistics.median(without)
        print(f"time to R with the event trail (median of {len(with_trail)}): {t * 1000:.0f} ms, "
              f"without it {nt * 1000:.0f} ms, ratio {t / nt:.3f} (target <= 1.02); "
              f"trail {size} bytes")

        via_service = requests_per_second(
            prefix, prefix.client_command("firewall", "--", *SHOW_POLICY), FIREWALL_REQUESTS)
        direct = requests_per_second(
            prefix, [harness.WINE, str(prefix.system32 / "netsh.exe"), *SHOW_POLICY],
            FIREWALL_REQUESTS)
        print(f"firewall show-policy, {FIREWALL_REQUESTS} requests: through the service "
              f"{via_service:.1f}/s, the fake netsh run directly {direct:.1f}/s, "
              f"service's share of each request {1 / via_service - 1 / direct:.3f} s "
              f"(ratio {direct / via_service:.2f})")
        prefix.run_worker("--remove-service", timeout=120)
    finally:
        prefix.close()


if __name__ == "__main__":
    main()

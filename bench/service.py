"""Benchmark: the tunnel service under Wine, in one run and one prefix.

- Time to 'R' through the service: from starting the client (quorctl tunnel, the service
  already running) to the core running in the brokered worker, against the same request on the
  version 1 path (quorctl tunnel-v1 starting the worker itself). Target: at most 1.5x.
- Time to 'R' through the client library (quorctl tunnel: the service's state and process
  asked, the pipe's server checked, the request written and the status read by the library)
  against quorctl raw --direct writing the same request bytes on the same pipe from a bare
  CreateFileW, in alternating order. Target: at most 1.05x. Timed from the client's start and
  from its connecting call: Wine's start of the client process (some 120 ms, varying by tens)
  is the same for both sides but is most of the noise.
- Time to 'R' through the service with its event trail and its Event Log reports against the
  same without both (the benchmark's own worker variant, quor-worker-wine-system-notrail.exe,
  whose switch answers false; the shipped worker has no such switch). Blocks of rounds alternate between the
  two, the service restarted with the other exe between blocks. Target: at most 1.02x.
- Time to 'R' through quorclient.dll against the static archive: examples/tunnel_via_service.c
  linked with the DLL's import library against the same source linked with libquorclient.a,
  each installed as the client in turn, in alternating order. Target: at most 1.02x.
- The library and DLL figures print the ratio of the medians and the median of the round-by-round ratios: the
  margins are a few milliseconds of some 150, less than Wine's spread from one run to the next,
  and the pairing cancels the drift between rounds.
- Firewall requests per second through the service (quorctl firewall: client process, admission,
  routing, whitelist, the fake netsh run by the service) against the same command run directly
  as the fake netsh.exe: what the service adds to each request.

The wine-system build of the worker is installed (Wine has no LocalSystem token).
"""

import re
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402
from service_flow import tunnel_request  # noqa: E402
from tunnel_client import Record, config  # noqa: E402

ROUNDS = 9
# The library's share is some milliseconds of some 300: more rounds, so that the noise of a
# shared machine does not decide the ratio.
LIBRARY_ROUNDS = 21
DLL_ROUNDS = 21  # likewise for the DLL's 2%
FIREWALL_REQUESTS = 30
RAW_READ_MS = 10000
SHOW_POLICY = ["advfirewall", "show", "allprofiles", "firewallpolicy"]


def connect_at_s(stdout):
    m = re.search(rb"connect-at-us=(\d+)", stdout)
    if m is None:
        raise RuntimeError(f"no connect-at-us in {stdout!r}")
    return int(m.group(1)) / 1e6


def time_to_running(prefix, command, n, both=False):
    """Start of the client to the core running; with `both`, also from the client's connecting
    call, which leaves the client process's own start out."""
    record_win = f"C:\\bench-service-{command}-{n}.txt"
    cfg_win = f"C:\\bench-service-{command}-{n}.json"
    prefix.unix(cfg_win).write_bytes(config(record=record_win, observe=True))
    extra = ["--connect-at"] if both else []
    started = time.time()
    r = prefix.run(prefix.client_command(command, cfg_win, "--end-after-ms", "100", *extra),
                   timeout=120)
    if b"status=R" not in r.stdout:
        raise RuntimeError(f"{command}: {r}")
    running = Record(prefix.unix(record_win)).time_us("XrayIsRunning") / 1e6
    if both:
        return running - started, running - connect_at_s(r.stdout)
    return running - started


def raw_time_to_running(prefix, n):
    """The same request as time_to_running's, sent as bytes by a client without the library:
    from the start of the client and from its connecting call."""
    record_win = f"C:\\bench-service-raw-{n}.txt"
    body = config(record=record_win, observe=True)
    started = time.time()
    # The reply comes once the core runs (about 300 ms under Wine): a window of seconds, left as
    # soon as the status byte is in.
    r = prefix.run(prefix.client_command("raw", "--direct", "--hex", tunnel_request(body).hex(),
                                         "--read-ms", str(RAW_READ_MS), "--read-bytes", "1",
                                         "--connect-at"),
                   timeout=120)
    if b"reply=52" not in r.stdout:
        raise RuntimeError(f"raw: {r}")
    running = Record(prefix.unix(record_win)).time_us("XrayIsRunning") / 1e6
    return running - started, running - connect_at_s(r.stdout)


def install_client(prefix, folder_win, files):
    """Lays down (source, name) pairs as a trusted client folder, returns its quor.exe."""
    prefix.lay_down(folder_win, files)
    return folder_win + "\\quor.exe"


def use_install_dir(prefix, folder_win):
    r = prefix.run([harness.WINE, "reg", "add", "HKLM\\SOFTWARE\\QUOR", "/v", "InstallDir", "/t",
                    "REG_SZ", "/d", folder_win, "/f"], timeout=60)
    assert r.returncode == 0, r


def example_time_to_running(prefix, folder_win, client_win, n):
    """tunnel_via_service installed as the client: start to the core running."""
    use_install_dir(prefix, folder_win)
    record_win = f"C:\\bench-example-{n}.txt"
    cfg_win = f"C:\\bench-example-{n}.json"
    prefix.unix(cfg_win).write_bytes(config(record=record_win, observe=True))
    started = time.time()
    r = prefix.run([harness.WINE, client_win, cfg_win, "100"], timeout=120)
    if r.returncode != 0:
        raise RuntimeError(f"{client_win}: {r}")
    running = Record(prefix.unix(record_win)).time_us("XrayIsRunning")
    return running / 1e6 - started


def spread_ms(times):
    return f"{min(times) * 1000:.0f}-{max(times) * 1000:.0f}"


def paired_ratio(times, baseline):
    """The median of each round's ratio: drift between rounds, which moves both sides of a
    round alike, cancels, where the ratio of two medians keeps it."""
    return statistics.median(t / b for t, b in zip(times, baseline))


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

        fixtures = harness.FIXTURE_DIR
        static_win = install_client(prefix, "C:\\BenchStatic",
                                    [(fixtures / "tunnel_via_service.exe", "quor.exe")])
        dll_win = install_client(prefix, "C:\\BenchDll",
                                 [(fixtures / "tunnel_via_service_dll.exe", "quor.exe"),
                                  (harness.BUILD_DIR / "quorclient.dll", "quorclient.dll")])
        example_time_to_running(prefix, "C:\\BenchStatic", static_win, 0)
        example_time_to_running(prefix, "C:\\BenchDll", dll_win, 1)
        archive, dll = [], []
        for n in range(1, DLL_ROUNDS + 1):
            # Each round's order alternates, so that a cost of going first or second (the
            # registry write before each run, a warm cache) falls on both alike.
            sides = [(archive, "C:\\BenchStatic", static_win, 2 * n),
                     (dll, "C:\\BenchDll", dll_win, 2 * n + 1)]
            for times, folder_win, client_win, k in sides if n % 2 else reversed(sides):
                times.append(example_time_to_running(prefix, folder_win, client_win, k))
        use_install_dir(prefix, harness.PRODUCT_WIN)
        a, d = statistics.median(archive), statistics.median(dll)
        print(f"time to R through quorclient.dll (median of {DLL_ROUNDS}): {d * 1000:.0f} ms "
              f"({spread_ms(dll)}), the same program with libquorclient.a {a * 1000:.0f} ms "
              f"({spread_ms(archive)}); ratio of the medians {d / a:.3f}, median of the "
              f"round-by-round ratios {paired_ratio(dll, archive):.3f} (target <= 1.02)")

        raw_time_to_running(prefix, 0)
        library, raw = [], []
        for n in range(1, LIBRARY_ROUNDS + 1):
            sides = [(library, lambda: time_to_running(prefix, "tunnel", 100 + n, both=True)),
                     (raw, lambda: raw_time_to_running(prefix, n))]
            for times, run in sides if n % 2 else reversed(sides):
                times.append(run())
        for label, at in (("the client's start", 0), ("its connecting call", 1)):
            lib_t, raw_t = [t[at] for t in library], [t[at] for t in raw]
            lib, bare = statistics.median(lib_t), statistics.median(raw_t)
            print(f"time to R through the client library from {label} (median of "
                  f"{LIBRARY_ROUNDS}): {lib * 1000:.0f} ms ({spread_ms(lib_t)}), the same bytes "
                  f"from a bare client (quorctl raw --direct) {bare * 1000:.0f} ms "
                  f"({spread_ms(raw_t)}); ratio of the medians {lib / bare:.2f}, median of the "
                  f"round-by-round ratios {paired_ratio(lib_t, raw_t):.2f}, difference of the "
                  f"medians {(lib - bare) * 1000:.1f} ms (target <= 1.05)")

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

"""The worker with the real core (V2Ray built from Debian's source as quorcore.dll): the
version, loopback traffic through its SOCKS inbound, geo lists staged by the worker and read by
the core, the tunnel's end, and start errors that come from a real library load and from the
wintun stand-in. Needs the real core fixture (built by the windows preset when Go is present);
without it every class fails and says why."""

import signal
import socket
import subprocess
import tempfile

import harness
import real_core
from harness import wait_for
from real_core import RealCoreWineTestCase
from service_flow import ServiceFlow
from tunnel_client import Outcome


def replace_file(path, content):
    """A new file at `path` (never a rewrite of one a process may still have mapped)."""
    path.unlink(missing_ok=True)
    path.write_bytes(content)
    path.chmod(0o644)


class RealTunnel:
    """One tunnel held by quorctl (`command` "tunnel-v1" or "tunnel") until `end` writes a line
    to its standard input; its output goes through a file."""

    def __init__(self, test, command, body, *options):
        self.test = test
        self.out = tempfile.NamedTemporaryFile(dir=test.prefix.root, delete=False)
        cfg = test.put("real-tunnel.json", body)
        self.client = test.prefix.spawn(
            test.prefix.client_command(command, cfg, *options, "--end-on-input"),
            stdin=subprocess.PIPE, stdout=self.out, stderr=subprocess.STDOUT)

    def lines(self):
        with open(self.out.name, "rb") as f:
            return f.read().decode(errors="replace")

    def status(self, timeout=90):
        wait_for(lambda: "status=" in self.lines() or self.client.poll() is not None, timeout)
        self.client.poll()
        return Outcome(harness.Result(self.client.returncode, self.lines().encode(), b"")).status

    def end(self):
        """Ends the tunnel from the client's side; returns what the client printed."""
        try:
            self.client.stdin.write(b"\n")
            self.client.stdin.close()
        except BrokenPipeError:
            pass
        self.client.wait(timeout=60)
        self.out.close()
        return Outcome(harness.Result(self.client.returncode, self.lines().encode(), b""))


class RealCoreStandaloneTest(RealCoreWineTestCase):
    def run_standalone(self, body):
        stdin = self.prefix.root / "standalone-frame.bin"
        stdin.write_bytes(harness.frame(body))
        out = tempfile.TemporaryFile()
        err = tempfile.TemporaryFile()
        with open(stdin, "rb") as handle:
            worker = self.prefix.spawn(self.prefix.worker_command("--worker-v1"), stdin=handle,
                                       stdout=out, stderr=err)
        return worker, out, err

    def test_identify_prints_the_real_version(self):
        r = self.prefix.run_worker("--identify")
        self.assertEqual(r.returncode, 0, r)
        self.assertRegex(r.stdout, rb"^QUOR-WORKER/1 V2Ray 4\.34\.\d+ \(Vardox real core; go1\.\d+"
                                   rb"[^)]* windows/amd64\)\r\n$")

    def test_the_standalone_run_serves_socks_until_sigint(self):
        port = real_core.free_port()
        worker, out, err = self.run_standalone(real_core.config(port, tunnel=False))
        try:
            self.assertTrue(wait_for(lambda: real_core.port_listening(port), 60), "no SOCKS port")
            self.assertEqual(self.fetch(port, "127.0.0.1"), b"served by 127.0.0.1\n")
            self.assertEqual(self.fetch(port, "127.0.0.2", "127.0.0.2"), b"served by 127.0.0.2\n")
            worker.send_signal(signal.SIGINT)
            self.assertEqual(worker.wait(timeout=60), 0)
        finally:
            if worker.poll() is None:
                worker.kill()
        out.seek(0)
        err.seek(0)
        self.assertEqual((out.read(), err.read()), (b"", b""))
        out.close()
        err.close()
        self.assertFalse(real_core.port_listening(port), "the port outlived the run")

    def test_a_configuration_the_core_rejects_gives_its_own_text_and_70(self):
        body = b'{"outbounds":[{"protocol":"nosuch"}]}'
        r = self.prefix.run_worker("--worker-v1", stdin=harness.frame(body))
        self.assertEqual(r.returncode, 70, r)
        self.assertEqual(r.stderr, b"QUOR worker: core startup failed: v2ray.com/core/infra/conf: "
                                   b"failed to parse to outbound detour config. > "
                                   b"v2ray.com/core/infra/conf: unknown config id: nosuch\r\n")

    def test_tun_start_errors_carry_what_the_worker_classifies(self):
        library = self.prefix.bin_dir / "wintun.dll"
        kept = library.read_bytes()
        cases = {
            "adapter": ({"standInCreateError": 32}, None,
                        rb'failed to create Wintun adapter "tun_quor": .+ \(os error 32\)'),
            "library": ({}, b"not a DLL\n" * 64,
                        rb"failed to load wintun\.dll from C:\\Program Files\\QUOR\\app\\"
                        rb"resources\\bin\\wintun\.dll: .+ \(os error \d+\)"),
        }
        try:
            for name, (tun, content, text) in cases.items():
                with self.subTest(name):
                    if content is not None:
                        replace_file(library, content)
                    body = real_core.config(real_core.free_port(), tun=tun)
                    r = self.prefix.run_worker("--worker-v1", stdin=harness.frame(body))
                    self.assertEqual(r.returncode, 70, r)
                    self.assertRegex(r.stderr,
                                     b"^QUOR worker: core startup failed: " + text + b"\r\n$")
        finally:
            replace_file(library, kept)

    def test_a_core_that_ends_by_itself_gives_70(self):
        port = real_core.free_port()
        worker, out, err = self.run_standalone(real_core.config(port, tun={"endAfterMs": 1500}))
        self.assertTrue(wait_for(lambda: real_core.port_listening(port), 60), "no SOCKS port")
        self.assertEqual(worker.wait(timeout=60), 70)
        out.close()
        err.close()
        self.assertFalse(real_core.port_listening(port))


class RealCoreTunnelV1Test(RealCoreWineTestCase):
    def test_traffic_and_sent_geo_lists_then_the_end_with_the_client(self):
        port = real_core.free_port()
        geoip = self.put("sent-geoip.dat", b"")
        geosite = self.put("sent-geosite.dat", b"")
        real_core.write_geo(self.prefix.unix(geoip), "ip", real_core.SENT_GEOIP)
        real_core.write_geo(self.prefix.unix(geosite), "site", real_core.SENT_GEOSITE)
        body = real_core.config(port, block_ips=["geoip:sentonly"],
                                block_domains=["geosite:sentsite"])
        tunnel = RealTunnel(self, "tunnel-v1", body, "--geoip", geoip, "--geosite", geosite)
        try:
            self.assertEqual(tunnel.status(), "R", tunnel.lines())
            self.assertEqual(self.fetch(port, "127.0.0.1"), b"served by 127.0.0.1\n")
            self.assertIsNone(self.fetch(port, "127.0.0.2", "127.0.0.2"),
                              "geoip:sentonly let it by")
            self.assertIsNone(self.fetch(port, "localhost"), "geosite:sentsite let it by")
            self.assertEqual(len(list(self.prefix.bin_dir.glob(".quor-geo-*"))), 1)
        finally:
            outcome = tunnel.end()
        self.assertEqual(outcome.worker_exit, 0, outcome)
        self.assertFalse(real_core.port_listening(port), "the SOCKS port outlived the tunnel")
        self.assertEqual(list(self.prefix.bin_dir.glob(".quor-geo-*")), [])

    def test_a_file_sent_as_size_0_is_the_installed_copy(self):
        port = real_core.free_port()
        geoip = self.put("sent-geoip.dat", b"")
        real_core.write_geo(self.prefix.unix(geoip), "ip", real_core.SENT_GEOIP)
        with self.subTest("a list only the installed geosite.dat holds"):
            body = real_core.config(port, block_ips=["geoip:sentonly"],
                                    block_domains=["geosite:installedonly"])
            tunnel = RealTunnel(self, "tunnel-v1", body, "--geoip", geoip)
            try:
                self.assertEqual(tunnel.status(), "R", tunnel.lines())
                self.assertIsNone(self.fetch(port, "localhost"), "geosite:installedonly let it by")
                self.assertIsNone(self.fetch(port, "127.0.0.2", "127.0.0.2"))
                self.assertEqual(self.fetch(port, "127.0.0.1"), b"served by 127.0.0.1\n")
            finally:
                outcome = tunnel.end()
            self.assertEqual(outcome.worker_exit, 0, outcome)
        with self.subTest("a list only a sent geosite.dat would hold"):
            body = real_core.config(real_core.free_port(), block_domains=["geosite:sentsite"])
            tunnel = RealTunnel(self, "tunnel-v1", body, "--geoip", geoip)
            self.assertEqual(tunnel.status(), "E", tunnel.lines())
            self.assertEqual(tunnel.end().worker_exit, 70)


class RealCoreStartErrorTest(RealCoreWineTestCase):
    def setUp(self):
        real_core.clear_standin_log(self.prefix)

    def test_a_socks_port_in_use_is_e_after_one_attempt(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            tunnel = RealTunnel(self, "tunnel-v1", real_core.config(port))
            self.assertEqual(tunnel.status(), "E", tunnel.lines())
            outcome = tunnel.end()
        self.assertEqual(outcome.worker_exit, 70, outcome)
        log = real_core.standin_log(self.prefix)
        self.assertEqual([(word, name, error) for word, name, error, _ in log],
                         [("Create", "tun_quor", 0), ("Close", "tun_quor", None)])

    def test_a_wintun_dll_that_does_not_load_is_l(self):
        # A missing file fails the installed layout's check before the core is loaded; a file
        # that is no DLL passes it and fails the core's real library load.
        library = self.prefix.bin_dir / "wintun.dll"
        kept = library.read_bytes()
        cases = {"missing": (None, "E", 65), "not a DLL": (b"MZ but not a DLL\n" * 64, "L", 70)}
        try:
            for name, (content, status, code) in cases.items():
                with self.subTest(name):
                    library.unlink(missing_ok=True)
                    if content is not None:
                        replace_file(library, content)
                    tunnel = RealTunnel(self, "tunnel-v1", real_core.config(real_core.free_port()))
                    got = tunnel.status()
                    outcome = tunnel.end()
                    self.assertEqual((got, outcome.worker_exit), (status, code), outcome)
        finally:
            replace_file(library, kept)
        self.assertEqual(real_core.standin_log(self.prefix), [])

    def test_the_stand_ins_adapter_error_32_is_retried_with_the_waits(self):
        # Every attempt failing gives A after four; two failing, then a start that carries
        # traffic: the core starts again after a failed start and a stop.
        cases = {  # the tun settings beyond the error, the outcome, each create's error
            "every attempt": ({}, "A", 70, [32, 32, 32, 32]),
            "the first two": ({"standInCreateFailures": 2}, "R", 0, [32, 32, 0]),
        }
        for name, (more, status, code, errors) in cases.items():
            with self.subTest(name):
                real_core.clear_standin_log(self.prefix)
                port = real_core.free_port()
                body = real_core.config(port, tun=dict({"standInCreateError": 32}, **more))
                tunnel = RealTunnel(self, "tunnel-v1", body)
                try:
                    self.assertEqual(tunnel.status(timeout=120), status, tunnel.lines())
                    if status == "R":
                        self.assertEqual(self.fetch(port, "127.0.0.1"), b"served by 127.0.0.1\n")
                finally:
                    outcome = tunnel.end()
                self.assertEqual(outcome.worker_exit, code, outcome)
                creates = [line for line in real_core.standin_log(self.prefix)
                           if line[0] == "Create"]
                self.assertEqual([error for _, _, error, _ in creates], errors)
                gaps = [(b[3] - a[3]) / 1000 for a, b in zip(creates, creates[1:])]
                for gap, wait in zip(gaps, (750, 1500, 2250)):
                    self.assertGreaterEqual(gap, wait - 20, gaps)
                    self.assertLess(gap, wait + 1000, gaps)


class RealCoreServiceTest(RealCoreWineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.flow = ServiceFlow(cls.prefix)
        cls.flow.install_and_start()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "flow", None) is not None:
            cls.flow.remove()
        super().tearDownClass()

    def test_a_tunnel_through_the_service_carries_traffic_and_ends_with_its_client(self):
        port = real_core.free_port()
        geoip = self.put("sent-geoip.dat", b"")
        real_core.write_geo(self.prefix.unix(geoip), "ip", real_core.SENT_GEOIP)
        body = real_core.config(port, block_ips=["geoip:sentonly"])
        tunnel = RealTunnel(self, "tunnel", body, "--geoip", geoip)
        try:
            self.assertEqual(tunnel.status(), "R", tunnel.lines())
            self.assertEqual(self.fetch(port, "127.0.0.1"), b"served by 127.0.0.1\n")
            self.assertEqual(self.fetch(port, "localhost"), b"served by 127.0.0.1\n")
            self.assertIsNone(self.fetch(port, "127.0.0.2", "127.0.0.2"),
                              "geoip:sentonly let it by")
        finally:
            tunnel.end()
        self.assertTrue(self.flow.settle(), "the tunnel worker outlived its client")
        self.assertFalse(real_core.port_listening(port), "the SOCKS port outlived the tunnel")
        self.assertEqual(self.flow.staging_folders(), [])


if __name__ == "__main__":
    harness.main()

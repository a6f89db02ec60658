"""The tunnel service under Wine's service manager: registration and removal with the shipped
exe, admission and routing through the service pipe, and tunnels brokered to the wine-system
test build of the worker (Wine gives no process a LocalSystem token, so the shipped worker
refuses the hand-off: its client sees the pipe close without a byte)."""

import os
import re
import signal
import shutil
import subprocess
import time

import harness
from harness import BIN_WIN, WINE, WineTestCase
from service_flow import worker_processes
from tunnel_client import Outcome, Record, TunnelDriver, config

SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\QuorTunnel"
SERVICE_COMMAND = '"' + BIN_WIN + '\\quor-worker.exe" --service'


class ServiceSteps:
    """What every class here does to the service: install, query, start, stop, remove."""

    def install(self):
        r = self.prefix.run_worker("--install-service", timeout=120)
        self.assertEqual((r.returncode, r.stderr), (0, b""), r)

    def remove(self):
        return self.prefix.run_worker("--remove-service", timeout=120)

    def create_foreign_service(self):
        """A QuorTunnel service with other settings, made by `sc create`."""
        r = self.prefix.run([WINE, "sc", "create", "QuorTunnel", "binPath=", "C:\\elsewhere.exe",
                             "start=", "auto", "DisplayName=", "Old"], timeout=120)
        self.assertEqual(r.returncode, 0, r)

    def sc(self, *args):
        return self.prefix.run([WINE, "sc", *args], timeout=120).stdout.decode(errors="replace")

    def state(self):
        m = re.search(r"STATE\s+:\s+(\d+)", self.sc("query", "QuorTunnel"))
        return int(m.group(1)) if m else None

    def wait_state(self, state, timeout=30):
        return harness.wait_for(lambda: self.state() == state, timeout, step=0.2)

    def registry(self):
        r = self.prefix.run([WINE, "reg", "query", SERVICE_KEY])
        values = {}
        for line in r.stdout.decode(errors="replace").splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2] if len(parts) == 3 else ""
        return values if r.returncode == 0 else None

    def worker_processes(self, mode=""):
        return worker_processes(self.prefix, mode)

    def tunnel(self, *options, body=None, client="quor.exe", timeout=90, **behaviour):
        """One tunnel through the service, as `client` in the product folder (or a path);
        returns (outcome, record)."""
        win, unix = self.driver.new_record()
        behaviour = dict({"record": win, "observe": True}, **behaviour)
        cfg = self.driver.put(f"svc-config-{TunnelDriver.counter}.json",
                              body if body is not None else config(**behaviour))
        exe = client if "\\" in client else harness.PRODUCT_WIN + "\\" + client
        r = self.prefix.run([WINE, str(self.prefix.unix(exe)), "tunnel", cfg, *options],
                            timeout=timeout)
        outcome = Outcome(r)
        if outcome.status == "R":  # the worker writes its stop after the client has gone
            harness.wait_for(lambda: Record(unix).named("XrayStop"), 10)
        return outcome, Record(unix)

    def spawn_tunnel(self, *options, **behaviour):
        """A tunnel client left running; returns (process, output path, record path)."""
        win, unix = self.driver.new_record()
        behaviour = dict({"record": win, "observe": True}, **behaviour)
        cfg = self.driver.put(f"svc-config-{TunnelDriver.counter}.json", config(**behaviour))
        out = self.prefix.root / f"client-{TunnelDriver.counter}.out"
        handle = open(out, "wb")
        p = self.prefix.spawn(self.prefix.client_command("tunnel", cfg, *options), stdout=handle,
                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        handle.close()
        return p, out, unix

    def outside_client(self):
        """A copy of the client outside the installation."""
        target = self.prefix.unix("C:\\Elsewhere\\quor.exe")
        target.parent.mkdir(exist_ok=True)
        shutil.copy2(self.prefix.unix(harness.PRODUCT_WIN + "\\quor.exe"), target)
        return "C:\\Elsewhere\\quor.exe"


class ServiceRegistrationTest(ServiceSteps, WineTestCase):
    """The shipped exe: registration, removal, admission and routing, the refused hand-off."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Every Windows has netsh, which the removal asks about the kill switch.
        cls.prefix.install_fake_netsh()

    def setUp(self):
        self.driver = TunnelDriver(self.prefix)

    def test_install_registers_the_service_as_its_table_says_and_again_reconfigures(self):
        self.create_foreign_service()
        self.assertEqual(int(self.registry()["Start"], 16), 2)
        self.install()
        values = self.registry()
        self.assertEqual(values["ImagePath"], SERVICE_COMMAND)
        self.assertEqual(int(values["Start"], 16), 3)
        self.assertEqual(int(values["Type"], 16), 0x10)
        self.assertEqual(int(values["ErrorControl"], 16), 1)
        self.assertEqual(values["ObjectName"], "LocalSystem")
        self.assertEqual(values["DisplayName"], "QUOR Tunnel")
        self.assertEqual(values["Description"], "Creates the QUOR VPN TUN adapter for signed-in "
                                                "users without administrator prompts.")
        self.assertEqual(self.state(), 1, "installing never starts the service")
        self.install()  # again: still 0, still the same registration
        self.assertEqual(self.registry(), values)
        self.assertEqual(self.remove().returncode, 0)

    def test_a_copy_outside_the_protected_layout_gets_71_and_changes_nothing(self):
        self.assertEqual(self.remove().returncode, 0)
        copy = self.prefix.unix("C:\\Temp\\quor-worker.exe")
        copy.parent.mkdir(exist_ok=True)
        shutil.copy2(self.prefix.bin_dir / "quor-worker.exe", copy)
        r = self.prefix.run([WINE, str(copy), "--install-service"], timeout=120)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (71, b"", b""), r)
        self.assertIsNone(self.registry())

    def test_remove_without_a_service_is_0_and_stops_a_running_one(self):
        r = self.remove()
        self.assertEqual((r.returncode, r.stderr), (0, b""), r)
        self.install()
        self.sc("start", "QuorTunnel")
        self.assertTrue(self.wait_state(4), self.sc("query", "QuorTunnel"))
        r = self.remove()
        self.assertEqual((r.returncode, r.stderr), (0, b""), r)
        self.assertIsNone(self.registry())
        self.assertTrue(harness.wait_for(lambda: not self.worker_processes(), 10))

    def test_admission_routing_and_the_refused_handoff(self):
        self.install()
        # A client started from outside the installation is not admitted.
        outcome, _ = self.tunnel(client=self.outside_client())
        self.assertEqual(outcome.status, "D", outcome)
        # The installed client is; the service starts the shipped worker, which refuses the
        # hand-off under Wine (no LocalSystem token) and closes the pipe without a byte.
        outcome, record = self.tunnel()
        self.assertEqual(outcome.value("sent"), "all", outcome)
        self.assertEqual(outcome.status, "none", outcome)
        self.assertEqual(record.lines, [], "the core was never loaded")
        # A client that sends nothing is routed to the tunnel path after the 2000 ms window.
        r = self.prefix.run(self.prefix.client_command("tunnel", "C:\\none.json", "--silent"),
                            timeout=90)
        silent = Outcome(r)
        self.assertEqual(silent.status, "none", silent)
        self.assertGreaterEqual(int(silent.value("waited-ms")), 1900, silent)
        self.assertEqual(self.state(), 4, "the service goes on serving")
        self.assertEqual(self.remove().returncode, 0)


class ServiceTunnelTest(ServiceSteps, WineTestCase):
    """Tunnels through the service with the wine-system worker installed."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prefix.use_worker("wine-system")
        r = cls.prefix.run_worker("--install-service", timeout=120)
        assert r.returncode == 0, r

    def setUp(self):
        self.driver = TunnelDriver(self.prefix)

    def test_a_tunnel_ends_with_its_client_and_the_next_client_is_served(self):
        for end in ("close", "byte", "exit"):
            with self.subTest(end=end):
                geoip = self.driver.put("svc-geoip.dat", b"\x01service geoip" * 500)
                outcome, record = self.tunnel("--end", end, "--end-after-ms", "400",
                                              "--geoip", geoip)
                self.assertEqual(outcome.status, "R", outcome)
                folder, _, _ = record.assets()
                self.assertRegex(folder, r"\\\.quor-geo-[0-9a-f]{32}$")
                stop = record.time_us("XrayStop")
                self.assertIsNotNone(stop, record.lines)
                self.assertLess(stop - outcome.time_us("ending"), 1_000_000, record.lines)
                self.assertTrue(harness.wait_for(lambda: not self.prefix.unix(folder).exists(),
                                                 10))

    def test_another_client_is_busy_while_the_owner_lives_and_served_once_it_ended(self):
        first, out, _ = self.spawn_tunnel("--end-after-ms", "4000")
        try:
            self.assertTrue(harness.wait_for(lambda: b"status=R" in out.read_bytes(), 30),
                            out.read_bytes())
            outcome, _ = self.tunnel(client=self.second_client())
            self.assertEqual(outcome.status, "B", outcome)
            self.assertEqual(first.wait(timeout=60), 0)
        finally:
            if first.poll() is None:
                first.kill()
        outcome, _ = self.tunnel("--end-after-ms", "200", client=self.second_client())
        self.assertEqual(outcome.status, "R", outcome)

    def second_client(self):
        """Another process of the installed client: a second copy would be another image, so
        the same executable is run again."""
        return "quor.exe"

    def test_the_same_client_connecting_again_replaces_its_worker(self):
        outcome, record = self.tunnel("--end-after-ms", "6000", "--again-after-ms", "3000")
        statuses = [l.split(" ")[0] for l in outcome.lines if l.startswith("status=")]
        self.assertEqual(statuses, ["status=R", "status=R"], outcome)
        starts = record.named("XrayStart")
        stops = record.named("XrayStop")
        self.assertEqual(len(starts), 2, record.lines)
        self.assertGreaterEqual(len(stops), 1, record.lines)
        again = int(next(l for l in outcome.lines if l.startswith("again connected"))
                    .split("at-us=")[1])
        # The first worker was asked to stop (through its cancel event) for the new connection.
        self.assertLess(record.time_us("XrayStop") - again, 2_000_000, record.lines)

    def test_a_request_the_library_refuses_leaves_the_callers_tunnel_running(self):
        # The library refuses both before it connects: a connection that closed unused would be
        # this client's tunnel request, and replace the running worker.
        outcome, record = self.tunnel("--end-after-ms", "5000", "--bad-again-after-ms", "1500")
        bad = [l for l in outcome.lines if l.startswith("bad-again")]
        self.assertEqual([l.split(" at-us=")[0] for l in bad],
                         ["bad-again the request was refused before it was sent",
                          "bad-again a file could not be read"], outcome)
        self.assertEqual(len(record.named("XrayStart")), 1, record.lines)
        # The one worker stopped when the tunnel was ended, not after the refused requests.
        self.assertGreater(record.time_us("XrayStop"), outcome.time_us("ending"), record.lines)

    def test_stopping_the_service_ends_its_worker_and_reports_stopped_with_0(self):
        client, out, record_path = self.spawn_tunnel("--end-after-ms", "20000")
        try:
            self.assertTrue(harness.wait_for(lambda: b"status=R" in out.read_bytes(), 30),
                            out.read_bytes())
            self.sc("stop", "QuorTunnel")
            self.assertTrue(self.wait_state(1), self.sc("query", "QuorTunnel"))
            self.assertRegex(self.sc("query", "QuorTunnel"), r"WIN32_EXIT_CODE\s+: 0\b")
            self.assertTrue(harness.wait_for(
                lambda: Record(record_path).named("XrayStop"), 10), Record(record_path).lines)
        finally:
            client.kill()
            client.wait(timeout=30)

    def test_a_stop_reaches_a_worker_still_reading_its_staging(self):
        geoip = self.driver.put("svc-short-geoip.dat", b"\x02" * 70000)
        # The header promises more geoip.dat than the client sends: the worker waits in staging.
        client, out, _ = self.spawn_tunnel("--geoip", geoip, "--geoip-size", "5000000",
                                           "--end-after-ms", "60000")
        try:
            staged = lambda: list(self.prefix.bin_dir.glob(".quor-geo-*"))
            self.assertTrue(harness.wait_for(lambda: staged(), 30), out.read_bytes())
            started = time.monotonic()
            self.sc("stop", "QuorTunnel")
            self.assertTrue(self.wait_state(1), self.sc("query", "QuorTunnel"))
            self.assertLess(time.monotonic() - started, 10, "the worker waited out its grace")
            self.assertRegex(self.sc("query", "QuorTunnel"), r"WIN32_EXIT_CODE\s+: 0\b")
            self.assertEqual(staged(), [], "the end sequence removes the staging folder")
            self.assertTrue(harness.wait_for(lambda: b"status=E" in out.read_bytes(), 10),
                            out.read_bytes())
        finally:
            client.kill()
            client.wait(timeout=30)

    def test_a_stop_during_the_routing_window_starts_no_worker(self):
        self.sc("start", "QuorTunnel")
        self.assertTrue(self.wait_state(4), self.sc("query", "QuorTunnel"))
        out = self.prefix.root / "silent-stop.out"
        with open(out, "wb") as handle:
            client = self.prefix.spawn(
                self.prefix.client_command("tunnel", "C:\\none.json", "--silent"),
                stdout=handle, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            # Connected and inside its 2000 ms routing window when the stop comes.
            time.sleep(1.0)
            self.sc("stop", "QuorTunnel")
            seen = []
            harness.wait_for(lambda: seen.extend(self.worker_processes("--worker-win-tun-v2"))
                             or self.state() == 1, 30, step=0.05)
            self.assertEqual(self.state(), 1, self.sc("query", "QuorTunnel"))
            time.sleep(1.0)
            seen.extend(self.worker_processes("--worker-win-tun-v2"))
            self.assertEqual(seen, [], "a worker was started after the stop")
            self.assertEqual(client.wait(timeout=30), 0)
            self.assertIn(b"status=none", out.read_bytes(), "closed without a byte")
        finally:
            if client.poll() is None:
                client.kill()
                client.wait(timeout=30)

    def test_ending_the_service_process_by_force_ends_its_worker_through_the_job(self):
        client, out, record_path = self.spawn_tunnel("--end-after-ms", "20000")
        try:
            self.assertTrue(harness.wait_for(lambda: b"status=R" in out.read_bytes(), 30),
                            out.read_bytes())
            service = self.worker_processes("--service")
            self.assertEqual(len(service), 1)
            self.assertEqual(len(self.worker_processes("--worker-win-tun-v2")), 1)
            os.kill(service[0], signal.SIGKILL)
            self.assertTrue(harness.wait_for(lambda: not self.worker_processes(), 15),
                            self.worker_processes())
            self.assertEqual(Record(record_path).named("XrayStop"), [],
                             "ended by the job, not stopped")
        finally:
            client.kill()
            client.wait(timeout=30)
            # Wine's service manager does not notice a service process killed from outside:
            # start the prefix afresh for the tests that follow.
            self.prefix.restart()


if __name__ == "__main__":
    harness.main()

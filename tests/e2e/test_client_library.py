"""The client library under Wine: its example program (a C program linked with libquorclient.a
alone) asks the installed service for a tunnel, reports the outcome in words and ends it; a
squatter on the service pipe gets nothing of a request and its forged reply is not believed; a
standalone worker is stopped with Ctrl+C through its own console; a version 1 worker is started
with ShellExecuteExW "runas"."""

import re
import shutil
import subprocess
import time

import harness
from harness import FIXTURE_DIR, PRODUCT_WIN, WINE, WineTestCase, crlf
from service_flow import SHOW_POLICY, ServiceFlow
from tunnel_client import Record, TunnelDriver, config

EXAMPLE = FIXTURE_DIR / "tunnel_via_service.exe"
CLIENT_DIR = "C:\\ExampleClient"


class ClientExampleTest(WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.flow = ServiceFlow(cls.prefix)
        cls.flow.install_and_start()
        # The example is the installed client here: the service admits only <InstallDir>\quor.exe.
        folder = cls.prefix.unix(CLIENT_DIR)
        folder.mkdir(exist_ok=True)
        folder.chmod(0o755)
        shutil.copy2(EXAMPLE, folder / "quor.exe")
        (folder / "quor.exe").chmod(0o644)
        r = cls.prefix.run([WINE, "reg", "add", "HKLM\\SOFTWARE\\QUOR", "/v", "InstallDir", "/t",
                            "REG_SZ", "/d", CLIENT_DIR, "/f"])
        assert r.returncode == 0, r

    def setUp(self):
        self.driver = TunnelDriver(self.prefix)

    def example(self, exe, *behaviour_args, hold_ms=1500, **behaviour):
        win, unix = self.driver.new_record()
        cfg = self.driver.put(f"example-{TunnelDriver.counter}.json",
                              config(record=win, observe=True, **behaviour))
        r = self.prefix.run([WINE, str(self.prefix.unix(exe)), cfg, str(hold_ms)], timeout=90)
        return r, unix

    def test_the_example_runs_a_tunnel_and_ends_it(self):
        r, record_path = self.example(CLIENT_DIR + "\\quor.exe")
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stdout, crlf("result: the tunnel is running\ntunnel ended\n"), r)
        self.assertTrue(harness.wait_for(lambda: Record(record_path).named("XrayStop"), 10),
                        Record(record_path).lines)
        self.assertTrue(Record(record_path).named("XrayStart"))
        self.assertTrue(self.flow.settle(), "the worker ends with its tunnel")

    def test_a_tunnel_that_ends_by_itself_is_seen(self):
        r, _ = self.example(CLIENT_DIR + "\\quor.exe", hold_ms=20000, runMs=300)
        self.assertEqual(r.returncode, 0, r)
        self.assertIn(crlf("the tunnel ended by itself\n"), r.stdout, r)

    def test_the_example_outside_the_installation_is_told_it_was_not_admitted(self):
        outside = self.prefix.unix("C:\\Elsewhere\\tunnel_via_service.exe")
        outside.parent.mkdir(exist_ok=True)
        shutil.copy2(EXAMPLE, outside)
        r, record_path = self.example("C:\\Elsewhere\\tunnel_via_service.exe")
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stdout, crlf("result: the service did not admit this program\n"), r)
        self.assertEqual(Record(record_path).lines, [])


class ClientTrustTest(WineTestCase):
    """Wine enforces neither FILE_FLAG_FIRST_PIPE_INSTANCE nor pipe DACLs, so any process can
    put up instances of \\.\pipe\quor-tunnel beside the service's: exactly the squatter the
    library's check of the pipe's server process is for."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.flow = ServiceFlow(cls.prefix)
        cls.flow.install_and_start()

    def test_a_squatter_gets_nothing_and_its_reply_is_not_believed(self):
        out = self.prefix.root / "squatter.out"
        with open(out, "wb") as handle:
            squatter = self.prefix.spawn(
                self.prefix.client_command("squat-pipe", "\\\\.\\pipe\\quor-tunnel", "8000", "8"),
                stdout=handle, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.assertTrue(harness.wait_for(lambda: b"listening" in out.read_bytes(), 20))
        genuine = refused = 0
        for _ in range(4):
            r = self.prefix.run(self.prefix.client_command("firewall", "--", *SHOW_POLICY),
                                timeout=60)
            if r.returncode == 0:
                self.assertTrue(r.stdout.startswith(b"K exit=0 length="), r)
                self.assertNotEqual(r.stdout, b"K exit=0 length=0\n", "the forged reply")
                genuine += 1
            else:
                self.assertIn(b"the pipe is served by process", r.stderr, r)
                refused += 1
        cfg = TunnelDriver(self.prefix).put("squatted.json", config())
        r = self.prefix.run(self.prefix.client_command("tunnel", cfg), timeout=60)
        self.assertNotIn(b"status=R", r.stdout, r)
        squatter.wait(60)
        report = out.read_bytes()
        self.assertIn(b" received=0", report, "the squatter got bytes of a request")
        self.assertGreater(refused, 0, ("no request met the squatter", report))


class ClientThreadsTest(WineTestCase):
    """A GUI's use of one QUOR_CLIENT: several threads at once, while its tunnel runs."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.flow = ServiceFlow(cls.prefix)
        cls.flow.install_and_start()

    def test_firewall_requests_of_eight_threads_leave_the_running_tunnel_alone(self):
        # Under Wine, status queries of one process's threads that overlap may fail with error
        # 6 (here 4 in 200 when each call had its own handles and no retry; four threads of
        # three requests each met none; the fake's tests pin the retry): the library keeps one query of a client's at a time
        # and tries such failures again, and a connection it closes unused is no request to the
        # service.
        driver = TunnelDriver(self.prefix)
        win, unix = driver.new_record()
        cfg = driver.put("threads.json", config(record=win, observe=True))
        r = self.prefix.run(self.prefix.client_command("tunnel-threads", cfg, "8", "10"),
                            timeout=180)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(lines[0], "status=R", r)
        firewall = [line for line in lines if line.startswith("firewall ")]
        self.assertEqual(firewall, ["firewall done status=K error=0"] * 80, r)
        kill_switch = [line for line in lines if line.startswith("kill-switch ")]
        self.assertEqual(kill_switch, ["kill-switch done blocking=0 marker=0 "
                                       "domain=BlockInbound,AllowOutbound"] * 8, r)
        self.assertEqual([line for line in lines if line.startswith("closed-unused ")],
                         ["closed-unused done"] * 8, r)
        self.assertIn("after-requests=running", lines, r)
        # A connection closed unused is no request: recorded as closed (or, closed before the
        # service took it, not at all), it started and replaced no worker.
        trail = self.prefix.unix(PRODUCT_WIN + "\\data\\events.log").read_text()
        verdicts = re.findall(r" verdict=(\w+)", trail)
        self.assertEqual(verdicts.count("admitted"), 1, trail)
        self.assertEqual(verdicts.count("firewall"), 80 + 8, trail)
        self.assertLessEqual(set(verdicts), {"admitted", "firewall", "closed"}, trail)
        self.assertEqual(trail.count("worker-start "), 1, trail)
        self.assertNotIn("worker-replaced", trail)
        self.assertEqual(len(Record(unix).named("XrayStart")), 1, Record(unix).lines)
        # The end by byte from another thread set the wait handle once the worker let go.
        ended = [line for line in lines if line.startswith("ended-wait=")]
        self.assertEqual(len(ended), 1, r)
        self.assertRegex(ended[0], r"^ended-wait=done handle=signalled let-go-ms=\d+$")
        self.assertLess(int(ended[0].rsplit("=", 1)[1]), 15000, r)
        self.assertEqual(r.returncode, 0, r)
        self.assertTrue(Record(unix).named("XrayStop"), Record(unix).lines)
        self.assertTrue(self.flow.settle(), "the worker ends with its tunnel")


class ClientProcessTest(WineTestCase):
    def setUp(self):
        self.driver = TunnelDriver(self.prefix)

    def test_ctrl_c_through_the_workers_console_stops_the_standalone_core(self):
        win, unix = self.driver.new_record()
        cfg = self.driver.put("standalone.json", config(record=win))
        r = self.prefix.run(self.prefix.client_command("run-standalone", cfg, "--stop-after-ms",
                                                       "1000"), timeout=60)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stdout, b"stop=ok error=0\nworker exit code: 0\n", r)
        self.assertTrue(Record(unix).named("XrayStop"), Record(unix).lines)

    def standalone(self, *args):
        win, unix = self.driver.new_record()
        cfg = self.driver.put(f"standalone-{TunnelDriver.counter}.json", config(record=win))
        r = self.prefix.run(self.prefix.client_command("run-standalone", cfg, *args), timeout=90)
        return r, unix

    def test_a_host_that_exits_without_closing_its_standalone_run_leaves_no_worker(self):
        # The worker runs in the handle's kill-on-close job: the system closes the job's handle
        # with the host, and the worker ends with it.
        r, record = self.standalone("--exit-after-ms", "1500")
        self.assertEqual(r.returncode, 3, r)
        pid = r.stdout.decode().split("worker pid=", 1)[1].split()[0]
        self.assertTrue(Record(record).named("XrayStart"), Record(record).lines)
        state = self.prefix.run(self.prefix.client_command("process-state", pid, "10000"),
                                timeout=60)
        self.assertEqual(state.stdout, b"exited\n", (r, state))

    def test_a_stop_right_after_the_start_waits_for_the_workers_console(self):
        # The worker has no console yet a moment after its start: AttachConsole fails with 6.
        for attempt in range(3):
            r, record = self.standalone("--stop-after-ms", "0")
            self.assertEqual(r.stdout, b"stop=ok error=0\nworker exit code: 0\n", (attempt, r))
            self.assertEqual(r.returncode, 0, r)

    def test_a_stop_leaves_the_caller_running_with_its_sigint_handler(self):
        # The stop joins no console in the caller's place, so nothing of it reaches the caller,
        # whose SIGINT handler is installed: a late Ctrl+C after a reset table would have ended
        # it with 0xC000013A. (A caller that ignores Ctrl+C is not tried here: Wine keeps the
        # flag a worker inherited even after the worker clears it.)
        r, record = self.standalone("--stop-after-ms", "1000", "--check-own-ctrl-c")
        self.assertEqual(r.stdout, b"stop=ok error=0\ncaller alive, sigint=0\n"
                         b"worker exit code: 0\n", r)
        self.assertEqual(r.returncode, 0, r)
        self.assertTrue(Record(record).named("XrayStop"), Record(record).lines)

    def test_a_worker_that_never_reads_its_frame_is_ended_at_the_deadline(self):
        # A stand-in that sleeps without reading its standard input, and a frame larger than a
        # pipe holds.
        folder = self.prefix.unix("C:\\Unread")
        folder.mkdir(exist_ok=True)
        shutil.copy2(FIXTURE_DIR / "netsh.exe", folder / "sleeper.exe")
        (folder / "quor-fake-netsh.state").write_bytes(b"behave\t*\tstall\t600000\n")
        cfg = self.driver.put("unread.json", b"{" + b" " * (1 << 20) + b"}")
        started = time.monotonic()
        r = self.prefix.run(self.prefix.client_command(
            "run-standalone", cfg, "--worker", "C:\\Unread\\sleeper.exe", "--start-timeout-ms",
            "2000"), timeout=60)
        self.assertEqual(r.stdout, b"start=no answer in time\n", r)
        self.assertLess(time.monotonic() - started, 30, "the start was not bounded")
        log = (folder / "quor-fake-netsh.log").read_bytes()
        self.assertIn(b"run\t--worker-v1", log)
        self.assertNotIn(b"done", log, "the stand-in was not ended")

    def test_identify_and_the_installation_through_the_library(self):
        r = self.prefix.run(self.prefix.client_command("identify"), timeout=60)
        self.assertEqual(r.returncode, 0, r)
        self.assertRegex(r.stdout, rb"^QUOR-WORKER/1 [^\r\n]*Vardox[^\r\n]*\n$")
        self.prefix.use_core("quorcore_nomarker")
        try:
            r = self.prefix.run(self.prefix.client_command("identify"), timeout=60)
        finally:
            self.prefix.use_core("quorcore")
        self.assertEqual(r.stdout, b"identify: exit=69\n", r)

    def test_a_version_1_worker_started_with_runas_runs_the_tunnel(self):
        win, unix = self.driver.new_record()
        outcome = self.driver.run("tunnel-v1", config(record=win), "--runas", "--end-after-ms",
                                  "300")
        self.assertEqual(outcome.status, "R", outcome)
        self.assertEqual(outcome.worker_exit, 0, outcome)


if __name__ == "__main__":
    harness.main()

"""The version 1 tunnel worker under Wine with the shipped exe and quorctl as quor.exe: the
run and its endings, the request limits, the binding to the client, start errors and retries,
and geo staging."""

import shutil
import subprocess
import tempfile

import harness
from harness import WineTestCase, wait_for
from tunnel_client import GEOIP, GEOSITE, Outcome, Record, TunnelDriver, config, digest

V1 = "tunnel-v1"
FIXED_HEX = "fedcba9876543210fedcba9876543210"
TUN = b'{"protocol":"tun","settings":{"name":"tun_quor"}}'


def staging_folders(prefix):
    return sorted(p.name for p in prefix.bin_dir.glob(".quor-geo-*"))


class TunnelRunTest(WineTestCase):
    def setUp(self):
        self.driver = TunnelDriver(self.prefix)

    def test_r_then_each_ending_stops_the_core_within_a_few_hundred_ms(self):
        for ending in ("byte", "close", "exit"):
            with self.subTest(ending=ending):
                exit_file = f"C:\\quor-exit-{ending}.txt"
                win, unix = self.driver.new_record()
                outcome = self.driver.run(V1, config(record=win, observe=True), "--end", ending,
                                          "--end-after-ms", "400", "--exit-file", exit_file)
                self.assertEqual(outcome.status, "R", outcome)
                if ending == "exit":
                    path = self.prefix.unix(exit_file)
                    self.assertTrue(wait_for(path.exists, 20), "no exit report")
                    self.assertTrue(wait_for(lambda: "worker-exit" in path.read_text(), 20))
                    self.assertIn("worker-exit=0 ", path.read_text())
                else:
                    self.assertEqual(outcome.worker_exit, 0, outcome)
                record = Record(unix)
                stopped = record.time_us("XrayStop")
                self.assertIsNotNone(stopped, record.lines)
                self.assertLess(stopped - outcome.time_us("ending"), 800_000, record.lines)
                self.assertEqual(record.named("XrayIsRunning")[0].split(" ")[1], "config-wiped=yes")
                self.assertEqual(record.lines[-1].split(" ")[0:2], ["Unload", "strings-outstanding=0"])

    def test_the_core_sees_a_scrubbed_environment(self):
        outcome, record = self.driver.observed(V1, "--end-after-ms", "0")
        self.assertEqual(outcome.status, "R", outcome)
        self.assertEqual(record.env(), ["SystemRoot=C:\\windows", "WINDIR=C:\\windows"])

    def test_the_status_agrees_with_check_config(self):
        cases = {
            "minimal": b'{"inbounds":[' + TUN + b"]}",
            "with outbounds": config(),
            "file key": b'{"inbounds":[' + TUN + b'],"outbounds":[{"settings":{"file":"x"}}]}',
            "socks inbound": b'{"inbounds":[{"protocol":"socks","port":1080}]}',
            "ext geo file": (b'{"inbounds":[' + TUN + b'],"routing":{"rules":[{"ip":'
                             b'["ext:../../x.dat:cn"]}]}}'),
            "trailing text": b'{"inbounds":[' + TUN + b"]} x",
            "trailing spaces": b'{"inbounds":[' + TUN + b"]}  \r\n",
            "empty object": b"{}",
            "not json": b"hello",
        }
        for name, body in cases.items():
            with self.subTest(name):
                path = self.driver.put("agree.json", body)
                verdict = self.prefix.run(self.prefix.client_command("check-config", "--quiet", path))
                outcome = self.driver.run(V1, body, "--end-after-ms", "0")
                expected = "R" if verdict.returncode == 0 else "C"
                self.assertEqual(outcome.status, expected, (verdict, outcome))
                self.assertEqual(outcome.worker_exit, 0 if expected == "R" else 65, outcome)


class TunnelRequestTest(WineTestCase):
    def setUp(self):
        self.driver = TunnelDriver(self.prefix)

    def test_each_request_limit_is_e_and_65(self):
        nul = self.driver.put("nul.json", b'{"inbounds":[' + TUN + b"\0]}")
        geoip = self.driver.put("limits-geoip.dat", b"g" * 1000)
        cases = {
            "L = 0": ["--length", "0"],
            "L above 64 MiB": ["--length", "67108865"],
            "G above 512 MiB": ["--geoip-size", "536870913"],
            "S above 512 MiB": ["--geosite-size", "536870913"],
            "one extra byte": ["--extra", "x"],
            "one extra byte after staging": ["--geoip", geoip, "--extra", "x"],
        }
        for name, options in cases.items():
            with self.subTest(name):
                outcome = self.driver.run(V1, config(), *options)
                self.assertEqual((outcome.status, outcome.worker_exit), ("E", 65), outcome)
                self.assertEqual(staging_folders(self.prefix), [])
        with self.subTest("a NUL byte"):
            r = self.prefix.run(self.prefix.client_command(V1, nul))
            outcome = Outcome(r)
            self.assertEqual((outcome.status, outcome.worker_exit), ("E", 65), outcome)


    def test_a_configuration_of_exactly_64_mib_is_accepted(self):
        body = config()
        body += b" " * (67108864 - len(body))
        outcome = self.driver.run(V1, body, "--end-after-ms", "0", timeout=180)
        self.assertEqual((outcome.status, outcome.worker_exit), ("R", 0), outcome)


class TunnelBindingTest(WineTestCase):
    def setUp(self):
        self.driver = TunnelDriver(self.prefix)

    def test_a_client_that_is_not_the_installed_quor_exe_gets_e(self):
        elsewhere = self.prefix.unix("C:\\Elsewhere\\quor.exe")
        elsewhere.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(self.prefix.unix(harness.PRODUCT_WIN + "\\quor.exe"), elsewhere)
        cfg = self.driver.put("bind.json", config())
        r = self.prefix.run(self.prefix.command(
            "C:\\Elsewhere\\quor.exe", V1, cfg, "--worker", harness.BIN_WIN + "\\quor-worker.exe"))
        outcome = Outcome(r)
        self.assertEqual((outcome.status, outcome.worker_exit), ("E", 65), outcome)

    def test_a_pipe_served_by_another_process_gets_nothing(self):
        # The worker closes the pipe without reading or writing a byte.
        outcome = self.driver.run(V1, config(), "--pid", "8")
        self.assertEqual((outcome.status, outcome.worker_exit), ("none", 65), outcome)

    def test_a_malformed_argument_never_connects(self):
        for argument in ("1234:" + "A" * 32, "3:" + FIXED_HEX, "x"):
            with self.subTest(argument=argument):
                outcome = self.driver.run(V1, config(), "--argument", argument)
                self.assertIn("no-connection", outcome.lines, outcome)
                self.assertEqual(outcome.worker_exit, 65, outcome)


class TunnelStartTest(WineTestCase):
    def setUp(self):
        self.driver = TunnelDriver(self.prefix)

    def starts(self, record):
        return [int(l.split("at-us=")[1].split(" ")[0]) for l in record.named("XrayStart")]

    def test_retried_classes_take_four_attempts_with_stops_and_waits(self):
        errors = {"W": "FwpmTransactionCommit0 failed: FWP_E_IN_USE",
                  "A": "create Wintun adapter (os error 21)"}
        for status, error in errors.items():
            with self.subTest(status):
                outcome, record = self.driver.observed(V1, startErrors=[error] * 4)
                self.assertEqual((outcome.status, outcome.worker_exit), (status, 70), outcome)
                starts = self.starts(record)
                self.assertEqual(len(starts), 4, record.lines)
                gaps = [(b - a) / 1000 for a, b in zip(starts, starts[1:])]
                for gap, wait in zip(gaps, (750, 1500, 2250)):
                    self.assertGreaterEqual(gap, wait - 20, gaps)
                    self.assertLess(gap, wait + 1000, gaps)
                self.assertEqual(len(record.named("XrayStop")), 3, record.lines)

    def test_unretried_classes_take_one_attempt(self):
        for status, error in (("L", "loading wintun.dll failed"), ("E", "bad outbound")):
            with self.subTest(status):
                outcome, record = self.driver.observed(V1, startErrors=[error, None])
                self.assertEqual((outcome.status, outcome.worker_exit), (status, 70), outcome)
                self.assertEqual(len(self.starts(record)), 1, record.lines)
                self.assertEqual(record.named("XrayStop"), [])

    def test_a_retry_that_starts_gives_r(self):
        outcome, record = self.driver.observed(
            V1, "--end-after-ms", "0", startErrors=["create Wintun adapter (os error 2)", None])
        self.assertEqual((outcome.status, outcome.worker_exit), ("R", 0), outcome)
        self.assertEqual(len(self.starts(record)), 2)


class TunnelStagingTest(WineTestCase):
    def setUp(self):
        self.driver = TunnelDriver(self.prefix)

    def test_received_and_copied_files_are_staged_while_the_core_runs(self):
        received = bytes(range(256)) * 700  # more than two chunks
        geoip = self.driver.put("stage-geoip.dat", received)
        win, unix = self.driver.new_record()
        cfg = self.driver.put("stage.json", config(record=win, observe=True))
        folder = self.prefix.bin_dir / (".quor-geo-" + FIXED_HEX)
        with tempfile.TemporaryFile() as out:
            p = self.prefix.spawn(self.prefix.client_command(
                V1, cfg, "--geoip", geoip, "--hex", FIXED_HEX, "--end-after-ms", "3000"),
                stdout=out, stderr=subprocess.DEVNULL)
            seen = wait_for(lambda: (folder / "geosite.dat").exists(), 30)
            held = (folder / "geoip.dat").read_bytes() if seen else None
            copied = (folder / "geosite.dat").read_bytes() if seen else None
            p.wait(timeout=60)
        self.assertTrue(seen, "no staging folder while the core ran")
        self.assertEqual(held, received)
        self.assertEqual(copied, GEOSITE)
        record = Record(unix)
        self.assertEqual(record.assets(), (harness.BIN_WIN + "\\.quor-geo-" + FIXED_HEX,
                                           digest(received), digest(GEOSITE)))
        self.assertFalse(folder.exists(), "the folder outlived the run")

    def test_a_read_only_installed_file_is_staged_and_removed_run_after_run(self):
        installed = self.prefix.bin_dir / "geosite.dat"
        geoip = self.driver.put("ro-geoip.dat", b"g" * 100)
        installed.chmod(0o444)  # Wine shows it with FILE_ATTRIBUTE_READONLY
        try:
            for run in (1, 2):
                with self.subTest(run=run):
                    outcome = self.driver.run(V1, config(), "--geoip", geoip, "--hex", FIXED_HEX,
                                              "--end-after-ms", "0")
                    self.assertEqual((outcome.status, outcome.worker_exit), ("R", 0), outcome)
                    self.assertEqual(staging_folders(self.prefix), [], "the copy outlived the run")
        finally:
            installed.chmod(0o644)
            for folder in self.prefix.bin_dir.glob(".quor-geo-*"):
                for f in folder.iterdir():
                    f.chmod(0o644)
                shutil.rmtree(folder)

    def test_no_geo_data_creates_no_folder(self):
        outcome, record = self.driver.observed(V1, "--end-after-ms", "0")
        self.assertEqual(outcome.status, "R", outcome)
        self.assertEqual(record.assets(), (harness.BIN_WIN, digest(GEOIP), digest(GEOSITE)))
        self.assertEqual(staging_folders(self.prefix), [])

    def test_an_existing_staging_name_is_e_and_left_untouched(self):
        folder = self.prefix.bin_dir / (".quor-geo-" + FIXED_HEX)
        folder.mkdir()
        (folder / "geoip.dat").write_bytes(b"planted")
        geosite = self.driver.put("exists-geosite.dat", b"s" * 10)
        outcome = self.driver.run(V1, config(), "--geosite", geosite, "--hex", FIXED_HEX)
        self.assertEqual((outcome.status, outcome.worker_exit), ("E", 65), outcome)
        self.assertEqual((folder / "geoip.dat").read_bytes(), b"planted")
        shutil.rmtree(folder)


if __name__ == "__main__":
    harness.main()

"""The real worker under Wine: dispatch, identify and the standalone core run."""

import json
import signal
import subprocess
import time

import harness
from harness import WineTestCase, crlf, frame

UNSUPPORTED = crlf("QUOR internal worker: unsupported invocation\n")
MISSING = crlf("QUOR worker: bundled library missing or incompatible\n")


def config(**behaviour):
    """A small configuration carrying the test core's instructions in an outbound's settings."""
    doc = {
        "log": {"loglevel": "warning"},
        "outbounds": [{"protocol": "freedom", "tag": "direct",
                       "settings": {"quorTestCore": behaviour}}],
    }
    return json.dumps(doc).encode()


class DispatchTest(WineTestCase):
    def test_unsupported_invocations_exit_64_with_the_usage_line(self):
        cases = [[], ["--IDENTIFY"], ["--identify", "x"], ["--worker-v1", "extra"],
                 ["--worker-v1=1"], ["--worker-win-tun-v2"], ["--check-install-dir"],
                 ["--service", "x"], ["--bogus"], ["--console-ctrl-c"],
                 ["--console-ctrl-c", "12x"], ["--console-ctrl-c", "0"]]
        for args in cases:
            with self.subTest(args=args):
                r = self.prefix.run_worker(*args)
                self.assertEqual(r.returncode, 64, r)
                self.assertEqual(r.stderr, UNSUPPORTED)
                self.assertEqual(r.stdout, b"")


    def test_the_stop_helper_without_a_console_to_join_exits_69(self):
        # A process id no process has: nothing to attach to.
        r = self.prefix.run_worker("--console-ctrl-c", "4294967292")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (69, b"", b""), r)

    def test_service_mode_from_a_console_exits_64_silently(self):
        r = self.prefix.run_worker("--service", timeout=120)
        self.assertEqual(r.returncode, 64, r)
        self.assertEqual((r.stdout, r.stderr), (b"", b""))


class IdentifyTest(WineTestCase):
    def tearDown(self):
        self.prefix.use_core("quorcore")

    def test_prints_tag_and_version(self):
        r = self.prefix.run_worker("--identify")
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stdout, crlf("QUOR-WORKER/1 Xray 25.3.6 (Vardox test core)\n"))
        self.assertEqual(r.stderr, b"")

    def test_missing_library_or_entry_point_is_69_with_message(self):
        for variant in (None, "quorcore_noexport"):
            with self.subTest(variant=variant):
                self.prefix.use_core(variant)
                r = self.prefix.run_worker("--identify")
                self.assertEqual(r.returncode, 69, r)
                self.assertEqual(r.stderr, MISSING)
                self.assertEqual(r.stdout, b"")

    def test_version_without_marker_or_null_is_69_and_silent(self):
        for variant in ("quorcore_nomarker", "quorcore_noversion"):
            with self.subTest(variant=variant):
                self.prefix.use_core(variant)
                r = self.prefix.run_worker("--identify")
                self.assertEqual(r.returncode, 69, r)
                self.assertEqual((r.stdout, r.stderr), (b"", b""))


class StandaloneFrameTest(WineTestCase):
    def test_malformed_frames(self):
        good = config(runMs=0)
        cases = [
            ("empty", b"", "Invalid worker frame\n"),
            ("short magic", b"QUOR-WORKER/1", "Invalid worker frame\n"),
            ("CR LF magic", b"QUOR-WORKER/1\r\n" + b"\0\0\0\1{", "Invalid worker frame\n"),
            ("length short", b"QUOR-WORKER/1\n\0\0", "Invalid worker frame\n"),
            ("length 0", frame(b"", 0), "Worker frame exceeds limit\n"),
            ("length 67108865", frame(good, 67108865), "Worker frame exceeds limit\n"),
            ("short body", frame(good, len(good) + 1), "Incomplete or trailing worker input\n"),
            ("trailing LF", frame(good) + b"\n", "Incomplete or trailing worker input\n"),
            ("NUL inside", frame(good[:5] + b"\0" + good[6:]), "Incomplete or trailing worker input\n"),
        ]
        record = self.prefix.unix("C:\\record-frames.txt")
        for name, data, message in cases:
            with self.subTest(name):
                r = self.prefix.run_worker("--worker-v1", stdin=data)
                self.assertEqual(r.returncode, 65, r)
                self.assertEqual(r.stderr, crlf(message))
                self.assertEqual(r.stdout, b"")
        self.assertFalse(record.exists())

    def piped_from_client(self, name, behaviour, *frame_options):
        """Runs `quorctl frame` piped into the worker, as a client would send the frame."""
        cfg = f"C:\\cfg-{name}.json"
        self.prefix.unix(cfg).write_bytes(config(**behaviour))
        client = self.prefix.spawn(self.prefix.client_command("frame", cfg, *frame_options),
                                   stdout=subprocess.PIPE)
        worker = self.prefix.spawn(self.prefix.worker_command("--worker-v1"), stdin=client.stdout,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        client.stdout.close()
        out, err = worker.communicate(timeout=60)
        self.assertEqual(client.wait(timeout=30), 0)
        return harness.Result(worker.returncode, out, err)

    def test_frame_through_the_client_with_trailing_bytes(self):
        r = self.piped_from_client("trailing", {"runMs": 0}, "--trailing", "x")
        self.assertEqual(r.returncode, 65, r)
        self.assertEqual(r.stderr, crlf("Incomplete or trailing worker input\n"))

    def test_client_holding_stdin_open_delays_the_start(self):
        record = "C:\\record-hold.txt"
        began = time.time()
        r = self.piped_from_client("hold", {"runMs": 0, "record": record}, "--hold-open-ms", "2000")
        self.assertEqual(r.returncode, 70, r)  # started, then ended by itself
        start = next(l for l in self.prefix.unix(record).read_text().splitlines()
                     if l.startswith("XrayStart"))
        started_at = int(start.split("at-us=")[1]) / 1e6
        self.assertGreaterEqual(started_at - began, 2.0, "core started while stdin was open")

    def test_reference_client_runs_the_installed_worker(self):
        cfg = self.prefix.unix("C:\\cfg-client.json")
        cfg.write_bytes(config(runMs=200))
        r = self.prefix.run(self.prefix.client_command("run-standalone", "C:\\cfg-client.json"))
        self.assertEqual(r.returncode, 70, r)
        self.assertEqual(r.stdout, b"worker exit code: 70\n")


class StandaloneRunTest(WineTestCase):
    def run_core(self, name, behaviour, stdin_extra=b"", env=None):
        record = f"C:\\record-{name}.txt"
        behaviour = dict(behaviour, record=record)
        r = self.prefix.run_worker("--worker-v1", stdin=frame(config(**behaviour)) + stdin_extra,
                                   env=env)
        path = self.prefix.unix(record)
        lines = path.read_text().splitlines() if path.exists() else []
        return r, lines

    def test_core_ending_by_itself_is_70_and_everything_is_released(self):
        r, lines = self.run_core("ends", {"runMs": 300})
        self.assertEqual(r.returncode, 70, r)
        self.assertEqual((r.stdout, r.stderr), (b"", b""))
        self.assertEqual(lines[0], "XrayVersion")
        self.assertTrue(lines[1].startswith("XrayStart attempt=1 bytes="), lines)
        self.assertIn("EndedByItself", lines)
        self.assertEqual(lines[-2], "XrayStop")
        self.assertEqual(lines[-1], "Unload strings-outstanding=0")

    def test_configuration_is_wiped_after_start(self):
        r, lines = self.run_core("wipe", {"runMs": 0, "pad": "p" * 8192})
        self.assertEqual(r.returncode, 70, r)
        self.assertIn("XrayIsRunning config-wiped=yes", lines)

    def test_asset_folder_from_the_environment(self):
        folder = "C:\\Geo\\\u00e9t\u00e9"
        r, lines = self.run_core("assets", {"runMs": 0}, env={"XRAY_LOCATION_ASSET": folder})
        self.assertEqual(r.returncode, 70, r)
        self.assertEqual(lines[:3][1], "SetAssetsPath " + folder)
        self.assertTrue(lines[2].startswith("XrayStart"), lines)

    def test_start_error_is_one_sanitised_line_cut_at_512_bytes(self):
        error = "bind: address in use\nretry\r\n\t" + "e" * 600
        r, lines = self.run_core("starterr", {"startErrors": [error]})
        self.assertEqual(r.returncode, 70, r)
        shown = error.replace("\n", " ").replace("\r", " ").replace("\t", " ")[:512]
        self.assertEqual(r.stderr, crlf("QUOR worker: core startup failed: " + shown + "\n"))
        self.assertEqual(lines[-1], "Unload strings-outstanding=0")

    def test_stop_error_is_70_and_not_printed(self):
        r, _ = self.run_core("stoperr", {"runMs": 100, "stopError": "cannot stop"})
        self.assertEqual(r.returncode, 70, r)
        self.assertEqual(r.stderr, b"")

    def test_largest_frame_is_accepted(self):
        body = config(runMs=0)
        body = body[:-1] + b"," + b'"pad":"' + b"x" * (67108864 - len(body) - 9) + b'"}'
        self.assertEqual(len(body), 67108864)
        r = self.prefix.run_worker("--worker-v1", stdin=frame(body), timeout=240)
        self.assertEqual(r.returncode, 70, r)  # the core was started and ended by itself
        self.assertEqual(r.stderr, b"")


class StandaloneSignalTest(WineTestCase):
    def spawn_worker(self, body, close_input=True):
        """--worker-v1 with its frame written; input closed (the sender's end) or held open."""
        worker = self.prefix.spawn(self.prefix.worker_command("--worker-v1"),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        worker.stdin.write(frame(body))
        if close_input:
            worker.stdin.close()
            worker.stdin = None  # so communicate() does not flush a closed stream
        else:
            worker.stdin.flush()
        return worker

    def test_sigint_during_run_stops_cleanly_with_0(self):
        record = self.prefix.unix("C:\\record-sigint.txt")
        body = config(record="C:\\record-sigint.txt")
        worker = self.spawn_worker(body)
        self.assertTrue(harness.wait_for(
            lambda: record.exists() and "XrayIsRunning" in record.read_text(), 60), "core never ran")
        worker.send_signal(signal.SIGINT)
        out, err = worker.communicate(timeout=60)
        self.assertEqual(worker.returncode, 0, (out, err))
        self.assertEqual((out, err), (b"", b""))
        self.assertIn("XrayStop", record.read_text().splitlines())

    def test_more_sigints_during_a_slow_stop_wait_for_the_stop(self):
        record = self.prefix.unix("C:\\record-slowstop.txt")
        body = config(stopMs=1500, record="C:\\record-slowstop.txt")
        worker = self.spawn_worker(body)
        lines = lambda: record.read_text().splitlines() if record.exists() else []
        self.assertTrue(harness.wait_for(lambda: any(l.startswith("XrayIsRunning") for l in lines()),
                                         60), "core never ran")
        worker.send_signal(signal.SIGINT)
        self.assertTrue(harness.wait_for(lambda: "XrayStop" in lines(), 30), "no stop")
        for _ in range(2):
            time.sleep(0.2)
            worker.send_signal(signal.SIGINT)
        out, err = worker.communicate(timeout=60)
        self.assertEqual(worker.returncode, 0, (out, err))
        self.assertEqual((out, err), (b"", b""))
        self.assertIn("XrayStop done", lines())

    def test_nothing_starts_while_stdin_is_held_open(self):
        record = self.prefix.unix("C:\\record-held.txt")
        body = config(runMs=0, record="C:\\record-held.txt")
        worker = self.spawn_worker(body, close_input=False)
        time.sleep(2.0)
        self.assertIsNone(worker.poll())
        self.assertFalse(record.exists(), "the core was touched before input was closed")
        worker.stdin.close()
        worker.stdin = None
        out, err = worker.communicate(timeout=60)
        self.assertEqual(worker.returncode, 70, (out, err))
        self.assertTrue(record.exists())


if __name__ == "__main__":
    harness.main()

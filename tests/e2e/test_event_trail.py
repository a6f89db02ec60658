"""The service's event trail under Wine with the wine-system worker and the real core: what a
refused tunnel, a denied program, a firewall request and a good tunnel leave in
C:\\Program Files\\QUOR\\data\\events.log, that a configuration's secret never reaches it, that
a data folder anyone may write is never written, and quor-doctor's reading of it."""

import json
import shutil
import socket
import subprocess
import tempfile
import time

import harness
import real_core
from harness import wait_for
from real_core import RealCoreWineTestCase
from service_flow import SHOW_POLICY, ServiceFlow
from test_real_core import RealTunnel

DATA_WIN = harness.PRODUCT_WIN + "\\data"
SECRET = "5a6f6b3e-9c1d-4e2f-8a7b-3c2d1e0f9a8b"  # a VMess user id: a secret of the configuration


def parse_line(line):
    """(time, event, {key: value}) of one trail line, as the service writes it."""
    time, rest = line.split(" ", 1)
    event, _, rest = rest.partition(" ")
    fields = {}
    i = 0
    while i < len(rest):
        eq = rest.index("=", i)
        key = rest[i:eq]
        i = eq + 1
        if i < len(rest) and rest[i] == '"':
            i += 1
            value = []
            while rest[i] != '"':
                if rest[i] == "\\":
                    i += 1
                    value.append({"n": "\n", "r": "\r", "t": "\t"}.get(rest[i], rest[i]))
                else:
                    value.append(rest[i])
                i += 1
            i += 2  # the quote and the space
            fields[key] = "".join(value)
        else:
            end = rest.find(" ", i)
            end = len(rest) if end < 0 else end
            fields[key] = rest[i:end]
            i = end + 1
    return time, event, fields


def with_secret(body, secret=SECRET):
    """The configuration with a VMess outbound whose user id is `secret`."""
    doc = json.loads(body)
    doc["outbounds"].append({"protocol": "vmess", "tag": "proxy", "settings": {"vnext": [
        {"address": "127.0.0.1", "port": 9, "users": [{"id": secret, "alterId": 0}]}]}})
    return json.dumps(doc).encode()


class EventTrailTest(RealCoreWineTestCase):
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

    @property
    def data(self):
        return self.prefix.unix(DATA_WIN)

    def raw_trail(self):
        path = self.data / "events.log"
        return path.read_bytes() if path.exists() else b""

    def events(self):
        return [parse_line(line) for line in self.raw_trail().decode().splitlines()]

    def both_files_events(self):
        older = self.data / "events.1.log"
        text = older.read_bytes() if older.exists() else b""
        return [parse_line(line) for line in (text + self.raw_trail()).decode().splitlines()]

    def events_after(self, count, name, timeout=30):
        """The events after the first `count`, once one named `name` is among them."""
        wait_for(lambda: any(e[1] == name for e in self.events()[count:]), timeout)
        return self.events()[count:]

    def assertNoSecret(self):
        self.assertNotIn(SECRET.encode(), self.raw_trail())

    def test_the_service_start_is_recorded_in_a_folder_it_made(self):
        events = self.events()
        self.assertEqual(events[0][1], "service-start", events)
        self.assertEqual(events[0][2]["version"], harness.PROJECT_VERSION)
        self.assertRegex(events[0][0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertTrue(self.data.is_dir())

    def test_a_tunnel_the_core_refuses_leaves_its_exit_code_and_the_cores_own_words(self):
        before = len(self.events())
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            tunnel = RealTunnel(self, "tunnel", with_secret(real_core.config(port)))
            self.assertEqual(tunnel.status(), "E", tunnel.lines())
            tunnel.end()
        events = self.events_after(before, "worker-end")
        names = [e[1] for e in events]
        self.assertEqual(names[:3], ["client", "worker-start", "worker-end"], events)
        self.assertEqual(events[0][2]["verdict"], "admitted")
        end = events[2][2]
        self.assertEqual(end["exit"], "70")
        self.assertEqual(end["pid"], events[1][2]["pid"])
        self.assertTrue(end["error"].startswith("QUOR worker: core startup failed: "), end)
        self.assertIn(str(port), end["error"], "V2Ray's own text names the port it could not take")
        self.assertNoSecret()

    def test_a_core_refusal_that_quotes_a_secret_never_puts_it_in_the_trail(self):
        # V2Ray quotes a user id it cannot parse; the worker shows its text without it.
        secret = "my-own-secret-not-a-uuid"
        before = len(self.events())
        body = with_secret(real_core.config(real_core.free_port()), secret)
        tunnel = RealTunnel(self, "tunnel", body)
        self.assertEqual(tunnel.status(), "E", tunnel.lines())
        tunnel.end()
        end = next(e for e in self.events_after(before, "worker-end") if e[1] == "worker-end")
        self.assertEqual(end[2]["exit"], "70")
        self.assertIn("<redacted>", end[2]["error"])
        self.assertNotIn(secret.encode(), self.raw_trail())
        self.assertNotIn(b"not-a-uuid", self.raw_trail())

    def test_a_good_tunnel_starts_and_ends_without_an_error(self):
        before = len(self.events())
        tunnel = RealTunnel(self, "tunnel", with_secret(real_core.config(real_core.free_port())))
        self.assertEqual(tunnel.status(), "R", tunnel.lines())
        tunnel.end()
        self.assertTrue(self.flow.settle())
        events = self.events_after(before, "worker-end")
        self.assertEqual([e[1] for e in events][:3], ["client", "worker-start", "worker-end"])
        self.assertEqual(events[2][2]["exit"], "0")
        self.assertNotIn("error", events[2][2])
        self.assertGreater(int(events[2][2]["ran_ms"]), 0)
        self.assertNoSecret()

    def test_a_denied_program_is_named_with_the_reason(self):
        other = self.prefix.unix("C:\\other\\quor.exe")
        other.parent.mkdir(exist_ok=True)
        shutil.copy2(self.prefix.unix(harness.PRODUCT_WIN + "\\quor.exe"), other)
        before = len(self.events())
        r = self.prefix.run(self.prefix.command("C:\\other\\quor.exe", "firewall", "--",
                                                *SHOW_POLICY), timeout=60)
        self.assertNotEqual(r.returncode, 0, r)  # one byte, 'D', where a reply was due
        events = self.events_after(before, "client")
        client = events[0][2]
        self.assertEqual(client["verdict"], "denied")
        self.assertEqual(client["image"], "C:\\other\\quor.exe")
        self.assertEqual(client["reason"], "image is not C:\\Program Files\\QUOR\\quor.exe")

    def test_a_firewall_request_is_recorded_without_netshs_output(self):
        before = len(self.events())
        out = self.flow.firewall(*SHOW_POLICY)
        self.assertIn("Firewall Policy", out)
        events = self.events_after(before, "firewall")
        self.assertEqual([e[1] for e in events], ["client", "firewall"], events)
        self.assertEqual(events[0][2]["verdict"], "firewall")
        fw = events[1][2]
        self.assertEqual(fw["command"], "advfirewall show allprofiles firewallpolicy")
        self.assertEqual((fw["reply"], fw["exit"]), ("K", "0"))
        self.assertNotIn(b"Firewall Policy", self.raw_trail())
        self.assertNotIn(b"BlockInbound", self.raw_trail())

    def restart_service(self):
        self.prefix.run([harness.WINE, "sc", "stop", "QuorTunnel"], timeout=120)
        self.assertTrue(wait_for(lambda: self.flow.stats() is None, 30), "the service still runs")
        self.prefix.run([harness.WINE, "sc", "start", "QuorTunnel"], timeout=120)
        self.assertTrue(wait_for(lambda: self.flow.stats() is not None, 30), "no service")

    def doctor(self, *args):
        return self.prefix.run([harness.WINE, str(self.prefix.bin_dir / "quor-doctor.exe"), *args],
                               timeout=120)

    def test_the_doctor_shows_the_trail_and_bundles_it(self):
        # The tests before this one (in name order) ended with the refused tunnel.
        r = self.doctor()
        text = r.stdout.decode()
        line = next(l for l in text.splitlines() if "events: " in l and not l.startswith(" "))
        self.assertTrue(line.startswith("WARN         events: the last tunnel worker ended with "
                                        "exit code 70: QUOR worker: core startup failed: "), text)
        self.assertIn(" worker-end seq=", text)

        report = json.loads(self.doctor("--json").stdout.decode())
        ends = [e for e in report["events"] if e["event"] == "worker-end"]
        self.assertTrue(ends, report["events"])
        self.assertEqual(ends[-1]["fields"]["exit"], "70")
        self.assertLessEqual(len(report["events"]), 20)

        bundle = self.prefix.unix("C:\\bundle.json")
        bundle.unlink(missing_ok=True)
        r = self.doctor("--bundle", "C:\\bundle.json")
        self.assertIn(b"bundle: written to C:\\bundle.json", r.stdout, r)
        content = bundle.read_bytes()
        doc = json.loads(content)
        self.assertEqual(doc["versions"]["tool"], harness.PROJECT_VERSION)
        self.assertTrue(doc["versions"]["worker"].startswith("QUOR-WORKER/1 "), doc["versions"])
        self.assertRegex(doc["versions"]["os"], r"^Windows \d+")
        self.assertEqual([c["id"] for c in doc["report"]["checks"]][-1], "events")
        # All of a short trail, up to the doctor's own visit (the service records that too).
        names = [e[1] for e in self.events()]
        self.assertEqual([e["event"] for e in doc["events"]], names[:len(doc["events"])])
        self.assertGreaterEqual(len(doc["events"]), len(names) - 3)
        self.assertEqual(doc["events"][0]["event"], "service-start")
        self.assertNotIn(SECRET.encode(), content)
        # Never over a file that is already there.
        r = self.doctor("--bundle", "C:\\bundle.json")
        self.assertEqual(r.returncode, 2, r)
        self.assertEqual(bundle.read_bytes(), content)

    def test_a_core_refusal_quoting_a_secret_in_any_form_reaches_neither_trail_nor_bundle(self):
        # Each id as a JSON writer may spell it; V2Ray decodes it and quotes the decoded value.
        forms = [  # (the id as written in the JSON text, what V2Ray quotes, a part of it)
            ("my-own-secr\\u00e9t-not-a-uuid", "my-own-secr\u00e9t-not-a-uuid", "t-not-a-uuid"),
            ("my\\/own\\/secret\\/not\\/a\\/uuid", "my/own/secret/not/a/uuid", "own/secret"),
            ('say \\"hi\\" not-a-uuid', 'say "hi" not-a-uuid', 'hi" not-a'),
            ("hunter2", "hunter2", "hunter2"),
        ]
        for written, quoted, part in forms:
            with self.subTest(quoted):
                before = len(self.events())
                body = with_secret(real_core.config(real_core.free_port()), "@@ID@@")
                body = body.replace(b"@@ID@@", written.encode())
                self.assertEqual(json.loads(body)["outbounds"][-1]["settings"]["vnext"][0]
                                 ["users"][0]["id"], quoted)
                tunnel = RealTunnel(self, "tunnel", body)
                self.assertEqual(tunnel.status(), "E", tunnel.lines())
                tunnel.end()
                end = next(e for e in self.events_after(before, "worker-end")
                           if e[1] == "worker-end")
                self.assertIn("invalid UUID: <redacted>", end[2]["error"])
                raw = self.raw_trail()
                for form in {quoted, written, part, json.dumps(quoted)[1:-1]}:
                    self.assertNotIn(form.encode(), raw)
        bundle = self.prefix.unix("C:\\forms.json")
        bundle.unlink(missing_ok=True)
        r = self.doctor("--bundle", "C:\\forms.json")
        self.assertIn(b"bundle: written to", r.stdout, r)
        content = bundle.read_bytes()
        self.assertIn(b"invalid UUID: <redacted>", content)
        for written, quoted, part in forms:
            for form in {quoted, written, part, json.dumps(quoted)[1:-1]}:
                self.assertNotIn(form.encode(), content)
        bundle.unlink()

    def test_w_a_reader_that_blocks_the_rotation_is_said_and_the_trail_goes_on(self):
        self.prefix.run([harness.WINE, "sc", "stop", "QuorTunnel"], timeout=120)
        self.assertTrue(wait_for(lambda: self.flow.stats() is None, 30), "the service still runs")
        events_log = self.data / "events.log"
        older_log = self.data / "events.1.log"
        older_log.unlink(missing_ok=True)
        with open(events_log, "ab") as f:  # to just under 1 MiB, in whole lines
            n = 0
            while events_log.stat().st_size < 1024 * 1024 - 3000:
                n += 1
                f.write(f"2027-01-01T00:00:00.000Z filler seq={n} pad={'x' * 900}\n".encode())
                f.flush()
        self.prefix.run([harness.WINE, "sc", "start", "QuorTunnel"], timeout=120)
        self.assertTrue(wait_for(lambda: self.flow.stats() is not None, 30), "no service")
        with tempfile.TemporaryFile() as out:
            holder = self.prefix.spawn(self.prefix.client_command(
                "hold-file", DATA_WIN + "\\events.log", "20000"), stdout=out,
                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            try:
                self.assertTrue(wait_for(lambda: out.seek(0) == 0 and b"holding" in out.read(),
                                         30), "the reader never held the file")
                for _ in range(40):  # past 1 MiB
                    self.flow.firewall(*SHOW_POLICY)
                    if events_log.stat().st_size > 1024 * 1024:
                        break
                for _ in range(6):
                    self.flow.firewall(*SHOW_POLICY)
                names = [e[1] for e in self.events()]
                self.assertIn("trail-rotation-failed", names)
                failed = next(e for e in self.events() if e[1] == "trail-rotation-failed")
                self.assertEqual(failed[2]["error"], "32")
                self.assertEqual(names.count("trail-rotation-failed"), 1)
                self.assertGreater(events_log.stat().st_size, 1024 * 1024)
                self.assertFalse(older_log.exists())
                after = names[names.index("trail-rotation-failed"):]
                # the one whose line went past the limit, after the failure it met, and six more
                self.assertEqual(after.count("firewall"), 7, "the trail went on")
            finally:
                holder.wait(timeout=60)
        # The reader gone, the next event rotates.
        self.flow.firewall(*SHOW_POLICY)
        self.assertTrue(wait_for(lambda: older_log.exists(), 20))
        self.assertIn(b" trail-rotation-failed ", older_log.read_bytes())
        self.assertEqual([e[1] for e in self.events()][:2], ["client", "firewall"])

    def test_x_three_thousand_denied_connections_are_folded_and_push_nothing_out(self):
        flood = self.prefix.unix("C:\\flood\\quor.exe")
        flood.parent.mkdir(exist_ok=True)
        shutil.copy2(self.prefix.unix(harness.PRODUCT_WIN + "\\quor.exe"), flood)
        # The run before this one, and this one's start, a firewall request and a worker.
        self.restart_service()
        self.flow.firewall(*SHOW_POLICY)
        tunnel = RealTunnel(self, "tunnel", real_core.config(real_core.free_port()))
        self.assertEqual(tunnel.status(), "R", tunnel.lines())
        tunnel.end()
        self.assertTrue(self.flow.settle())
        before = self.both_files_events()
        own = [e for e in before if e[1].startswith(("service-", "worker-", "firewall"))]
        names = [e[1] for e in own]
        self.assertGreaterEqual(names.count("service-start"), 2, names)
        self.assertIn("firewall", names)
        self.assertIn("worker-end", names)
        started = time.monotonic()
        r = self.prefix.run(self.prefix.command("C:\\flood\\quor.exe", "raw", "--count", "3000",
                                                "--read-bytes", "1", "--read-ms", "5000"),
                            timeout=900)
        print(f"3000 denied connections in {time.monotonic() - started:.1f} s", flush=True)
        replies = r.stdout.decode().splitlines()
        self.assertEqual(len(replies), 3000, r)
        self.assertTrue(all(" reply=44 " in line for line in replies), replies[:3])
        self.restart_service()  # the stop writes what was counted
        events = self.both_files_events()
        for e in own:
            self.assertIn(e, events, "a line of the service's own was pushed out")
        mine = [e for e in events[len(before):] if e[2].get("image") == "C:\\flood\\quor.exe"]
        self.assertEqual([e[1] for e in mine if e[1] == "client"], ["client"], mine[:3])
        repeated = [int(e[2]["count"]) for e in mine if e[1] == "client-denied-repeated"]
        self.assertEqual(sum(repeated), 2999, mine)

    def test_z_a_data_folder_anyone_may_write_is_never_written(self):
        # Judged when the file is opened: at the service's start (and at each rotation).
        self.data.chmod(0o777)
        try:
            self.restart_service()
            before = self.raw_trail()
            self.flow.firewall(*SHOW_POLICY)
            tunnel = RealTunnel(self, "tunnel", real_core.config(real_core.free_port()))
            self.assertEqual(tunnel.status(), "R", tunnel.lines())
            tunnel.end()
            self.assertTrue(self.flow.settle())
            self.assertEqual(self.raw_trail(), before, "written through an untrusted folder")
            text = self.doctor().stdout.decode()
            self.assertIn("FAIL         events: the data folder C:\\Program Files\\QUOR\\data is "
                          "not trusted (ACE ", text)
            self.assertIn("    fix: as an administrator, delete C:\\Program Files\\QUOR\\data;",
                          text)
        finally:
            self.data.chmod(0o755)
        # Readable by everyone (Wine's DACL for 0755) is still not private: not written either.
        self.flow.firewall(*SHOW_POLICY)
        self.assertEqual(self.raw_trail(), before, "written where users may read")
        # Mended as the service made it, the next event is written again.
        self.data.chmod(0o750)
        self.flow.firewall(*SHOW_POLICY)
        self.assertTrue(wait_for(lambda: len(self.raw_trail()) > len(before), 20))


if __name__ == "__main__":
    harness.main()

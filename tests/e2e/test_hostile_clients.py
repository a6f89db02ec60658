"""Hostile clients against the running service (the wine-system worker installed, so tunnels
really start). After each kind of abuse the service must still serve a normal tunnel and a
firewall request at once, leave no worker running and no staging folder behind, and hold no
more handles than before. scripts/test runs short counts; `scripts/abuse` (QUOR_ABUSE_FULL=1)
the full ones."""

import tempfile
import time

import harness
from harness import WineTestCase
from service_flow import SHOW_POLICY, ServiceFlow, firewall_request, scale, tunnel_request
from tunnel_client import config


class HostileClientTest(WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.flow = ServiceFlow(cls.prefix)
        cls.flow.install_and_start()
        # Warm up: the first tunnel and firewall request make the service allocate what it
        # keeps for its lifetime; the baseline is taken after them.
        cls.assert_still_serves(cls)
        cls.baseline = cls.flow.stats()
        print("baseline", cls.baseline, flush=True)

    def assert_still_serves(self):
        r = self.flow.tunnel("--end", "close", "--end-after-ms", "200")
        out = r.stdout.decode(errors="replace")
        assert "status=R" in out, r
        assert self.flow.firewall(*SHOW_POLICY).startswith("K exit=0"), "firewall request"

    def assert_recovered(self, what):
        self.assertTrue(self.flow.settle(), f"{what}: a worker is still running")
        self.assert_still_serves()
        self.assertTrue(self.flow.settle(), f"{what}: the check's own worker is still running")
        self.assertEqual(self.flow.staging_folders(), [], f"{what}: staging folder left")
        # Closing a worker's handles trails its exit by a poll of the listener's wait; once
        # settled, the count must be exactly where it started.
        limit = self.baseline["handles"]
        handles = self.flow.wait_handles_at_most(limit)
        print(what, self.flow.stats(), flush=True)
        self.assertLessEqual(handles, limit, f"{what}: service handles above the baseline")

    def test_connect_and_close_cycles(self):
        n = scale(40, 1000)
        started = time.monotonic()
        lines = self.flow.raw("--count", str(n), "--no-read", timeout=60 + n)
        print(f"{n} connect-and-close cycles in {time.monotonic() - started:.1f} s", flush=True)
        self.assertEqual(len(lines), n)
        self.assertTrue(all("connect-failed" not in l for l in lines), lines[:5])
        self.assert_recovered("connect-and-close")

    def test_silent_clients_are_routed_to_a_worker_that_gives_up_when_they_leave(self):
        # Silent past the 2000 ms routing limit: a worker starts, waits for the request and
        # ends when the client goes; nothing was sent, so nothing can be answered but 'E'.
        lines = self.flow.raw("--hold-ms", "2600", "--read-ms", "500", "--count",
                              str(scale(2, 10)))
        for line in lines:
            self.assertIn(line["reply"], ("", "45"), line)
        self.assert_recovered("silent")

    def test_trickled_requests_are_still_served(self):
        # Byte by byte, well inside the 2000 ms a firewall request has (about 60 writes).
        lines = self.flow.raw_bytes(firewall_request(SHOW_POLICY), "--chunk", "1", "--delay-ms",
                                    "5")
        self.assertTrue(lines[0]["reply"].startswith("4b00000000"), lines)
        # A tunnel request byte by byte (the worker has 55000 ms): the worker answers.
        body = config(runMs=0)
        lines = self.flow.raw_bytes(tunnel_request(body), "--chunk", "7", "--delay-ms", "5",
                                    "--read-ms", "20000")
        self.assertIn(lines[0]["reply"][:2], ("52", "45"), lines)
        self.assert_recovered("trickle")

    def test_length_fields_at_and_past_every_limit(self):
        body = config(runMs=0)
        cases = [
            ("firewall L=0", firewall_request([], length=0), "58"),
            ("firewall L=1025", firewall_request(["x"] * 1, length=1025) + b"x" * 1024, "58"),
            ("firewall L longer than the text", firewall_request(SHOW_POLICY, length=200), "58"),
            ("tunnel L=0", tunnel_request(body, length=0), "45"),
            ("tunnel L=67108865", tunnel_request(body, length=67108865), "45"),
            ("tunnel G=536870913", tunnel_request(body, geoip_size=536870913), "45"),
            ("tunnel S=536870913", tunnel_request(body, geosite_size=536870913), "45"),
            ("tunnel NUL", tunnel_request(body[:-1] + b"\0"), "45"),
            ("tunnel one byte more", tunnel_request(body) + b"!", "45"),
        ]
        for name, data, reply in cases:
            with self.subTest(name):
                lines = self.flow.raw_bytes(data, "--read-ms", "8000")
                self.assertEqual(lines[0]["reply"], reply, lines)
        self.assert_recovered("limits")

    def test_garbage_partial_magics_and_bytes_after_a_request(self):
        cases = [
            ("garbage", b"GET / HTTP/1.1\r\n\r\n", "45"),
            ("tunnel magic with CR LF", b"QUOR-WORKER/1\r\n" + b"\0" * 12, "45"),
            # Routed to a worker after 2000 ms, which then waits for the rest of a request
            # until this client goes away.
            ("partial firewall magic", b"QUOR-FIRE", ""),
            # The request is whole; what follows it is never read.
            ("bytes after a firewall request", firewall_request(SHOW_POLICY) + b"more", "4b"),
        ]
        for name, data, reply in cases:
            with self.subTest(name):
                lines = self.flow.raw_bytes(data, "--read-ms", "4000")
                self.assertEqual(lines[0]["reply"][:len(reply) or None], reply, lines)
        self.assert_recovered("garbage")

    def test_clients_killed_mid_request(self):
        body = config(runMs=0)
        requests = [firewall_request(SHOW_POLICY)[:10], tunnel_request(body)[:20],
                    tunnel_request(body, geoip=b"g" * 4096)[:-100]]
        for data in requests * scale(1, 5):
            p = self.flow.spawn_raw(data, "--hold-ms", "60000")
            time.sleep(0.8)
            p.kill()
            p.wait(timeout=30)
        self.assert_recovered("killed")

    def test_eight_processes_at_once(self):
        outputs = [tempfile.TemporaryFile() for _ in range(8)]
        procs = [self.flow.spawn_raw(firewall_request(SHOW_POLICY), "--read-ms", "30000",
                                     stdout=out) for out in outputs]
        replies = []
        for p, out in zip(procs, outputs):
            p.wait(timeout=120)
            out.seek(0)
            replies.append(out.read().decode())
            out.close()
        for reply in replies:
            self.assertIn("reply=4b00000000", reply, replies)
        self.assert_recovered("eight at once")


if __name__ == "__main__":
    harness.main()

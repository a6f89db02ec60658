"""The version 2 hand-off under Wine, with quorctl playing the service's part. Wine gives no
process a LocalSystem token, so the shipped worker must refuse; the wine-system test build,
which differs only in the account it takes for the system account, gets past that step."""

import harness
from harness import WineTestCase
from tunnel_client import TunnelDriver


WINE_USER_SID = bytes([1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0] + [0] * 12 + [0xE8, 3, 0, 0])


class HandoffTest(WineTestCase):
    def setUp(self):
        self.driver = TunnelDriver(self.prefix)

    def tearDown(self):
        self.prefix.use_worker("shipped")

    def test_the_shipped_worker_refuses_the_handoff_and_writes_nothing(self):
        self.prefix.use_worker("shipped")
        outcome, record = self.driver.observed("tunnel-v2-host", "--end", "byte")
        self.assertEqual(outcome.worker_exit, 65, outcome)
        self.assertEqual(outcome.status, "none", outcome)
        self.assertEqual(record.lines, [], "the core was never loaded")

    def test_only_the_test_build_carries_the_wine_account(self):
        self.assertNotIn(WINE_USER_SID, harness.WORKER_EXE.read_bytes())
        variant = harness.FIXTURE_DIR / "quor-worker-wine-system.exe"
        self.assertIn(WINE_USER_SID, variant.read_bytes())

    def test_the_wine_system_build_runs_the_tunnel_and_ends_on_a_byte(self):
        self.prefix.use_worker("wine-system")
        outcome, record = self.driver.observed("tunnel-v2-host", "--end", "byte",
                                               "--end-after-ms", "500")
        self.assertEqual(outcome.status, "R", outcome)
        self.assertEqual(outcome.worker_exit, 0, outcome)
        self.assertEqual(record.env(), ["SystemRoot=C:\\windows", "WINDIR=C:\\windows"])
        stop = record.time_us("XrayStop")
        self.assertLess(stop - outcome.time_us("ending"), 800_000, record.lines)

    def test_the_cancel_event_ends_the_run(self):
        self.prefix.use_worker("wine-system")
        outcome, record = self.driver.observed("tunnel-v2-host", "--cancel-after-ms", "700",
                                               "--end-after-ms", "5000")
        self.assertEqual(outcome.status, "R", outcome)
        self.assertEqual(outcome.worker_exit, 0, outcome)
        cancel = next(l for l in outcome.lines if l.startswith("host: cancel"))
        cancel_us = int(cancel.split("at-us=")[1])
        self.assertLess(record.time_us("XrayStop") - cancel_us, 800_000, record.lines)

    def test_geo_files_staged_in_the_handoff_run(self):
        self.prefix.use_worker("wine-system")
        geoip = self.driver.put("handoff-geoip.dat", b"\x01\x02handoff geoip" * 1000)
        outcome, record = self.driver.observed("tunnel-v2-host", "--geoip", geoip,
                                               "--end-after-ms", "300")
        self.assertEqual(outcome.status, "R", outcome)
        folder, _, _ = record.assets()
        self.assertRegex(folder, r"\\\.quor-geo-[0-9a-f]{32}$")
        self.assertFalse(self.prefix.unix(folder).exists())


if __name__ == "__main__":
    harness.main()

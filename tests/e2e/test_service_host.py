"""The service shell under Wine's service control manager (each test class has its own prefix,
so its own SCM): started as a service, the worker reports its states, accepts stop and stops
with the listener's Win32 exit code."""

import re

import harness
from harness import WINE, WineTestCase

SERVICE_COMMAND = '"C:\\Program Files\\QUOR\\app\\resources\\bin\\quor-worker.exe" --service'


class ServiceHostTest(WineTestCase):
    def sc(self, *args):
        return self.prefix.run([WINE, "sc", *args], timeout=120)

    def wait_for_state(self, number, name, timeout=30):
        """The `sc query` text once the service is in that state, or None."""
        def reached():
            text = self.sc("query", "QuorTunnel").stdout.decode(errors="replace")
            return re.search(rf"STATE\s+: {number}\s+{name}", text) and text

        return harness.wait_for(reached, timeout, step=0.2) and reached()

    def test_started_by_the_service_manager_it_runs_until_stopped_and_stops_with_0(self):
        r = self.sc("create", "QuorTunnel", "binPath=", SERVICE_COMMAND)
        self.assertEqual(r.returncode, 0, r)
        r = self.sc("start", "QuorTunnel")
        out = r.stdout.decode(errors="replace")
        self.assertRegex(out, r"TYPE\s+: 10\s+WIN32_OWN_PROCESS")
        # sc may answer while the service is still START_PENDING on a busy machine.
        text = self.wait_for_state(4, "RUNNING")
        self.assertTrue(text, self.sc("query", "QuorTunnel"))
        self.assertRegex(text, r"CHECKPOINT\s+: 0x0")
        self.sc("stop", "QuorTunnel")

        text = self.wait_for_state(1, "STOPPED")
        self.assertTrue(text, self.sc("query", "QuorTunnel"))
        self.assertRegex(text, r"WIN32_EXIT_CODE\s+: 0\b", text)
        self.assertRegex(text, r"CHECKPOINT\s+: 0x0")


if __name__ == "__main__":
    harness.main()

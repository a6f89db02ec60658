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

    def test_started_by_the_service_manager_it_runs_until_stopped_and_stops_with_0(self):
        r = self.sc("create", "QuorTunnel", "binPath=", SERVICE_COMMAND)
        self.assertEqual(r.returncode, 0, r)
        r = self.sc("start", "QuorTunnel")
        out = r.stdout.decode(errors="replace")
        self.assertRegex(out, r"TYPE\s+: 10\s+WIN32_OWN_PROCESS")
        self.assertRegex(out, r"STATE\s+: 4\s+RUNNING", out)
        self.assertRegex(out, r"CHECKPOINT\s+: 0x0")
        self.sc("stop", "QuorTunnel")

        def stopped():
            text = self.sc("query", "QuorTunnel").stdout.decode(errors="replace")
            return re.search(r"STATE\s+: 1\s+STOPPED", text) and text

        text = harness.wait_for(stopped, 30, step=0.2) and stopped()
        self.assertTrue(text, self.sc("query", "QuorTunnel"))
        self.assertRegex(text, r"WIN32_EXIT_CODE\s+: 0\b", text)
        self.assertRegex(text, r"CHECKPOINT\s+: 0x0")


if __name__ == "__main__":
    harness.main()

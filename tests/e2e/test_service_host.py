"""The service shell under Wine's service control manager (each test class has its own prefix,
so its own SCM): started as a service, the worker reports its states and stops with the
listener's Win32 exit code."""


import harness
from harness import WINE, WineTestCase

SERVICE_COMMAND = '"C:\\Program Files\\QUOR\\app\\resources\\bin\\quor-worker.exe" --service'


class ServiceHostTest(WineTestCase):
    def sc(self, *args):
        return self.prefix.run([WINE, "sc", *args], timeout=120)

    def test_started_by_the_service_manager_it_stops_with_the_listeners_exit_code(self):
        r = self.sc("create", "QuorTunnel", "binPath=", SERVICE_COMMAND)
        self.assertEqual(r.returncode, 0, r)
        r = self.sc("start", "QuorTunnel")
        out = r.stdout.decode(errors="replace")
        self.assertRegex(out, r"TYPE\s+: 10\s+WIN32_OWN_PROCESS")
        self.assertRegex(out, r"STATE\s+: 1\s+STOPPED")
        # The listener is not built yet: ERROR_CALL_NOT_IMPLEMENTED.
        self.assertRegex(out, r"WIN32_EXIT_CODE\s+: 120\b", out)
        self.assertRegex(out, r"CHECKPOINT\s+: 0x0")


if __name__ == "__main__":
    harness.main()

"""The service's reports to the Windows Event Log under Wine. Wine's ReportEventW stores
nothing: it prints its arguments on the advapi channel and each string on the eventlog channel
of the reporting process's standard error. The prefix's service manager is started with those
channels on and its standard error in a file, so the service (which inherits it) shows here
what it reports: the id, type and category of each event and its strings."""

import re
import shutil

import harness
from harness import WINE, wait_for
from service_flow import SHOW_POLICY, ServiceFlow

SOURCE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QuorTunnel"
INFORMATION, WARNING, ERROR = 4, 2, 1

# "0154:fixme:advapi:ReportEventW (00000000CAFE4242,0x0004,0x0001,0x000003e8,...): stub"
CALL = re.compile(r"^([0-9a-f]+):fixme:advapi:ReportEventW \([0-9A-Fa-f]+,0x([0-9a-f]+),"
                  r"0x([0-9a-f]+),0x([0-9a-f]+),")
# "0154:trace:eventlog:ReportEventW L"1.0.0"" (err: for an error event)
STRING = re.compile(r'^([0-9a-f]+):([a-z]+):eventlog:ReportEventW L"(.*)"$')


def unescape(text):
    """Wine's debugstr_w form back to the text."""
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "r": "\r", "t": "\t"}.get(m[1], m[1]), text)


class Report:
    def __init__(self, thread, type_, category, event_id):
        self.thread, self.type, self.category, self.id = thread, type_, category, event_id
        self.strings, self.classes = [], set()

    def __repr__(self):
        return f"Report(id={self.id}, type={self.type}, category={self.category}, " \
               f"strings={self.strings!r}, classes={sorted(self.classes)})"


class EventLogTest(harness.WineTestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = harness.Prefix(cls.__name__, services_debug="-all,+eventlog,fixme+advapi")
        cls.flow = ServiceFlow(cls.prefix)
        cls.flow.install_and_start()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "flow", None) is not None:
            cls.flow.remove()
        super().tearDownClass()

    def reports(self):
        reports, current = [], {}
        log = self.prefix.services_log
        for line in log.read_text(errors="replace").splitlines() if log.exists() else []:
            call = CALL.match(line)
            if call:
                report = Report(call[1], *(int(g, 16) for g in call.groups()[1:]))
                reports.append(report)
                current[report.thread] = report
                continue
            string = STRING.match(line)
            if string and string[1] in current:
                current[string[1]].strings.append(unescape(string[3]))
                current[string[1]].classes.add(string[2])
        return reports

    def wait_report(self, event_id, after=0, timeout=30):
        """The first report of `event_id` among the reports after the first `after`."""
        found = []

        def seen():
            found[:] = [r for r in self.reports()[after:] if r.id == event_id]
            return bool(found)

        self.assertTrue(wait_for(seen, timeout), (event_id, self.reports()))
        return found[0]

    def query_source(self):
        return self.prefix.run([WINE, "reg", "query", SOURCE_KEY], timeout=60)

    def test_install_registers_the_source_and_remove_removes_it(self):
        r = self.query_source()
        self.assertEqual(r.returncode, 0, r)
        own = harness.BIN_WIN + "\\quor-worker.exe"
        values = {tuple(line.split(None, 2)[:2]): line.split(None, 2)[2]
                  for line in r.stdout.decode().splitlines() if line.startswith("    ")}
        self.assertEqual(values, {("EventMessageFile", "REG_EXPAND_SZ"): own,
                                  ("CategoryMessageFile", "REG_EXPAND_SZ"): own,
                                  ("CategoryCount", "REG_DWORD"): "0x5",
                                  ("TypesSupported", "REG_DWORD"): "0x7"})
        self.assertEqual(self.flow.remove().returncode, 0)
        self.assertNotEqual(self.query_source().returncode, 0, "the source outlived the service")
        # Back as the other tests expect it.
        self.flow.install_and_start()
        self.assertEqual(self.query_source().returncode, 0)

    def test_the_service_start_a_denied_client_and_a_failed_worker_reach_the_eventlog_channel(self):
        start = self.wait_report(1000)
        self.assertEqual((start.type, start.category), (INFORMATION, 1), start)
        self.assertEqual(start.strings[0], harness.PROJECT_VERSION)
        self.assertEqual(start.classes, {"trace"})

        before = len(self.reports())
        other = self.prefix.unix("C:\\other\\quor.exe")
        other.parent.mkdir(exist_ok=True)
        shutil.copy2(self.prefix.unix(harness.PRODUCT_WIN + "\\quor.exe"), other)
        self.prefix.run(self.prefix.command("C:\\other\\quor.exe", "firewall", "--", *SHOW_POLICY),
                        timeout=60)
        denied = self.wait_report(2000, before)
        self.assertEqual((denied.type, denied.category), (WARNING, 2), denied)
        self.assertEqual(denied.strings[2:], ["C:\\other\\quor.exe",
                                              "image is not C:\\Program Files\\QUOR\\quor.exe"])

        before = len(self.reports())
        r = self.flow.tunnel(startErrors=["no such outbound"])
        failed = self.wait_report(3000, before)
        self.assertEqual((failed.type, failed.category), (ERROR, 3), (failed, r))
        self.assertEqual(failed.strings[1], "70")
        # The test core's error is a value of the configuration: redacted, as in the trail.
        self.assertEqual(failed.strings[2], "QUOR worker: core startup failed: <redacted>")
        self.assertEqual(failed.classes, {"err"})
        self.assertTrue(self.flow.settle())

    def test_the_benchmarks_variant_without_the_trail_reports_nothing_either(self):
        self.prefix.run([WINE, "sc", "stop", "QuorTunnel"], timeout=120)
        self.assertTrue(wait_for(lambda: self.flow.stats() is None, 30))
        self.prefix.use_worker("wine-system-notrail")
        try:
            before = len(self.reports())
            self.prefix.run([WINE, "sc", "start", "QuorTunnel"], timeout=120)
            self.assertTrue(wait_for(lambda: self.flow.stats() is not None, 30))
            self.flow.firewall(*SHOW_POLICY)
            self.assertEqual(self.reports()[before:], [])
        finally:
            self.prefix.run([WINE, "sc", "stop", "QuorTunnel"], timeout=120)
            wait_for(lambda: self.flow.stats() is None, 30)
            self.prefix.use_worker("wine-system")
            self.prefix.run([WINE, "sc", "start", "QuorTunnel"], timeout=120)
            self.assertTrue(wait_for(lambda: self.flow.stats() is not None, 30))


if __name__ == "__main__":
    harness.main()

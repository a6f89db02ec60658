"""quor-doctor under Wine: a healthy installation, stopped and running, and one planted fault
per check, each named by its own check while no other check fails. The text output and the
--json output carry the same verdicts, reasons, fixes and details.

Wine's QueryServiceObjectSecurity answers an empty DACL whatever was set (its
SetServiceObjectSecurity is a stub that stores nothing), so under Wine the service-security
check can only say that the DACL is empty; its other verdicts are covered through the fake."""

import datetime
import json
import os
import re
import subprocess

import harness
from harness import BIN_WIN, FIXTURE_DIR, PRODUCT_WIN, WINE, WineTestCase, wait_for
from test_firewall import BLOCKING, MARKER_KEY, state_text

CHECKS = ["installation", "core", "service", "service-security", "pipe", "kill-switch",
          "leftovers", "events"]
WINE_USER = "S-1-5-21-0-0-0-1000"  # every object's owner under Wine
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\QuorTunnel"
LINE = re.compile(r"^(OK|WARN|FAIL|CANNOT CHECK) +([a-z-]+): (.*)$")
HEADER = re.compile(r"^quor-doctor (\S+) at (\S+) on (.+); worker: (.+)$")
SUMMARY = re.compile(r"^summary: (\d+) checks: (\d+) OK, (\d+) WARN, (\d+) FAIL, (\d+) CANNOT CHECK$")


def project_version():
    cmake = open(os.path.join(os.environ["QUOR_SOURCE_DIR"], "CMakeLists.txt")).read()
    return re.search(r"project\(quor_worker VERSION (\S+)", cmake).group(1)


def parse_text(text):
    """The header and the checks of the plain output, in order: id -> verdict, reason, fix,
    details."""
    checks, summary = {}, None
    current = None
    lines = text.splitlines()
    header = HEADER.match(lines[0]) if lines else None
    if header is None:
        raise AssertionError(f"no header line in:\n{text}")
    for line in lines[1:]:
        if (m := LINE.match(line)):
            current = {"verdict": m.group(1), "reason": m.group(3), "fix": "", "details": []}
            checks[m.group(2)] = current
        elif line.startswith("    fix: ") and current is not None and not current["details"]:
            current["fix"] = line[len("    fix: "):]
        elif line.startswith("    ") and current is not None:
            current["details"].append(line[4:])
        elif (m := SUMMARY.match(line)):
            summary = [int(g) for g in m.groups()]
        else:
            raise AssertionError(f"unexpected line {line!r} in:\n{text}")
    return header.groups(), checks, summary


class DoctorSteps:
    def doctor(self):
        """Runs the doctor twice, as text and as JSON; checks that both agree and returns the
        checks by id."""
        doctor = str(self.prefix.bin_dir / "quor-doctor.exe")
        text_run = self.prefix.run([WINE, doctor], timeout=120)
        json_run = self.prefix.run([WINE, doctor, "--json"], timeout=120)
        self.assertEqual((text_run.stderr, json_run.stderr), (b"", b""))
        text = text_run.stdout.decode()
        header, checks, summary = parse_text(text)
        self.assertEqual(list(checks), CHECKS, text)
        counts = [sum(c["verdict"] == v for c in checks.values())
                  for v in ("OK", "WARN", "FAIL", "CANNOT CHECK")]
        self.assertEqual(summary, [len(CHECKS), *counts], text)
        expected_exit = 1 if counts[1] or counts[2] else 0
        self.assertEqual(text_run.returncode, expected_exit, text)

        report = json.loads(json_run.stdout.decode())
        self.assertEqual(json_run.returncode, text_run.returncode)
        self.assertEqual(report["tool"], "quor-doctor")
        self.assertEqual(report["exit_code"], text_run.returncode)
        self.assertEqual(report["summary"], dict(zip(("ok", "warn", "fail", "cannot_check"), counts)),
                         f"text run:\n{text}\njson run:\n{json_run.stdout.decode()}")
        by_id = {c["id"]: {k: c[k] for k in ("verdict", "reason", "fix", "details")}
                 for c in report["checks"]}
        self.assertEqual([c["id"] for c in report["checks"]], CHECKS)
        # A few details (the core's identify line, a pid) may differ between the two runs only
        # where the system changed in between, which these tests never do; but the service
        # records each run's visit to its pipe, so the events check sees one more visit.
        def settled(run):
            run = dict(run)
            if run.get("events", {}).get("verdict") == "OK":
                run["events"] = {"verdict": "OK"}
            elif "events" in run:
                run["events"] = {k: v for k, v in run["events"].items() if k != "details"}
            return run

        self.assertEqual(settled(by_id), settled(checks))
        self.assert_what_and_when(header, report, checks)
        self.last_text = text
        return checks

    def assert_what_and_when(self, header, report, checks):
        """Both outputs say the tool's version, when (UTC, now), the Windows version, and the
        worker's --identify line exactly when the core check got one."""
        version, generated_at, os_text, worker = header
        self.assertEqual(version, project_version())
        self.assertEqual(report["tool_version"], version)
        self.assertRegex(report["generated_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        now = datetime.datetime.now(datetime.timezone.utc)
        for stamp in (generated_at, report["generated_at"]):
            when = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ").replace(
                tzinfo=datetime.timezone.utc)
            self.assertLess(abs((now - when).total_seconds()), 600, stamp)
        self.assertRegex(report["os"], r"^Windows \d+\.\d+ build \d+$")
        self.assertEqual(os_text, report["os"])
        if checks["core"]["verdict"] == "OK":
            self.assertIsNotNone(report["worker"], checks["core"])
            self.assertIn(report["worker"], checks["core"]["reason"])
        if report["worker"] is None:
            self.assertEqual(worker, "not identified")
        else:
            self.assertTrue(report["worker"].startswith("QUOR-WORKER/1 "), report["worker"])
            self.assertEqual(worker, report["worker"])

    def assert_only_the_wine_user(self, check):
        """Under Wine every object is owned by, and writable through an ACE for, the Wine user,
        an individual account in Administrators: the installation check names it as a WARN on
        each of the layout's eleven objects, and finds nothing else."""
        self.assertEqual(check["verdict"], "WARN", self.last_text)
        findings = [check["reason"]] + [d for d in check["details"]
                                        if d.split(": ", 1)[0] in ("WARN", "FAIL", "CANNOT CHECK")]
        self.assertEqual(len(findings), 11, self.last_text)
        for finding in findings:
            finding = finding.removeprefix("WARN: ")
            self.assertIn(f"owned by {WINE_USER} (", finding)
            self.assertIn(f"writable through an ACE for {WINE_USER} (", finding)
            self.assertIn("an individual account rather than Administrators", finding)
        self.assertEqual(check["fix"], f'an administrator runs: icacls "{PRODUCT_WIN}" /setowner '
                                       f'*S-1-5-32-544; icacls "{PRODUCT_WIN}" /remove:g *{WINE_USER}')

    def assert_trail_of_the_wine_user(self, check):
        """Once the service has made its data folder, the events check names the Wine user who
        owns it and its files (an individual account, as everywhere under Wine), and nothing
        else."""
        if check["verdict"] == "OK":
            return
        self.assertEqual(check["verdict"], "WARN", self.last_text)
        findings = [check["reason"]] + [d.removeprefix("WARN: ") for d in check["details"]
                                        if d.startswith(("WARN: ", "FAIL: ", "CANNOT CHECK: "))]
        for finding in findings:
            self.assertRegex(finding, r"^the (data folder|trail file|older trail file): owned by "
                                      + re.escape(WINE_USER), self.last_text)

    def assert_healthy(self, checks, allow=()):
        for check_id, check in checks.items():
            if check_id in allow:
                continue
            if check_id == "installation":
                self.assert_only_the_wine_user(check)
            elif check_id == "events":
                self.assert_trail_of_the_wine_user(check)
            elif check_id == "service-security":
                self.assertEqual(check["verdict"], "WARN", self.last_text)
                self.assertIn("DACL is empty", check["reason"])
            else:
                self.assertEqual(check["verdict"], "OK", self.last_text)
                self.assertEqual(check["fix"], "", self.last_text)

    def assert_named(self, checks, check_id, verdict, reason, also_failing=()):
        """The fault is named by `check_id`; every other check is as in a healthy installation,
        apart from `also_failing`, which may fail for the same fault."""
        named = checks[check_id]
        self.assertEqual(named["verdict"], verdict, self.last_text)
        self.assertIn(reason, named["reason"], self.last_text)
        self.assertNotEqual(named["fix"], "", self.last_text)
        self.assert_healthy(checks, allow=(check_id, *also_failing))

    def install_service(self):
        r = self.prefix.run_worker("--install-service", timeout=120)
        self.assertEqual((r.returncode, r.stderr), (0, b""), r)

    def sc(self, *args):
        return self.prefix.run([WINE, "sc", *args], timeout=120).stdout.decode(errors="replace")

    def service_state(self):
        m = re.search(r"STATE\s+:\s+(\d+)", self.sc("query", "QuorTunnel"))
        return int(m.group(1)) if m else None

    def reg(self, *args):
        r = self.prefix.run([WINE, "reg", *args])
        return r


class DoctorHealthyTest(DoctorSteps, WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prefix.install_fake_netsh()

    def test_a_service_stopped(self):
        self.install_service()
        checks = self.doctor()
        self.assert_healthy(checks)
        self.assertIn("stopped", checks["service"]["reason"])
        self.assertIn("QUOR-WORKER/1 ", checks["core"]["reason"])
        self.assertIn("not served while the service is stopped", checks["pipe"]["details"])

    def test_b_service_running(self):
        self.install_service()
        self.sc("start", "QuorTunnel")
        self.assertTrue(wait_for(lambda: self.service_state() == 4, 30, step=0.2))
        try:
            checks = self.doctor()
            self.assert_healthy(checks)
            self.assertRegex(checks["service"]["reason"], r"running \(pid \d+\)")
            pipe = checks["pipe"]["details"]
            self.assertIn("the pipe's DACL is the one the service sets", pipe)
            self.assertTrue(any("'D'" in line for line in pipe), pipe)
        finally:
            self.sc("stop", "QuorTunnel")
            wait_for(lambda: self.service_state() == 1, 30, step=0.2)


    def test_c_a_bundle_through_a_linked_folder_is_not_left_there(self):
        # Wine shows a Unix link to a folder as a reparse point (tag 0) and follows it when a
        # file is created below it: the final path then names the link's target.
        target = self.prefix.unix("C:\\bundle-target")
        target.mkdir(exist_ok=True)
        link = self.prefix.unix("C:\\bundle-link")
        link.unlink(missing_ok=True)
        link.symlink_to(target)
        doctor = str(self.prefix.bin_dir / "quor-doctor.exe")
        r = self.prefix.run([WINE, doctor, "--bundle", "C:\\bundle-link\\bundle.json"], timeout=120)
        self.assertEqual(r.returncode, 2, r)
        self.assertIn(b"quor-doctor: the bundle is not written to C:\\bundle-link\\bundle.json: "
                      b"the path leads to \\\\?\\C:\\bundle-target\\bundle.json (a link on the "
                      b"way); the file made there is deleted", r.stderr)
        self.assertEqual(list(target.iterdir()), [])
        # A plain folder gets it.
        r = self.prefix.run([WINE, doctor, "--bundle", "C:\\bundle-target\\bundle.json"],
                            timeout=120)
        self.assertIn(b"bundle: written to C:\\bundle-target\\bundle.json", r.stdout, r)
        self.assertTrue((target / "bundle.json").read_bytes().startswith(b'{"tool":"quor-doctor"'))


class DoctorInstallationFaultTest(DoctorSteps, WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prefix.install_fake_netsh()
        r = cls.prefix.run_worker("--install-service", timeout=120)
        assert r.returncode == 0, r

    def test_world_writable_resource_file(self):
        geoip = self.prefix.bin_dir / "geoip.dat"
        geoip.chmod(0o646)
        try:
            checks = self.doctor()
        finally:
            geoip.chmod(0o644)
        self.assert_named(checks, "installation", "FAIL", "geoip.dat: ACE")
        self.assertIn("(Everyone)", checks["installation"]["reason"])

    def test_wintun_missing(self):
        wintun = self.prefix.bin_dir / "wintun.dll"
        aside = self.prefix.bin_dir.parent / "wintun.dll.aside"
        wintun.rename(aside)
        try:
            checks = self.doctor()
        finally:
            aside.rename(wintun)
        # wintun.dll is one of the layout's five files, so the installation check names it too.
        self.assert_named(checks, "core", "FAIL", "wintun.dll", also_failing=("installation",))
        self.assertIn("wintun.dll", checks["core"]["reason"])
        self.assertIn("missing", checks["core"]["reason"])
        self.assertIn("wintun.dll: missing", checks["installation"]["reason"])

    def test_staging_folder_left_behind(self):
        folder = self.prefix.bin_dir / (".quor-geo-" + "0123456789abcdef" * 2)
        folder.mkdir()
        try:
            checks = self.doctor()
        finally:
            folder.rmdir()
        self.assert_named(checks, "leftovers", "WARN", "1 geo staging folder(s)")
        self.assertIn("rmdir /s /q", checks["leftovers"]["fix"])

    def test_worker_without_a_client(self):
        worker = self.prefix.spawn(self.prefix.worker_command("--worker-v1"),
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for(lambda: self.find_workers(), 30))
            checks = self.doctor()
        finally:
            worker.kill()
            worker.wait(timeout=30)
        self.assert_named(checks, "leftovers", "WARN", "running while no quor.exe runs")

    def find_workers(self):
        from service_flow import worker_processes
        return worker_processes(self.prefix, "--worker-v1")


class DoctorKillSwitchTest(DoctorSteps, WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prefix.install_fake_netsh()
        r = cls.prefix.run_worker("--install-service", timeout=120)
        assert r.returncode == 0, r

    def tearDown(self):
        self.prefix.set_netsh_state(None)
        self.reg("delete", MARKER_KEY, "/v", "KillSwitchBlock", "/f")

    def set_marker(self):
        r = self.reg("add", MARKER_KEY, "/v", "KillSwitchBlock", "/t", "REG_DWORD", "/d", "1", "/f")
        self.assertEqual(r.returncode, 0, r)

    def test_offline_after_a_forced_end(self):
        self.set_marker()
        self.prefix.set_netsh_state(state_text(BLOCKING))
        checks = self.doctor()
        self.assert_named(checks, "kill-switch", "WARN", "this computer is offline")
        self.assertIn("blockinbound,allowoutbound", checks["kill-switch"]["fix"])

    def test_blocked_by_someone_else(self):
        self.prefix.set_netsh_state(state_text(BLOCKING))
        checks = self.doctor()
        self.assert_named(checks, "kill-switch", "FAIL", "the service will refuse to lift it")
        self.assertIn("netsh advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound",
                      checks["kill-switch"]["fix"])

    def test_a_block_in_a_policy_the_service_does_not_set(self):
        # The service answers 'X' to a lift and drops its marker: only an administrator lifts it.
        self.set_marker()
        self.prefix.set_netsh_state(state_text("allowinbound,blockoutbound"))
        checks = self.doctor()
        self.assert_named(checks, "kill-switch", "FAIL", "it will refuse to lift it")
        self.assertIn("an administrator runs: netsh advfirewall set allprofiles firewallpolicy "
                      "blockinbound,allowoutbound", checks["kill-switch"]["fix"])

    def test_stale_marker(self):
        self.set_marker()
        checks = self.doctor()
        self.assert_named(checks, "kill-switch", "WARN", "stale marker")
        self.assertIn("KillSwitchBlock", checks["kill-switch"]["fix"])
        self.assertTrue(self.reg("query", MARKER_KEY, "/v", "KillSwitchBlock").returncode == 0,
                        "the doctor changed the marker")


class DoctorServiceFaultTest(DoctorSteps, WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prefix.install_fake_netsh()

    def test_a_service_not_registered(self):
        checks = self.doctor()
        self.assert_named(checks, "service", "FAIL", "not registered",
                          also_failing=("service-security", "events"))
        self.assertEqual(checks["service-security"]["verdict"], "CANNOT CHECK")
        # Nor is its event source.
        self.assertEqual(checks["events"]["verdict"], "WARN", self.last_text)
        self.assertIn("the event source QuorTunnel is not registered", checks["events"]["reason"])
        self.assertIn("--install-service", checks["events"]["fix"])
        self.assertIn("--install-service", checks["service"]["fix"])

    def test_b_service_runs_another_image(self):
        self.install_service()
        r = self.reg("add", SERVICE_KEY, "/v", "ImagePath", "/t", "REG_EXPAND_SZ", "/d",
                     "C:\\Temp\\other.exe --service", "/f")
        self.assertEqual(r.returncode, 0, r)
        self.prefix.restart()  # Wine's service manager reads the registry when it starts
        try:
            checks = self.doctor()
        finally:
            self.install_service()
        self.assert_named(checks, "service", "FAIL", "runs C:\\Temp\\other.exe --service instead of")

    def test_c_pipe_squatted_while_the_service_is_stopped(self):
        self.install_service()
        ready_win = "C:\\squatter.ready"
        squatter_exe = self.prefix.unix("C:\\squatter.exe")
        squatter_exe.write_bytes((FIXTURE_DIR / "pipe_squatter.exe").read_bytes())
        squatter = self.prefix.spawn([WINE, str(squatter_exe), ready_win],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for(lambda: self.prefix.unix(ready_win).exists(), 30))
            checks = self.doctor()
        finally:
            squatter.kill()
            squatter.wait(timeout=30)
        self.assert_named(checks, "pipe", "FAIL", "(squatter.exe) while the service is stopped")
        self.assertIn("taskkill /f /pid", checks["pipe"]["fix"])

    def test_d_a_leftover_registration_of_the_same_worker(self):
        self.install_service()
        worker = BIN_WIN + "\\quor-worker.exe"
        r = self.prefix.run([WINE, "sc", "create", "QuorTunnelOld", "binPath=",
                             f'"{worker}" --service', "start=", "demand"], timeout=120)
        self.assertEqual(r.returncode, 0, r)
        try:
            checks = self.doctor()
        finally:
            self.sc("delete", "QuorTunnelOld")
        self.assert_named(checks, "service", "WARN",
                          "a second service registration, QuorTunnelOld, runs the same worker")
        self.assertEqual(checks["service"]["fix"],
                         "an administrator removes the leftover registration: sc delete "
                         "QuorTunnelOld")


class DoctorPlantedDllTest(DoctorSteps, WineTestCase):
    """A copied doctor run from a folder others may write to (Downloads) loads no DLL planted
    beside it: it imports only KnownDLLs at start and restricts the search to System32 before it
    loads anything else. Wine's native-first override makes the planted netapi32.dll win
    wherever the exe's folder is searched, as the folder is on Windows."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prefix.install_fake_netsh()
        r = cls.prefix.run_worker("--install-service", timeout=120)
        assert r.returncode == 0, r

    def test_a_dll_planted_beside_a_copied_doctor_never_loads(self):
        downloads = self.prefix.unix("C:\\Downloads")
        downloads.mkdir()
        (downloads / "netapi32.dll").write_bytes((FIXTURE_DIR / "planted" / "netapi32.dll").read_bytes())
        loaded = downloads / "planted-dll-loaded"
        native_first = {"WINEDLLOVERRIDES": "netapi32=n,b;mscoree,mshtml="}

        # The plant works: a program that imports netapi32.dll as the doctor did loads it.
        control = downloads / "quorctl.exe"
        control.write_bytes((FIXTURE_DIR / "quorctl.exe").read_bytes())
        self.prefix.run([WINE, str(control)], env=native_first)
        self.assertTrue(loaded.exists(), "the planted DLL did not load into the control program")
        loaded.unlink()

        doctor = downloads / "quor-doctor.exe"
        doctor.write_bytes(harness.DOCTOR_EXE.read_bytes())
        for args in ([], ["--json"]):
            r = self.prefix.run([WINE, str(doctor), *args], env=native_first, timeout=120)
            self.assertFalse(loaded.exists(), f"the doctor loaded the planted DLL: {r}")
            self.assertEqual(r.stderr, b"", r)
            self.assertIn(r.returncode, (0, 1), r)
        # It used the system's netapi32.dll: the trust rule's group lookup (which the planted
        # one refuses) let the Wine user's objects pass.
        _, checks, _ = parse_text(
            self.prefix.run([WINE, str(doctor)], env=native_first, timeout=120).stdout.decode())
        self.last_text = str(checks)
        self.assert_only_the_wine_user(checks["installation"])

if __name__ == "__main__":
    harness.main()

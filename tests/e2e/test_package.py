"""The signed package under Wine's msiexec (built by package_fixture.py from this tree): a
silent install after which the doctor is content and the installed service answers, an upgrade,
a downgrade and a same-version rebuild refused, a repair, a custom folder, a folder that
ordinary users could change (refused, nothing left), and an uninstall while the kill switch
blocks outbound traffic. After every uninstall nothing of the product is left: no file or
folder, no InstallDir value, no service, no block and no rule."""

import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import harness
from harness import BIN_WIN, PRODUCT_WIN, WINE, WineTestCase
from service_flow import worker_processes
from test_service import ServiceSteps
from tunnel_client import TunnelDriver
from test_firewall import ALLOWING, BLOCK, BLOCKING, MARKER_KEY, add, state_text

PACKAGES = json.loads((harness.BUILD_DIR / "package-e2e" / "packages.json").read_text())
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\QuorTunnel"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
WINE_USER = "S-1-5-21-0-0-0-1000"  # Wine makes every object's owner its user
SHOW_POLICY = ["advfirewall", "show", "allprofiles", "firewallpolicy"]
ERROR_INSTALL_FAILURE = 1603
ERROR_FUNCTION_FAILED = 1627  # Wine's code for a failed exe custom action (Windows: 1603)


class PackagePrefix(harness.Prefix):
    """A prefix with nothing of the product in it: the package lays it down."""

    def install_layout(self):
        r = self.run([WINE, "reg", "delete", "HKLM\\SOFTWARE\\QUOR", "/f"])
        assert r.returncode == 0, r
        for name in ("current", "upgrade", "older", "rebuild", "failing", "service-current",
                     "service-upgrade"):
            shutil.copyfile(PACKAGES[name], self.unix(f"C:\\{name}.msi"))


class PackageSteps:
    """The prefix, the steps and the checks both classes use (each class has its own prefix, so
    the two run in parallel)."""

    @classmethod
    def setUpClass(cls):
        os.umask(0o022)  # msiexec's files take their modes from it
        cls.prefix = PackagePrefix(cls.__name__)
        cls.prefix.install_fake_netsh()

    def setUp(self):
        self.prefix.set_netsh_state(state_text())

    def tearDown(self):
        # A test that failed half-way leaves no product for the next one to trip over.
        if self.products():
            for package in ("current", "upgrade"):
                self.prefix.run([WINE, "msiexec", "/x", f"C:\\{package}.msi", "/qn"], timeout=180)
        shutil.rmtree(self.prefix.unix(PRODUCT_WIN), ignore_errors=True)
        if self.service_image() is not None:
            self.prefix.run([WINE, "sc", "delete", "QuorTunnel"], timeout=120)

    def assert_healthy(self):
        """quor-doctor on the installed machine finds nothing but what Wine makes up: an empty
        service DACL, and the Wine user as every object's owner (a doctor that warns about an
        individual account's ownership says so for the installation)."""
        r = self.prefix.run([WINE, str(self.prefix.bin_dir / "quor-doctor.exe")], timeout=120)
        text = r.stdout.decode(errors="replace")
        checks = dict((m.group(2), (m.group(1), m.group(3))) for m in re.finditer(
            r"^(OK|WARN|FAIL|CANNOT CHECK) +([a-z-]+): (.*)$", text, re.M))
        self.assertIn("installation", checks, text)
        warnings = 0
        for check_id, (verdict, reason) in checks.items():
            if check_id == "service-security":
                self.assertEqual(verdict, "WARN", text)
                self.assertIn("DACL is empty", reason, text)
            elif check_id == "installation" and verdict == "WARN":
                self.assertIn(f"owned by {WINE_USER}", reason, text)
                self.assertIn("an individual account", reason, text)
            else:
                self.assertEqual(verdict, "OK", text)
            warnings += verdict == "WARN"
        self.assertIn(f"summary: {len(checks)} checks: {len(checks) - warnings} OK, {warnings} "
                      "WARN, 0 FAIL, 0 CANNOT CHECK", text)
        self.assertEqual(r.returncode, 1, text)

    # Steps -------------------------------------------------------------------------------
    def msiexec(self, *args, log="C:\\msi.log", expect=0):
        r = self.prefix.run([WINE, "msiexec", *args, "/qn", "/l*v", log], timeout=180)
        # Wine hands the exit code to Linux modulo 256.
        self.assertEqual(r.returncode, expect % 256,
                         f"{r}\n{self.log_tail(log)}")
        return r

    def log_tail(self, log):
        path = self.prefix.unix(log)
        return path.read_text(errors="replace")[-4000:] if path.exists() else "(no log)"

    def install(self, package="current", *properties, expect=0, log="C:\\msi.log"):
        return self.msiexec("/i", f"C:\\{package}.msi", *properties, expect=expect, log=log)

    def uninstall(self, package="current"):
        return self.msiexec("/x", f"C:\\{package}.msi", log="C:\\uninstall.log")

    def firewall(self, *tokens, client=PRODUCT_WIN + "\\quor.exe"):
        r = self.prefix.run([WINE, str(self.prefix.unix(client)), "firewall", "--raw", "--",
                             *tokens], timeout=90)
        self.assertEqual(r.stderr, b"", r)
        return r.stdout

    def reg_value(self, key, name):
        r = self.prefix.run([WINE, "reg", "query", key, "/v", name])
        if r.returncode != 0:
            return None
        for line in r.stdout.decode(errors="replace").splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3 and parts[0] == name:
                return parts[2]
        return ""

    def products(self):
        """DisplayVersion of every installed product called QUOR."""
        r = self.prefix.run([WINE, "reg", "query", UNINSTALL_KEY, "/s"])
        keys = []
        for line in r.stdout.decode(errors="replace").splitlines():
            if line.startswith("HKEY_"):
                keys.append({})
            elif keys and len(parts := line.split(None, 2)) == 3:
                keys[-1][parts[0]] = parts[2]
        return sorted(k.get("DisplayVersion", "?") for k in keys if k.get("DisplayName") == "QUOR")

    def service_image(self):
        return self.reg_value(SERVICE_KEY, "ImagePath")

    def assert_installed(self, install_dir=PRODUCT_WIN, version=None):
        bin_dir = self.prefix.bin_dir
        for name in (*harness.LAYOUT_FILES, "quor-doctor.exe"):
            self.assertTrue((bin_dir / name).is_file(), name)
        self.assertTrue(self.prefix.unix(install_dir + "\\quor.exe").is_file())
        self.assertEqual(self.reg_value("HKLM\\SOFTWARE\\QUOR", "InstallDir"), install_dir + "\\")
        self.assertEqual(self.service_image(), f'"{BIN_WIN}\\quor-worker.exe" --service')
        if version is not None:
            self.assertEqual(self.products(), [version])

    def assert_nothing_left(self, *folders):
        for folder in (PRODUCT_WIN, *folders):
            path = self.prefix.unix(folder)
            self.assertFalse(path.exists(), f"{folder} is left: {sorted(path.rglob('*'))}"
                             if path.exists() else "")
        self.assertIsNone(self.reg_value("HKLM\\SOFTWARE\\QUOR", "InstallDir"))
        self.assertEqual(self.prefix.run([WINE, "reg", "query", SERVICE_KEY]).returncode, 1,
                         "the service is still registered")
        self.assertEqual(self.products(), [])
        self.assertEqual(worker_processes(self.prefix), [], "a worker still runs")

    def log_text(self, log="C:\\msi.log"):
        return self.prefix.unix(log).read_text(errors="replace")

    def block_with_marker(self):
        """The service's own block in force, as the client's kill switch sets it."""
        self.assertEqual(self.firewall(*add("QuorKillSwitch_Allow_App", "program="))[:5],
                         b"K\0\0\0\0")
        self.assertEqual(self.firewall(*BLOCK)[:5], b"K\0\0\0\0")
        self.assertEqual(self.reg_value(MARKER_KEY, "KillSwitchBlock"), "0x1")

    def assert_blocked_by_the_service(self):
        self.assertIn(f"policy\tdomain\t{BLOCKING}", self.prefix.netsh_state())
        self.assertIn("QuorKillSwitch_Allow_App", self.prefix.netsh_state())
        self.assertEqual(self.reg_value(MARKER_KEY, "KillSwitchBlock"), "0x1")


class PackageTest(PackageSteps, WineTestCase):
    # Tests -------------------------------------------------------------------------------
    def test_every_program_and_the_package_are_signed(self):
        cert = PACKAGES["certificate"]
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("current", "rebuild"):
                r = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in",
                                    PACKAGES[name]], capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r)
            subprocess.run(["msiextract", "-C", tmp, PACKAGES["current"]], check=True,
                           capture_output=True, timeout=60)
            programs = sorted(p for p in Path(tmp).rglob("*") if p.suffix in (".exe", ".dll"))
            self.assertEqual(sorted(p.name for p in programs),
                             ["quor-doctor.exe", "quor-worker.exe", "quor.exe", "quorclient.dll",
                              "quorcore.dll", "wintun.dll"])
            # The two run from the package's Binary table before anything is installed.
            for stream in ("PackagedWorker", "SetupActions"):
                data = subprocess.run(["msiinfo", "extract", PACKAGES["current"],
                                       f"Binary.{stream}"], capture_output=True, check=True,
                                      timeout=60).stdout
                (Path(tmp) / f"{stream}.bin").write_bytes(data)
                programs.append(Path(tmp) / f"{stream}.bin")
            for program in programs:
                r = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in",
                                    str(program)], capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, (program.name, r))
            # A file changed after signing no longer verifies.
            tampered = Path(tmp) / "tampered.dll"
            data = bytearray(programs[0].read_bytes())
            data[len(data) // 2] ^= 1
            tampered.write_bytes(data)
            r = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", str(tampered)],
                               capture_output=True, timeout=60)
            self.assertNotEqual(r.returncode, 0)

    def test_silent_install_is_healthy_and_serves_firewall_requests(self):
        self.install()
        self.assert_installed(version=PACKAGES["versions"]["current"])
        self.assert_healthy()
        reply = self.firewall(*SHOW_POLICY)
        self.assertEqual(reply[:5], b"K\0\0\0\0", reply)
        self.assertIn(b"BlockInbound,AllowOutbound", reply)
        self.uninstall()
        self.assert_nothing_left()

    def test_upgrade_keeps_one_product_and_the_service_and_refuses_going_back(self):
        versions = PACKAGES["versions"]
        self.install()
        self.assertEqual(self.firewall(*SHOW_POLICY)[:1], b"K")  # the old service runs
        self.install("upgrade")
        self.assert_installed(version=versions["upgrade"])
        self.assertEqual(self.firewall(*SHOW_POLICY)[:1], b"K")
        for package in ("older", "current", "rebuild"):
            with self.subTest(package):
                self.install(package, expect=ERROR_INSTALL_FAILURE)
                self.assert_installed(version=versions["upgrade"])
        self.uninstall("upgrade")
        self.assert_nothing_left()

    def test_the_service_data_goes_at_uninstall_but_not_with_an_upgrades_removal(self):
        # Windows removes the old product of an upgrade with UPGRADINGPRODUCTCODE set; Wine's
        # msiexec leaves it out, so the removal is started here the way Windows starts it.
        data = self.prefix.unix(PRODUCT_WIN + "\\data")
        for upgrading in (True, False):
            with self.subTest(upgrading=upgrading):
                self.install()
                self.assertEqual(self.firewall(*SHOW_POLICY)[:1], b"K")
                data.mkdir(exist_ok=True)
                for name in ("events.log", "events.1.log"):
                    (data / name).write_text("what the service did\n")
                properties = ["UPGRADINGPRODUCTCODE={00000000-0000-0000-0000-000000000001}"]
                self.msiexec("/x", "C:\\current.msi", *(properties if upgrading else []))
                if upgrading:
                    self.assertEqual(sorted(p.name for p in data.iterdir()),
                                     ["events.1.log", "events.log"])
                    self.assertIsNone(self.service_image())
                    # What is left (the data and the folders holding it) is the upgrade's.
                    self.assertFalse(self.prefix.unix(BIN_WIN).exists())
                    shutil.rmtree(self.prefix.unix(PRODUCT_WIN))
                self.assert_nothing_left()

    def test_a_same_version_rebuild_is_refused(self):
        self.install()
        self.install("rebuild", expect=ERROR_INSTALL_FAILURE)
        self.assertEqual(self.products(), [PACKAGES["versions"]["current"]])
        self.uninstall()
        self.assert_nothing_left()

    def test_repair_restores_a_deleted_file_and_the_registration(self):
        self.install()
        (self.prefix.bin_dir / "quorcore.dll").unlink()
        r = self.prefix.run_worker("--remove-service", timeout=120)
        self.assertEqual(r.returncode, 0, r)
        self.assertIsNone(self.service_image())
        self.install("current", "REINSTALL=ALL", "REINSTALLMODE=vamus")
        self.assert_installed(version=PACKAGES["versions"]["current"])
        self.assert_healthy()
        self.uninstall()
        self.assert_nothing_left()

    def test_a_custom_folder_holds_only_the_client(self):
        folder = "C:\\Apps\\QUOR Client"
        self.prefix.unix("C:\\Apps").mkdir(exist_ok=True)
        self.install("current", f"INSTALLDIR={folder}")
        self.assert_installed(folder)
        self.assertFalse(self.prefix.unix(PRODUCT_WIN + "\\quor.exe").exists())
        self.assert_healthy()
        self.assertEqual(self.firewall(*SHOW_POLICY, client=folder + "\\quor.exe")[:1], b"K")
        self.uninstall()
        self.assert_nothing_left(folder)
        self.assertTrue(self.prefix.unix("C:\\Apps").is_dir(), "a folder above it is not ours")

    def test_a_dll_planted_beside_a_copied_worker_never_loads(self):
        # The folder check runs a copy of the worker from a temporary folder as the system; a
        # netapi32.dll beside it must not load. Wine's native-first override makes the planted
        # one win wherever the exe's folder is searched, as the folder is on Windows.
        folder = self.prefix.unix("C:\\Planted")
        folder.mkdir(exist_ok=True)
        (folder / "netapi32.dll").write_bytes(
            (harness.FIXTURE_DIR / "planted" / "netapi32.dll").read_bytes())
        loaded = folder / "planted-dll-loaded"
        native_first = {"WINEDLLOVERRIDES": "netapi32=n,b;mscoree,mshtml="}
        control = folder / "quorctl.exe"  # imports netapi32.dll as the worker did
        control.write_bytes((harness.FIXTURE_DIR / "quorctl.exe").read_bytes())
        self.prefix.run([WINE, str(control)], env=native_first)
        self.assertTrue(loaded.exists(), "the planted DLL did not load into the control program")
        loaded.unlink()
        worker = folder / "quor-worker.exe"
        worker.write_bytes(harness.WORKER_EXE.read_bytes())
        # The check judges the folder's ancestors by their owners' groups (netapi32.dll).
        r = self.prefix.run([WINE, str(worker), "--check-install-dir", "C:\\Apps\\QUOR"],
                            env=native_first, timeout=120)
        self.assertFalse(loaded.exists(), f"the worker loaded the planted DLL: {r}")
        self.assertEqual((r.returncode, r.stdout), (0, b""), r)
        shutil.rmtree(folder)

    def test_a_folder_under_one_that_everyone_may_change_is_refused(self):
        shared = self.prefix.unix("C:\\Shared")
        shared.mkdir(exist_ok=True)
        shared.chmod(0o777)
        self.install("current", "INSTALLDIR=C:\\Shared\\QUOR", expect=ERROR_INSTALL_FAILURE)
        # The worker's verdict, in the log.
        self.assertIn("QUOR: parent: a folder above it can be renamed or changed by "
                      "non-administrators", self.prefix.unix("C:\\msi.log").read_text())
        self.assertEqual(list(shared.iterdir()), [])
        self.assert_nothing_left()

    def test_uninstall_lifts_the_kill_switch_block_and_removes_its_rules(self):
        self.install()
        self.assertEqual(self.firewall(*add("QuorKillSwitch_Allow_App", "program="))[:5],
                         b"K\0\0\0\0")
        self.assertEqual(self.firewall(*BLOCK)[:5], b"K\0\0\0\0")
        self.assertEqual(self.reg_value(MARKER_KEY, "KillSwitchBlock"), "0x1")
        self.assertIn(f"policy\tdomain\t{BLOCKING}", self.prefix.netsh_state())
        self.uninstall()
        state = self.prefix.netsh_state()
        self.assertEqual(state, state_text(ALLOWING), "no block and no rule left")
        self.assertIsNone(self.reg_value(MARKER_KEY, "KillSwitchBlock"))
        self.assert_nothing_left()

    def test_someone_elses_block_stays_and_is_named(self):
        self.install()
        rule = ("QuorKillSwitch_Allow_App", "program=C:\\Program Files\\QUOR\\quor.exe")
        foreign = state_text(BLOCKING, rules=[rule])
        self.prefix.set_netsh_state(foreign)
        r = self.prefix.run_worker("--remove-service", timeout=120)
        self.assertEqual((r.returncode, r.stderr),
                         (0, b"QUOR worker: outbound traffic is blocked, but not by the tunnel "
                             b"service; the block stays\r\n"), r)
        self.assertEqual(self.prefix.netsh_state(), foreign, "the block and its rules stay")
        self.assertIsNone(self.service_image())
        self.uninstall()
        self.assertEqual(self.prefix.netsh_state(), foreign)
        self.assert_nothing_left()


class PackageRollbackTest(PackageSteps, WineTestCase):
    """Failures part-way (the failing package, told where to fail by QUORFAIL) and the kill
    switch across an uninstall whose firewall fails, an upgrade and a repair."""

    def test_a_failed_first_install_leaves_nothing(self):
        for point in ("after-create-dir", "after-files", "after-install-service", "after-start"):
            with self.subTest(point):
                self.install("failing", f"QUORFAIL={point}", expect=ERROR_FUNCTION_FAILED)
                self.assert_nothing_left()

    def test_a_failed_repair_leaves_the_product_as_it_was(self):
        self.install("failing")
        self.block_with_marker()
        for point in ("after-stop", "after-files", "after-install-service", "after-start"):
            with self.subTest(point):
                self.msiexec("/i", "C:\\failing.msi", "REINSTALL=ALL", "REINSTALLMODE=vamus",
                             f"QUORFAIL={point}", expect=ERROR_FUNCTION_FAILED)
                self.assert_installed(version=PACKAGES["versions"]["current"])
                self.assert_blocked_by_the_service()
                self.assertEqual(self.firewall(*SHOW_POLICY)[:1], b"K", "the service answers")
        self.uninstall("failing")
        self.assert_nothing_left()

    def test_a_failed_uninstall_leaves_the_product_as_it_was(self):
        # Wine drops the Apps entry of any removal that fails (Windows keeps it) and then treats
        # the next removal of that package as a new one: each failure starts from its own
        # install, and the product's own removal from its package cleans up.
        for point, block_stays in (("after-stop", True), ("after-remove-service", True),
                                   ("after-lift", False)):
            with self.subTest(point):
                self.install("failing")
                self.block_with_marker()
                self.msiexec("/x", "C:\\failing.msi", f"QUORFAIL={point}",
                             expect=ERROR_FUNCTION_FAILED)
                self.assert_installed()
                if block_stays:
                    self.assert_blocked_by_the_service()
                    self.assertEqual(self.firewall(*SHOW_POLICY)[:1], b"K", "the service answers")
                else:
                    # Once lifted, the block stays lifted: only the file removal follows, and
                    # the client, whose service is back, sets it again.
                    self.assertEqual(self.prefix.netsh_state(), state_text(ALLOWING))
                    self.assertIsNone(self.reg_value(MARKER_KEY, "KillSwitchBlock"))
                self.uninstall("failing")
                self.assertEqual(self.prefix.netsh_state(), state_text(ALLOWING))
                self.assert_nothing_left()

    def test_an_uninstall_that_cannot_lift_the_block_fails_and_a_later_one_lifts_it(self):
        self.install()
        self.block_with_marker()
        blocked = self.prefix.netsh_state()
        self.prefix.set_netsh_state(blocked + "behave\tblockinbound,allowoutbound\tfail\t1\n")
        self.msiexec("/x", "C:\\current.msi", log="C:\\uninstall.log",
                     expect=ERROR_INSTALL_FAILURE)
        log = self.log_text("C:\\uninstall.log")
        # The Error table's entry ("Error 25001. QUOR: ..." on Windows).
        self.assertIn("QUOR: could not lift the kill switch's outbound block", log)
        self.assert_installed()  # (Wine drops the Apps entry of a failed removal)
        self.assert_blocked_by_the_service()
        # netsh works again: the next uninstall lifts the block and removes everything.
        self.prefix.set_netsh_state(blocked)
        self.uninstall()
        self.assertEqual(self.prefix.netsh_state(), state_text(ALLOWING))
        self.assert_nothing_left()

    def test_the_kill_switch_stays_through_an_upgrade_and_a_repair(self):
        self.install()
        self.block_with_marker()
        self.install("current", "REINSTALL=ALL", "REINSTALLMODE=vamus")
        self.assert_blocked_by_the_service()
        # Windows removes an upgrade's old product with UPGRADINGPRODUCTCODE set, inside the
        # upgrade; Wine's msiexec runs that removal on its own without it, so the two steps are
        # run here the way Windows runs them.
        self.msiexec("/x", "C:\\current.msi",
                     "UPGRADINGPRODUCTCODE={00000000-0000-0000-0000-000000000001}")
        self.assertIn("QUOR: the kill switch's block stays in force", self.log_text())
        self.assertIn(f"policy\tdomain\t{BLOCKING}", self.prefix.netsh_state())
        # The data folder an upgrade's removal keeps would be refused by the folder check, which
        # on Windows runs before the old product is removed.
        shutil.rmtree(self.prefix.unix(PRODUCT_WIN))
        self.install("upgrade")
        self.assert_installed(version=PACKAGES["versions"]["upgrade"])
        self.assert_blocked_by_the_service()
        # The new registration's marker: the client's AllowOutbound lifts the block as before.
        self.assertEqual(self.firewall("advfirewall", "set", "allprofiles", "firewallpolicy",
                                       "blockinbound,allowoutbound")[:5], b"K\0\0\0\0")
        self.assertIsNone(self.reg_value(MARKER_KEY, "KillSwitchBlock"))
        self.uninstall("upgrade")
        self.assert_nothing_left()

    def test_each_action_says_what_it_did_in_the_log(self):
        self.install()
        self.assertEqual(self.firewall(*SHOW_POLICY)[:1], b"K")  # the service runs
        install_log = self.log_text()
        self.install("current", "REINSTALL=ALL", "REINSTALLMODE=vamus", log="C:\\repair.log")
        repair_log = self.log_text("C:\\repair.log")
        self.uninstall()
        uninstall_log = self.log_text("C:\\uninstall.log")
        for log, lines in (
                (install_log, ["QUOR: the installation folder C:\\Program Files\\QUOR\\ is "
                               "ready", "QUOR: running C:\\Program Files\\QUOR\\app\\"
                               "resources\\bin\\quor-worker.exe --install-service",
                               "QUOR: registering the tunnel service: done"]),
                (repair_log, ["QUOR: stopping the tunnel service",
                              "QUOR: registering the tunnel service: done",
                              "QUOR: the tunnel service is started again"]),
                (uninstall_log, ["QUOR: stopping the tunnel service",
                                 "QUOR: removing the tunnel service: done",
                                 "QUOR: no block of the tunnel service's is in force",
                                 "QUOR: removed the folder C:\\Program Files\\QUOR"])):
            for line in lines:
                self.assertIn(line, log)
        self.assert_nothing_left()


class PackageServiceTest(PackageSteps, WineTestCase):
    """A repair and an upgrade while a tunnel runs through the installed service (the packages
    with the worker build that runs tunnels under Wine)."""

    def running_tunnel(self):
        flow = ServiceSteps.__new__(ServiceSteps)
        flow.prefix, flow.driver = self.prefix, TunnelDriver(self.prefix)
        client, out, _ = flow.spawn_tunnel("--end-after-ms", "60000")
        self.assertTrue(harness.wait_for(lambda: b"status=R" in out.read_bytes(), 30),
                        out.read_bytes())
        self.assertEqual(len(worker_processes(self.prefix, "--worker-win-tun")), 1)
        return flow, client

    def assert_a_new_tunnel_runs(self, flow):
        outcome, _ = flow.tunnel("--end-after-ms", "200")
        self.assertEqual(outcome.status, "R", outcome)

    def test_a_repair_and_an_upgrade_end_the_tunnel_replace_the_files_and_serve_again(self):
        self.install("service-current")
        for step, package, properties, version in (
                ("repair", "service-current", ["REINSTALL=ALL", "REINSTALLMODE=vamus"], "current"),
                ("upgrade", "service-upgrade", [], "upgrade")):
            with self.subTest(step):
                flow, client = self.running_tunnel()
                try:
                    # The client (quor.exe, the user's program) is never ended: while it runs,
                    # its own file is replaced at the next restart (3010); the worker's files,
                    # whose processes were stopped first, never are.
                    r = self.prefix.run([WINE, "msiexec", "/i", f"C:\\{package}.msi",
                                         *properties, "/qn", "/l*v", MSI_LOG],
                                        timeout=180)
                    self.assertIn(r.returncode, (0, 3010 % 256),
                                  f"{r}\n{self.log_tail(MSI_LOG)}")
                    # (Wine's msiexec logs an upgrade's removal of the old product, which stops
                    # the service there, elsewhere.)
                    if step == "repair":
                        self.assertIn("QUOR: stopping the tunnel service", self.log_text())
                finally:
                    client.kill()
                    client.wait(timeout=30)
                self.assertEqual(worker_processes(self.prefix, "--worker-win-tun"), [])
                self.assert_installed(version=PACKAGES["versions"][version])
                shipped = extracted_worker(PACKAGES[package])
                self.assertEqual((self.prefix.bin_dir / "quor-worker.exe").read_bytes(), shipped)
                self.assertEqual(list(self.prefix.bin_dir.glob("msi*.tmp")), [],
                                 "a worker file waits for a restart")
                # What the restart would do for the client's file.
                for pending in self.prefix.unix(PRODUCT_WIN).glob("msi*.tmp"):
                    pending.unlink()
                self.assert_a_new_tunnel_runs(flow)
        self.uninstall("service-upgrade")
        product = self.prefix.unix(PRODUCT_WIN)
        if product.exists():  # the client's file left for the restart, as above
            leftovers = sorted(p.name for p in product.glob("*"))
            self.assertTrue(all(re.fullmatch(r"msi[0-9a-f]+\.tmp", n) for n in leftovers),
                            leftovers)
            shutil.rmtree(product)
        self.assert_nothing_left()

    def test_a_worker_the_client_started_itself_is_ended_by_a_repair(self):
        self.install("service-current")
        standalone = self.prefix.spawn(self.prefix.worker_command("--worker-v1"),
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(harness.wait_for(
                lambda: worker_processes(self.prefix, "--worker-v1") != [], 30))
            self.install("service-current", "REINSTALL=ALL", "REINSTALLMODE=vamus")
            self.assertIsNotNone(standalone.wait(timeout=30), "the standalone worker runs on")
            self.assertIn("QUOR: ending C:\\Program Files\\QUOR\\app\\resources\\bin\\"
                          "quor-worker.exe", self.log_text())
        finally:
            if standalone.poll() is None:
                standalone.kill()
        self.uninstall("service-current")
        self.assert_nothing_left()

MSI_LOG = "C:\\msi.log"


def extracted_worker(package):
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["msiextract", "-C", tmp, package], check=True, capture_output=True,
                       timeout=60)
        return next(Path(tmp).rglob("quor-worker.exe")).read_bytes()


if __name__ == "__main__":
    harness.main()

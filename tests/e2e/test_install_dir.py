"""--check-install-dir and --create-install-dir under Wine.

Wine synthesizes owners and DACLs from Unix mode bits: a world-writable folder grants Everyone
the Modify-like 0x1301ff and is untrusted, and `ln -s` to a folder makes a reparse point. Drive
types come from Wine's drive registry, read when the wineserver starts.
"""

import os
import shutil
import subprocess
import unittest

import harness
from harness import WineTestCase, crlf

PATH = "path: the folder path is missing or too long\n"
SYNTAX = "path: choose a folder on a local drive, not a drive root or network path\n"
DRIVE = "drive: the drive is removable, network or optical\n"
PROFILE = "profile: folders inside user profiles can be changed by that user\n"
SYSTEM = "system: the Windows folder is reserved for the system\n"
PARENT = "parent: a folder above it can be renamed or changed by non-administrators\n"
EXISTING = "existing: the folder already exists with other files or access rights\n"

# Extra drives, each a Unix folder of the prefix with a Wine drive type.
DRIVES = {"r:": "cdrom", "s:": "floppy", "t:": "network"}


def add_drives(prefix):
    """Maps R:, S: and T: as optical, removable and network drives, then restarts the server
    so that Wine's mount manager reads them."""
    for letter, kind in DRIVES.items():
        target = prefix.root / ("drive_" + letter[0])
        target.mkdir(exist_ok=True)
        link = prefix.root / "dosdevices" / letter
        if link.is_symlink():
            link.unlink()
        link.symlink_to(target)
        r = prefix.run([harness.WINE, "reg", "add", "HKLM\\Software\\Wine\\Drives", "/v", letter,
                        "/t", "REG_SZ", "/d", kind, "/f"])
        assert r.returncode == 0, r
    prefix.restart()


def fresh_apps(prefix):
    """C:\\Apps, empty and trusted: every test works below it."""
    apps = prefix.unix("C:\\Apps")
    if apps.exists() or apps.is_symlink():
        subprocess.run(["chmod", "-R", "u+rwx", str(apps)], check=False)
        shutil.rmtree(apps)
    apps.mkdir(mode=0o755)
    return apps


def make_folder(prefix, windows_path, mode=0o755):
    path = prefix.unix(windows_path)
    path.mkdir(parents=True, exist_ok=True)
    path.chmod(mode)
    return path


class InstallFolderSteps:
    """What both test classes do: a fresh C:\\Apps per test, folders, and the check mode."""

    def setUp(self):
        self.apps = fresh_apps(self.prefix)

    def mkdir(self, windows_path, mode=0o755):
        return make_folder(self.prefix, windows_path, mode)

    def check(self, folder):
        return self.prefix.run_worker("--check-install-dir", folder)


class CheckInstallDirTest(InstallFolderSteps, WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        add_drives(cls.prefix)

    def assertVerdict(self, folder, message):
        r = self.check(folder)
        self.assertEqual(r.returncode, 1, (folder, r))
        self.assertEqual(r.stdout, crlf(message), folder)
        self.assertEqual(r.stderr, b"", folder)

    def assertAccepted(self, folder):
        r = self.check(folder)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""), (folder, r))

    def test_acceptable_folders_print_nothing_and_change_nothing(self):
        self.mkdir("C:\\Apps\\Empty", 0o700)
        installed = self.mkdir("C:\\Apps\\Installed")
        shutil.copy2(harness.FIXTURE_DIR / "quorctl.exe", installed / "quor.exe")
        (installed / "quor.exe").chmod(0o755)
        for folder in ("C:\\Apps\\QUOR", "C:\\Apps\\QUOR\\\\", "C:\\Apps\\Missing\\Deeper\\QUOR",
                       "C:\\Apps\\Empty", "C:\\Apps\\Installed", "C:\\usersdata\\QUOR",
                       "C:\\windowsclient"):
            with self.subTest(folder=folder):
                self.assertAccepted(folder)
        self.assertEqual(sorted(p.name for p in self.apps.iterdir()), ["Empty", "Installed"])
        self.assertEqual(os.listdir(self.prefix.unix("C:\\Apps\\Empty")), [])

    def test_each_refusal_prints_its_one_line_in_order(self):
        self.mkdir("C:\\Apps\\Open", 0o777)
        self.mkdir("C:\\Apps\\Full")
        (self.prefix.unix("C:\\Apps\\Full") / "notes.txt").write_text("x")
        (self.apps / "File").write_text("x")
        self.mkdir("C:\\Apps\\Target")
        (self.apps / "Link").symlink_to(self.apps / "Target")
        installed = self.mkdir("C:\\Apps\\Unsafe")
        (installed / "quor.exe").write_bytes(b"MZ")
        (installed / "quor.exe").chmod(0o666)
        cases = [
            ("C:\\" + "a" * 257, PATH),
            ("C:\\", SYNTAX),
            ("C:\\\\\\", SYNTAX),
            ("\\\\server\\share\\QUOR", SYNTAX),
            ("C:\\Apps/QUOR", SYNTAX),
            ("C:\\Apps\\..\\QUOR", SYNTAX),
            ("QUOR", SYNTAX),
            ("R:\\QUOR", DRIVE),
            ("S:\\QUOR", DRIVE),
            ("T:\\QUOR", DRIVE),
            ("C:\\users", PROFILE),
            ("C:\\users\\someone\\QUOR", PROFILE),
            ("C:\\windows\\QUOR", SYSTEM),
            ("C:\\Apps\\Open\\QUOR", PARENT),
            ("C:\\Apps\\Open\\Missing\\QUOR", PARENT),
            ("C:\\Apps\\Full", EXISTING),
            ("C:\\Apps\\File", EXISTING),
            ("C:\\Apps\\Link", EXISTING),
            ("C:\\Apps\\Unsafe", EXISTING),
        ]
        for folder, message in cases:
            with self.subTest(folder=folder):
                self.assertVerdict(folder, message)
        self.assertFalse(self.prefix.unix("C:\\Apps\\Open\\QUOR").exists())

    def test_the_folder_argument_is_read_from_the_wide_command_line(self):
        # A non-ASCII name reaches the check intact: its world-writable folder is found.
        self.assertAccepted("C:\\Apps\\Ünïcødé\\Ordner")
        self.mkdir("C:\\Apps\\Ünïcødé", 0o777)
        self.assertVerdict("C:\\Apps\\Ünïcødé\\Ordner", PARENT)
        self.assertAccepted("C:\\Apps\\Unicode\\Ordner")
        r = self.prefix.run_worker("--check-install-dir", "C:\\Apps", "C:\\Other")
        self.assertEqual(r.returncode, 64, r)


class CreateInstallDirTest(InstallFolderSteps, WineTestCase):
    def create(self, folder):
        r = self.prefix.run_worker("--create-install-dir", folder)
        self.assertEqual((r.stdout, r.stderr), (b"", b""), r)
        return r.returncode

    def test_every_missing_level_is_created_and_then_accepted(self):
        self.assertEqual(self.create("C:\\Apps\\New\\A\\B\\"), 0)
        for level in ("C:\\Apps\\New", "C:\\Apps\\New\\A", "C:\\Apps\\New\\A\\B"):
            self.assertTrue(self.prefix.unix(level).is_dir(), level)
        r = self.check("C:\\Apps\\New\\A\\B")
        self.assertEqual((r.returncode, r.stdout), (0, b""), r)
        self.assertEqual(self.create("C:\\Apps\\New\\A\\C"), 0, "an existing level above is fine")

    def test_an_empty_folder_is_recreated_and_an_installation_left_alone(self):
        self.mkdir("C:\\Apps\\Empty", 0o777)
        self.assertEqual(self.create("C:\\Apps\\Empty"), 0)
        self.assertTrue(self.prefix.unix("C:\\Apps\\Empty").is_dir())
        self.assertEqual(self.prefix.unix("C:\\Apps\\Empty").stat().st_mode & 0o002, 0,
                         "re-created with the descriptor, no longer world-writable")
        installed = self.mkdir("C:\\Apps\\Installed")
        (installed / "quor.exe").write_bytes(b"MZ")
        (installed / "quor.exe").chmod(0o644)
        before = os.stat(installed).st_ino
        self.assertEqual(self.create("C:\\Apps\\Installed"), 0)
        self.assertEqual(os.stat(installed).st_ino, before)
        self.assertTrue((installed / "quor.exe").exists())

    def test_files_reparse_points_untrusted_ancestors_and_roots_are_refused(self):
        (self.apps / "File").write_text("kept")
        self.mkdir("C:\\Apps\\Target")
        (self.apps / "Link").symlink_to(self.apps / "Target")
        self.mkdir("C:\\Apps\\Open", 0o777)
        full = self.mkdir("C:\\Apps\\Full")
        (full / "notes.txt").write_text("kept")
        for folder in ("C:\\Apps\\File", "C:\\Apps\\File\\Below", "C:\\Apps\\Link",
                       "C:\\Apps\\Open\\QUOR\\Deeper", "C:\\Apps\\Full", "C:\\", "D:\\",
                       "\\\\server\\share\\QUOR"):
            with self.subTest(folder=folder):
                self.assertEqual(self.create(folder), 1)
        self.assertEqual((self.apps / "File").read_text(), "kept")
        self.assertTrue((self.apps / "Link").is_symlink())
        self.assertEqual(os.listdir(self.apps / "Target"), [])
        self.assertFalse((self.apps / "Open" / "QUOR").exists())
        self.assertEqual((full / "notes.txt").read_text(), "kept")


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""quorctl trust-report under Wine, where owners and DACLs come from Unix mode bits."""

import unittest

import harness
from harness import WineTestCase

PRODUCT = harness.PRODUCT_WIN
BIN = harness.BIN_WIN
OBJECTS = [
    ("product folder", PRODUCT),
    ("resources level", PRODUCT + "\\app"),
    ("resources level", PRODUCT + "\\app\\resources"),
    ("resources level", BIN),
    *[("resource file", BIN + "\\" + name) for name in harness.LAYOUT_FILES],
    ("installation folder", PRODUCT),
    ("client image", PRODUCT + "\\quor.exe"),
]


class TrustReportTest(WineTestCase):
    def report(self):
        r = self.prefix.run(self.prefix.client_command("trust-report"))
        self.assertEqual(r.stderr, b"", r)
        return r.returncode, r.stdout.decode("utf-8").split("\n")[:-1]

    def set_install_dir(self, value):
        r = self.prefix.run([harness.WINE, "reg", "add", "HKLM\\SOFTWARE\\QUOR", "/v",
                             "InstallDir", "/t", "REG_SZ", "/d", value, "/f"])
        self.assertEqual(r.returncode, 0, r)

    def tearDown(self):
        self.set_install_dir(PRODUCT)
        self.prefix.install_layout()

    def test_a_good_layout_is_trusted_object_by_object(self):
        code, lines = self.report()
        self.assertEqual(code, 0, lines)
        expected = [f"{role:<19} {path}: trusted" for role, path in OBJECTS]
        self.assertEqual(lines, expected)

    def test_a_world_writable_file_names_the_ace_and_its_dangerous_rights(self):
        (self.prefix.bin_dir / "geoip.dat").chmod(0o666)
        code, lines = self.report()
        self.assertEqual(code, 1, lines)
        for (role, path), line in zip(OBJECTS, lines):
            if path.endswith("geoip.dat"):
                self.assertRegex(line, r"^resource file       .*\\geoip\.dat: ACE \d+ grants "
                                       r"S-1-1-0 \(Everyone\) FILE_WRITE_DATA\|FILE_APPEND_DATA"
                                       r"\|\S*DELETE\S* \(0x[0-9a-f]{8}\)$")
            else:
                self.assertTrue(line.endswith(": trusted"), line)

    def test_links_and_refused_registry_values_are_explained(self):
        client = self.prefix.unix("C:\\Apps\\Real")
        client.mkdir(parents=True, exist_ok=True)
        link = self.prefix.unix("C:\\Apps\\Linked")
        if not link.is_symlink():
            link.symlink_to(client)
        self.set_install_dir("C:\\Apps\\Linked")
        code, lines = self.report()
        self.assertEqual(code, 1)
        self.assertEqual(lines[9], "installation folder C:\\Apps\\Linked: reparse point "
                                   "(tag 0x00000000)")
        self.assertEqual(lines[10], "client image        C:\\Apps\\Linked\\quor.exe: missing")

        self.set_install_dir("C:\\")
        code, lines = self.report()
        self.assertEqual(code, 1)
        self.assertEqual(lines[9:], [
            "installation folder HKLM\\SOFTWARE\\QUOR InstallDir refused (not an acceptable "
            "local folder path): not judged",
            "client image        not judged"])


if __name__ == "__main__":
    unittest.main(verbosity=2)

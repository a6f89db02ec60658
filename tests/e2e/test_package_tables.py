"""The package's tables and signatures (one package built here with scripts/package --no-build
--timestamp --help-url --sdk from this tree, stamped by a time-stamp authority on loopback): what
Apps shows after Wine's msiexec installed it (install location, icon, help link, no Change), the
client library beside quor.exe, the File table's versions against the images' version
resources, a stamp on every signature, the SDK zip, and what scripts/package refuses."""

import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

import harness
import package_fixture
from client_header import header_functions
from harness import PRODUCT_WIN, WINE, WineTestCase
from timestamp_authority import TimestampAuthority

sys.path.insert(0, str(package_fixture.SOURCE_DIR / "scripts"))
import pe_version  # noqa: E402

SCRIPT = package_fixture.SOURCE_DIR / "scripts" / "package"
OUT = harness.BUILD_DIR / "package-e2e" / "tables"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
PRODUCTS_KEY = "HKCR\\Installer\\Products"
HELP_URL = "https://support.example.com/quor/help?topic=install&lang=en"
INSTALL_DIR = "C:\\Apps\\QUOR Client"
OWN_IMAGES = ("quor-worker.exe", "quor-doctor.exe", "quorclient.dll", "quor-setup.dll")


def run(argv, timeout=120, **kwargs):
    return subprocess.run(argv, capture_output=True, timeout=timeout, **kwargs)


def verify(path, ca, tsa_ca):
    """osslsigncode's verdict on path's signature and its time stamp, and its report."""
    r = run(["osslsigncode", "verify", "-CAfile", str(ca), "-TSA-CAfile", str(tsa_ca), "-in",
             str(path)])
    return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


class EmptyPrefix(harness.Prefix):
    """A prefix with nothing of the product in it: the package lays it down."""

    def install_layout(self):
        r = self.run([WINE, "reg", "delete", "HKLM\\SOFTWARE\\QUOR", "/f"])
        assert r.returncode == 0, r


class PackageTablesTest(WineTestCase):
    @classmethod
    def setUpClass(cls):
        # What the last run left for inspection goes (the package is built again).
        for stale in [*OUT.glob("tables-*"), *OUT.glob("refused-*")]:
            shutil.rmtree(stale) if stale.is_dir() else stale.unlink()
        cls.tsa = TimestampAuthority()
        try:
            cls.version = package_fixture.versions()[0]
            r = run([sys.executable, str(SCRIPT), "--no-build", "--build-dir",
                     str(harness.BUILD_DIR), "--out", str(OUT), "--timestamp", cls.tsa.url,
                     "--help-url", HELP_URL, "--sdk"], timeout=300)
            assert r.returncode == 0, r
            cls.msi, cls.sdk = map(Path, r.stdout.decode().split())
            cls.certificate = OUT / "quor-test-signing.crt"
            cls.tsa_certificate = OUT / "tsa.crt"
            cls.tsa_certificate.write_bytes(cls.tsa.certificate.read_bytes())
            cls.extracted = Path(tempfile.mkdtemp(prefix="tables-", dir=OUT))
            run(["msiextract", "-C", str(cls.extracted), str(cls.msi)], check=True)
        finally:
            cls.tsa.close()
        os.umask(0o022)  # msiexec's files take their modes from it
        cls.prefix = EmptyPrefix(cls.__name__)

    def images(self):
        """The exe and DLL files the package installs, by name."""
        return {p.name: p for p in self.extracted.rglob("*") if p.suffix in (".exe", ".dll")}

    def binary(self, stream):
        """A file of the package's Binary table, extracted beside (not among) its files."""
        path = self.extracted.parent / f"{self.extracted.name}-{stream}.bin"
        path.write_bytes(run(["msiinfo", "extract", str(self.msi), f"Binary.{stream}"],
                             check=True).stdout)
        return path

    def table(self, name):
        """The rows of a table as dicts (msiinfo export: names, types, keys, then rows)."""
        lines = run(["msiinfo", "export", str(self.msi), name],
                    check=True).stdout.decode().splitlines()
        columns = lines[0].split("\t")
        return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]

    def keys_named_quor(self, key, name_value):
        """The values of every subkey of key whose name_value is "QUOR"."""
        r = self.prefix.run([WINE, "reg", "query", key, "/s"])
        keys = []
        for line in r.stdout.decode(errors="replace").splitlines():
            if line.startswith("HKEY_"):
                keys.append({})
            elif keys and len(parts := line.split(None, 2)) >= 2:
                keys[-1][parts[0]] = parts[2] if len(parts) == 3 else ""
        return [k for k in keys if k.get(name_value) == "QUOR"]

    def test_apps_shows_the_folder_icon_and_help_link_and_no_change(self):
        msi = "C:\\tables.msi"
        self.prefix.unix(msi).write_bytes(self.msi.read_bytes())
        self.prefix.unix("C:\\Apps").mkdir(exist_ok=True)
        r = self.prefix.run([WINE, "msiexec", "/i", msi, f"INSTALLDIR={INSTALL_DIR}", "/qn"],
                            timeout=180)
        self.assertEqual(r.returncode, 0, r)
        try:
            entries = self.keys_named_quor(UNINSTALL_KEY, "DisplayName")
            self.assertEqual(len(entries), 1, entries)
            entry = entries[0]
            self.assertEqual(entry.get("InstallLocation"), INSTALL_DIR + "\\", entry)
            self.assertEqual(entry.get("HelpLink"), HELP_URL, entry)
            self.assertEqual(entry.get("NoModify"), "0x1", entry)
            # The icon Windows Installer copied out of the Icon table for Apps (the product's
            # ProductIcon; Wine writes no DisplayIcon from it): the worker's.
            products = self.keys_named_quor(PRODUCTS_KEY, "ProductName")
            self.assertEqual(len(products), 1, products)
            icon = products[0].get("ProductIcon", "")
            self.assertRegex(icon, r"^C:\\windows\\Installer\\\{[0-9A-F-]{36}\}\\quor\.ico$")
            self.assertEqual(self.prefix.unix(icon).read_bytes(),
                             (harness.BUILD_DIR / "quor.ico").read_bytes())
            # The client library beside quor.exe, as signed for the package.
            library = self.prefix.unix(INSTALL_DIR + "\\quorclient.dll")
            self.assertEqual(library.read_bytes(), self.images()["quorclient.dll"].read_bytes())
            self.assertFalse(self.prefix.unix(PRODUCT_WIN + "\\quorclient.dll").exists())
            # It loads from there and resolves what the header declares.
            loader = "C:\\Loader\\dll_exports.exe"
            self.prefix.lay_down("C:\\Loader", [(harness.FIXTURE_DIR / "dll_exports.exe",
                                                  "dll_exports.exe")])
            declared = header_functions()
            r = self.prefix.run([WINE, loader, INSTALL_DIR + "\\quorclient.dll", *declared],
                                timeout=60)
            self.assertEqual(r.returncode, 0, r)
            self.assertEqual([line for line in r.stdout.decode().splitlines()
                              if line.startswith("resolved ")],
                             [f"resolved {name}" for name in declared], r)
        finally:
            r = self.prefix.run([WINE, "msiexec", "/x", msi, "/qn"], timeout=180)
        self.assertEqual(r.returncode, 0, r)
        self.assertFalse(self.prefix.unix(INSTALL_DIR).exists())
        self.assertEqual(self.keys_named_quor(UNINSTALL_KEY, "DisplayName"), [])
        self.assertFalse(self.prefix.unix(icon).exists())

    def test_file_versions_are_the_images_and_the_images_carry_the_package_version(self):
        images = self.images()
        self.assertEqual(set(OWN_IMAGES) - {"quor-setup.dll"} - set(images), set())
        product = {row["Property"]: row["Value"] for row in self.table("Property")}
        self.assertEqual(product["ProductVersion"], self.version)
        for row in self.table("File"):
            name = row["FileName"].split("|")[-1]
            path = images.get(name)
            try:
                stamped = pe_version.read(path) if path else None
            except pe_version.NotVersioned:
                stamped = None
            expected = (stamped["file"], str(stamped["language"])) if stamped else ("", "")
            self.assertEqual((row["Version"], row["Language"]), expected, row)
        images["quor-setup.dll"] = self.binary("SetupActions")
        for name in OWN_IMAGES:
            stamped = pe_version.read(images[name])
            self.assertEqual((stamped["file"], stamped["product"]),
                             (self.version + ".0", self.version + ".0"), name)
        # The worker carries the icon Apps shows: one icon group (RT_GROUP_ICON, 14) of the
        # .ico's images (RT_ICON, 3).
        icon = (harness.BUILD_DIR / "quor.ico").read_bytes()
        kinds = pe_version.resources(images["quor-worker.exe"])
        self.assertEqual((kinds.get(14), kinds.get(3)), (1, int.from_bytes(icon[4:6], "little")))

    def test_every_signature_carries_a_verified_time_stamp(self):
        signed = dict(self.images())
        for stream in ("PackagedWorker", "SetupActions"):
            signed[stream] = self.binary(stream)
        signed["package"] = self.msi
        self.assertEqual(len(signed), 9, sorted(signed))
        for name, path in signed.items():
            status, report = verify(path, self.certificate, self.tsa_certificate)
            self.assertEqual(status, 0, (name, report))
            self.assertIn("Timestamp Server Signature verification: ok", report, name)
            self.assertIn("Issuer: /CN=QUOR test time-stamp authority", report, name)

    def test_the_sdk_zip_holds_the_library_as_signed_and_its_files(self):
        top = f"quor-sdk-{self.version}/"
        source = package_fixture.SOURCE_DIR
        with zipfile.ZipFile(self.sdk) as z:
            names = sorted(z.namelist())
            examples = sorted(f"{top}examples/{p.relative_to(source / 'examples').as_posix()}"
                              for p in (source / "examples").rglob("*")
                              if p.is_file() and "node_modules" not in p.parts)
            self.assertEqual(names, sorted([
                top + "bin/quorclient.dll", top + "docs/client.md",
                top + "include/quorclient.h", top + "lib/libquorclient.a",
                top + "lib/libquorclient.dll.a", top + "lib/quorclient.lib", *examples]))
            self.assertTrue(examples)
            self.assertEqual(z.read(top + "include/quorclient.h"),
                             (source / "include" / "quorclient.h").read_bytes())
            self.assertEqual(z.read(top + "docs/client.md"),
                             (source / "docs" / "client.md").read_bytes())
            library = z.read(top + "bin/quorclient.dll")
            for name in ("libquorclient.a", "libquorclient.dll.a", "quorclient.lib"):
                self.assertEqual(z.read(top + "lib/" + name),
                                 (harness.BUILD_DIR / name).read_bytes(), name)
        self.assertEqual(library, self.images()["quorclient.dll"].read_bytes())
        dll = self.extracted / "sdk-quorclient.dll"
        dll.write_bytes(library)
        status, report = verify(dll, self.certificate, self.tsa_certificate)
        self.assertEqual(status, 0, report)
        self.assertEqual(pe_version.read(dll)["file"], self.version + ".0")

    def test_package_refuses_bad_urls_another_version_and_a_silent_authority(self):
        out = Path(tempfile.mkdtemp(prefix="refused-", dir=OUT))
        base = [sys.executable, str(SCRIPT), "--no-build", "--build-dir", str(harness.BUILD_DIR),
                "--out", str(out)]
        major, minor, build = self.version.split(".")
        # A tree whose doctor was built at the next version (package_fixture's build of it).
        mixed = Path(tempfile.mkdtemp(prefix="refused-mixed-", dir=OUT))
        upgrade = package_fixture.versions()[1]
        for name in (*OWN_IMAGES, "quor.ico", "fixtures"):
            (mixed / name).symlink_to(harness.BUILD_DIR / name)
        (mixed / "quor-doctor.exe").unlink()
        (mixed / "quor-doctor.exe").symlink_to(
            package_fixture.OUT / "versions" / upgrade / "build" / "quor-doctor.exe")
        cases = [
            (["--help-url", "ftp://example.com/help"], "not a plain http:// or https:// URL"),
            (["--help-url", "javascript:alert(1)"], "not a plain http:// or https:// URL"),
            (["--help-url", "https://example.com/a'b"], "not a plain URL"),
            (["--help-url", "https://example.com/[ProductCode]"], "not a plain URL"),
            (["--help-url", 'https://example.com/"&calc'], "not a plain URL"),
            (["--help-url", "https://user:secret@example.com/"], "and no login"),
            (["--help-url", "https:///help"], "with a host"),
            (["--timestamp", "file:///etc/passwd"], "not a plain http:// or https:// URL"),
            (["--version", f"{major}.{minor}.{int(build) + 1}"],
             f"differs from the version of the images in {harness.BUILD_DIR} ({self.version})"),
            (["--build-dir", str(mixed)], "the images carry different versions: "
             f"quor-worker.exe {self.version}.0, quor-doctor.exe {upgrade}.0"),
            # Nothing answers on port 9 of loopback: no package without its stamps.
            (["--timestamp", "http://127.0.0.1:9/tsa"], "osslsigncode failed"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                r = run(base + options)
                self.assertEqual(r.returncode, 1, r)
                self.assertIn(message, r.stderr.decode(), r)
                self.assertEqual(sorted(p.name for p in out.iterdir() if p.suffix in
                                        (".msi", ".zip")), [])


if __name__ == "__main__":
    harness.main()

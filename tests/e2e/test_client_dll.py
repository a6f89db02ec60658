"""quorclient.dll under Wine, as programs of other toolchains use it: a C program built as an
MSVC-ABI program (clang for the MSVC target, lld-link, no C runtime) linked against
quorclient.lib asks the installed service for a tunnel and the firewall policy; a loader
resolves every function the header declares by name and finds nothing else exported."""

import os
import re
from pathlib import Path

import harness
from client_header import HEADER, header_functions
from harness import BUILD_DIR, FIXTURE_DIR, WINE, WineTestCase
from service_flow import ServiceFlow
from tunnel_client import Record, TunnelDriver, config

CLIENT_DLL = Path(os.environ.get("QUOR_CLIENT_DLL", BUILD_DIR / "quorclient.dll"))
CLIENT_DIR = "C:\\MsvcClient"
# The header's version, which the library's build must report (api.cpp checks they agree).
VERSION = ".".join(re.search(rf"#define QUOR_VERSION_{part} (\d+)", HEADER.read_text()).group(1)
                   for part in ("MAJOR", "MINOR", "PATCH"))


class ClientDllExportsTest(WineTestCase):
    def test_every_declared_function_resolves_and_nothing_else_is_exported(self):
        self.prefix.lay_down("C:\\Loader", [(CLIENT_DLL, "quorclient.dll"),
                                            (FIXTURE_DIR / "dll_exports.exe", "dll_exports.exe")])
        declared = header_functions()
        # A C++ function of the library, which must not be reachable: the loader can say no.
        hidden = "UseUncheckedServicePipe"
        r = self.prefix.run([WINE, "C:\\Loader\\dll_exports.exe", "C:\\Loader\\quorclient.dll",
                             *declared, hidden], timeout=60)
        self.assertEqual(r.returncode, 0, r)
        lines = r.stdout.decode().splitlines()
        self.assertEqual([line for line in lines if not line.startswith("export ")],
                         [f"resolved {name}" for name in declared] + [f"missing {hidden}"], r)
        exported = sorted(line.split(" ", 1)[1] for line in lines if line.startswith("export "))
        self.assertEqual(exported, declared)


class MsvcClientTest(WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.flow = ServiceFlow(cls.prefix)
        cls.flow.install_and_start()
        # The program is the installed client: the service admits only <InstallDir>\quor.exe.
        cls.prefix.lay_down(CLIENT_DIR, [(FIXTURE_DIR / "msvc_client.exe", "quor.exe"),
                                         (CLIENT_DLL, "quorclient.dll")])
        r = cls.prefix.run([WINE, "reg", "add", "HKLM\\SOFTWARE\\QUOR", "/v", "InstallDir", "/t",
                            "REG_SZ", "/d", CLIENT_DIR, "/f"])
        assert r.returncode == 0, r

    def test_an_msvc_abi_program_runs_a_tunnel_and_a_firewall_request_through_the_dll(self):
        driver = TunnelDriver(self.prefix)
        win, unix = driver.new_record()
        cfg = driver.put("msvc-client.json", config(record=win, observe=True))
        r = self.prefix.run([WINE, CLIENT_DIR + "\\quor.exe", cfg], timeout=120)
        self.assertEqual(r.returncode, 0, r)
        # Written with WriteFile, no C runtime: line ends stay LF.
        head = (f"library {VERSION} ({VERSION})\ntunnel: the tunnel is running\ntunnel ended\n"
                "firewall: done\nreply K exit=0 length=").encode()
        self.assertTrue(r.stdout.startswith(head), r)
        self.assertIn(b"Firewall Policy", r.stdout, r)
        self.assertTrue(Record(unix).named("XrayStart"), Record(unix).lines)
        self.assertTrue(harness.wait_for(lambda: Record(unix).named("XrayStop"), 10),
                        Record(unix).lines)
        self.assertTrue(self.flow.settle(), "the worker ends with its tunnel")

    def test_dlls_planted_beside_the_host_never_load(self):
        # Wine's native-first override makes a planted DLL win wherever the host's folder is
        # searched, as the folder is on Windows.
        folder = self.prefix.unix(CLIENT_DIR)
        planted = [folder / "netapi32.dll", folder / "bcrypt.dll"]
        for dll in planted:
            dll.write_bytes((FIXTURE_DIR / "planted" / dll.name).read_bytes())
        loaded = folder / "planted-dll-loaded"
        native_first = {"WINEDLLOVERRIDES": "netapi32,bcrypt=n,b;mscoree,mshtml="}
        try:
            # The plant works: a program that imports netapi32.dll loads it from there.
            (folder / "quorctl.exe").write_bytes((FIXTURE_DIR / "quorctl.exe").read_bytes())
            self.prefix.run([WINE, CLIENT_DIR + "\\quorctl.exe"], env=native_first)
            self.assertTrue(loaded.exists(), "the planted DLL did not load into the control")
            loaded.unlink()

            driver = TunnelDriver(self.prefix)
            cfg = driver.put("planted.json", config())
            # Through the import library, a tunnel through the service and a version 1 launch
            # (whose pipe name takes random bytes from bcrypt.dll); and loaded by full path with
            # the flags docs/client.md gives.
            for mode in ([], ["elevated"]):
                r = self.prefix.run([WINE, CLIENT_DIR + "\\quor.exe", cfg, *mode],
                                    env=native_first, timeout=120)
                self.assertIn(b"tunnel: the tunnel is running\n", r.stdout, (mode, r))
                self.assertFalse(loaded.exists(), f"the host loaded a planted DLL: {r}")
            self.prefix.lay_down("C:\\Loader", [(FIXTURE_DIR / "dll_exports.exe",
                                                  "dll_exports.exe")])
            r = self.prefix.run([WINE, "C:\\Loader\\dll_exports.exe",
                                 CLIENT_DIR + "\\quorclient.dll", "QuorQueryKillSwitch"],
                                env=native_first, timeout=60)
            self.assertIn(b"resolved QuorQueryKillSwitch", r.stdout, r)
            self.assertFalse(loaded.exists(), f"LoadLibraryExW loaded a planted DLL: {r}")
        finally:
            for dll in planted + [folder / "quorctl.exe", loaded]:
                dll.unlink(missing_ok=True)
        self.assertTrue(self.flow.settle(), "every worker ended with its tunnel")


if __name__ == "__main__":
    harness.main()

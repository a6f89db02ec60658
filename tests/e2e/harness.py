"""Wine harness for the end-to-end tests.

A template prefix (Windows 10, registry for the installed product, the netsh override) is made
once per build tree by `harness.py template`; every test class works in its own copy of it with
its own persistent wineserver, so CTest can run test files in parallel. Each copy gets the
freshly built binaries in the installed layout:

    C:\\Program Files\\QUOR\\quor.exe                       the test client (quorctl)
    C:\\Program Files\\QUOR\\app\\resources\\bin\\          quor-worker.exe, quorcore.dll,
                                                          wintun.dll, geoip.dat, geosite.dat,
                                                          and the support tool quor-doctor.exe
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"

BUILD_DIR = Path(os.environ.get("QUOR_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "windows"))
# The product's version, as CMakeLists.txt's project() gives it to every image.
PROJECT_VERSION = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)",
                            (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
                            ).group(1)
WORKER_EXE = Path(os.environ.get("QUOR_WORKER_EXE", BUILD_DIR / "quor-worker.exe"))
DOCTOR_EXE = Path(os.environ.get("QUOR_DOCTOR_EXE", BUILD_DIR / "quor-doctor.exe"))
FIXTURE_DIR = Path(os.environ.get("QUOR_FIXTURE_DIR", BUILD_DIR / "fixtures"))
TEMPLATE = BUILD_DIR / "wine" / "template"

PRODUCT_WIN = "C:\\Program Files\\QUOR"
BIN_WIN = PRODUCT_WIN + "\\app\\resources\\bin"
SYSTEM32_WIN = "C:\\windows\\system32"
LAYOUT_FILES = ("quor-worker.exe", "quorcore.dll", "wintun.dll", "geoip.dat", "geosite.dat")


def _base_env(prefix):
    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": os.environ.get("HOME", "/root"),
        "WINEPREFIX": str(prefix),
        "WINEARCH": "win64",
        # QUOR_WINEDEBUG=fixme-all shows Wine's own errors on the processes' standard error,
        # for finding out why a Wine process ended without a word.
        "WINEDEBUG": os.environ.get("QUOR_WINEDEBUG", "-all"),
        "WINELOADER": WINE,
        "WINEDLLOVERRIDES": "mscoree,mshtml=",  # no Mono/Gecko install prompts
        "LANG": "C.UTF-8",
    }
    if "DISPLAY" in os.environ:
        env["DISPLAY"] = os.environ["DISPLAY"]
    return env


def _wine(prefix, *args, timeout=120):
    with tempfile.TemporaryFile() as out:
        return subprocess.run([WINE, *args], env=_base_env(prefix), stdin=subprocess.DEVNULL,
                              stdout=out, stderr=out, timeout=timeout)


def make_template():
    """Creates the template prefix once; a finished one is reused (marked by a stamp file)."""
    stamp = TEMPLATE / ".quor-template"
    if stamp.exists():
        return
    if TEMPLATE.exists():
        shutil.rmtree(TEMPLATE)
    TEMPLATE.parent.mkdir(parents=True, exist_ok=True)
    _wine(TEMPLATE, "wineboot", "-i", timeout=240)
    _wine(TEMPLATE, "winecfg", "-v", "win10")
    regs = [
        ["HKCU\\Software\\Wine\\DllOverrides", "netsh.exe", "REG_SZ", "native"],
        ["HKLM\\SOFTWARE\\QUOR", "InstallDir", "REG_SZ", PRODUCT_WIN],
    ]
    for key, name, kind, data in regs:
        result = _wine(TEMPLATE, "reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f")
        if result.returncode != 0:
            raise RuntimeError(f"reg add {key}\\{name} failed: {result.stderr!r}")
    subprocess.run([WINESERVER, "-w"], env=_base_env(TEMPLATE), timeout=120)
    stamp.write_text("ok\n")


class Result:
    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr

    def __repr__(self):
        return f"Result(exit={self.returncode}, stdout={self.stdout!r}, stderr={self.stderr!r})"


class Prefix:
    """One test's private copy of the template, with the installed layout."""

    def __init__(self, name, services_debug=None):
        """`services_debug`: a WINEDEBUG for Wine's service manager and every service it starts,
        whose standard error then goes to the file `services_log` (Wine's Event Log stub, say,
        prints each report there on its `eventlog` channel)."""
        make_template()
        self.root = Path(tempfile.mkdtemp(prefix=f"{name}-", dir=BUILD_DIR / "wine"))
        shutil.rmtree(self.root)
        subprocess.run(["cp", "-a", str(TEMPLATE), str(self.root)], check=True)
        self.env = _base_env(self.root)
        self.services_debug = services_debug
        self.services_log = self.root.parent / (self.root.name + ".services.log")
        self.start_server()
        self.install_layout()

    def start_server(self):
        self.server = subprocess.Popen([WINESERVER, "-p", "-f"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The first process in a prefix starts Wine's own background services, which inherit
        # its standard streams; start them here on /dev/null (or a file) so no test's pipes stay
        # open.
        if self.services_debug is None:
            _wine(self.root, "wineboot", "-u", timeout=240)
            return
        with open(self.services_log, "ab") as log:
            subprocess.run([WINE, "wineboot", "-u"], env=dict(self.env, WINEDEBUG=self.services_debug),
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=240)

    def restart(self):
        """Ends every process of the prefix and starts its server again, for settings (such
        as drives) that Wine reads only when it starts."""
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)
        self.server.wait(timeout=30)
        self.start_server()

    # Paths ---------------------------------------------------------------------------
    def unix(self, windows_path):
        """The Unix path of a C:\\ path inside this prefix."""
        assert windows_path[:3].upper() == "C:\\", windows_path
        return self.root / "drive_c" / windows_path[3:].replace("\\", "/")

    @property
    def bin_dir(self):
        return self.unix(BIN_WIN)

    def install_layout(self):
        bin_dir = self.bin_dir
        bin_dir.mkdir(parents=True, exist_ok=True)
        shutil.copy2(WORKER_EXE, bin_dir / "quor-worker.exe")
        # The support tool ships beside the worker; the layout checks judge only the five files.
        shutil.copy2(DOCTOR_EXE, bin_dir / "quor-doctor.exe")
        shutil.copy2(FIXTURE_DIR / "quorcore.dll", bin_dir / "quorcore.dll")
        shutil.copy2(FIXTURE_DIR / "wintun.dll", bin_dir / "wintun.dll")
        (bin_dir / "geoip.dat").write_bytes(b"GEOIP test data\n" * 64)
        (bin_dir / "geosite.dat").write_bytes(b"GEOSITE test data\n" * 64)
        shutil.copy2(FIXTURE_DIR / "quorctl.exe", self.unix(PRODUCT_WIN + "\\quor.exe"))
        for tree in (self.unix(PRODUCT_WIN), ):
            for path in [tree, *tree.rglob("*")]:
                path.chmod(0o755 if path.is_dir() else 0o644)

    # Firewall ------------------------------------------------------------------------
    # The fake netsh.exe replaces Wine's own in the system folder (the template's DLL override
    # makes Wine run it); its state and log live next to it.
    @property
    def system32(self):
        return self.unix(SYSTEM32_WIN)

    def install_fake_netsh(self, state=None):
        """Installs the fake netsh; `state` is its state file's text (None: all profiles
        blockinbound,allowoutbound, no rules). Clears its log."""
        shutil.copy2(FIXTURE_DIR / "netsh.exe", self.system32 / "netsh.exe")
        self.set_netsh_state(state)

    def set_netsh_state(self, state):
        path = self.system32 / "quor-fake-netsh.state"
        if state is None:
            path.unlink(missing_ok=True)
        else:
            path.write_text(state)
        (self.system32 / "quor-fake-netsh.log").unlink(missing_ok=True)

    def netsh_state(self):
        path = self.system32 / "quor-fake-netsh.state"
        return path.read_text() if path.exists() else None

    def netsh_log(self):
        """The fake netsh's log lines: "run\tARGS\tmarker=0|1" and "done\tARGS"."""
        path = self.system32 / "quor-fake-netsh.log"
        return path.read_text().splitlines() if path.exists() else []

    def use_core(self, variant):
        """Replaces quorcore.dll with a fixture variant ("quorcore_nomarker", ...) or removes it."""
        target = self.bin_dir / "quorcore.dll"
        if target.exists():
            target.unlink()
        if variant is not None:
            shutil.copy2(FIXTURE_DIR / f"{variant}.dll", target)

    def use_worker(self, variant):
        """Installs bin\\quor-worker.exe from "shipped" (the product exe), "wine-system" (the
        test build that takes Wine's own account for the system account) or
        "wine-system-notrail" (the same without the event trail, for the benchmark)."""
        source = {"shipped": WORKER_EXE,
                  "wine-system": FIXTURE_DIR / "quor-worker-wine-system.exe",
                  "wine-system-notrail": FIXTURE_DIR / "quor-worker-wine-system-notrail.exe",
                  }[variant]
        shutil.copy2(source, self.bin_dir / "quor-worker.exe")

    def lay_down(self, folder_win, files):
        """Copies (source, name) pairs into a folder of the prefix that the worker trusts (an
        extra client folder, say)."""
        folder = self.unix(folder_win)
        folder.mkdir(exist_ok=True)
        folder.chmod(0o755)
        for source, name in files:
            shutil.copy2(source, folder / name)
            (folder / name).chmod(0o644)

    # Running -------------------------------------------------------------------------
    def command(self, exe_windows_path, *args):
        return [WINE, str(self.unix(exe_windows_path)) if exe_windows_path.startswith("C:") else exe_windows_path, *args]

    def worker_command(self, *args):
        return [WINE, str(self.bin_dir / "quor-worker.exe"), *args]

    def client_command(self, *args):
        return [WINE, str(self.unix(PRODUCT_WIN + "\\quor.exe")), *args]

    def run(self, argv, stdin=b"", env=None, timeout=60):
        """Runs to the process's exit. Output goes through files, not pipes: a process may start
        one of Wine's services (services.exe, say), which inherits its streams and would hold a
        pipe open long after the process itself has ended."""
        full_env = dict(self.env, **(env or {}))
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.run(argv, input=stdin, env=full_env, stdout=out, stderr=err,
                               timeout=timeout)
            out.seek(0)
            err.seek(0)
            return Result(p.returncode, out.read(), err.read())

    def spawn(self, argv, env=None, **kwargs):
        full_env = dict(self.env, **(env or {}))
        return subprocess.Popen(argv, env=full_env, **kwargs)

    def run_worker(self, *args, stdin=b"", env=None, timeout=60):
        return self.run(self.worker_command(*args), stdin=stdin, env=env, timeout=timeout)

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)
        try:
            self.server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.server.kill()
        if os.environ.get("QUOR_KEEP_PREFIX") != "1":
            shutil.rmtree(self.root, ignore_errors=True)
            self.services_log.unlink(missing_ok=True)


class WineTestCase(unittest.TestCase):
    """Base class: one prefix per test class, shared by its tests."""

    prefix = None

    @classmethod
    def setUpClass(cls):
        cls.prefix = Prefix(cls.__name__)

    @classmethod
    def tearDownClass(cls):
        if cls.prefix is not None:
            cls.prefix.close()


def frame(config: bytes, length=None) -> bytes:
    """A worker frame for --worker-v1."""
    n = len(config) if length is None else length
    return b"QUOR-WORKER/1\n" + n.to_bytes(4, "big") + config


def crlf(text: str) -> bytes:
    """What a Windows text stream writes for `text`."""
    return text.replace("\n", "\r\n").encode()


def wait_for(predicate, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def main():
    unittest.main(verbosity=2)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "template":
        make_template()
        print(f"template prefix ready: {TEMPLATE}")
    else:
        print("usage: harness.py template", file=sys.stderr)
        sys.exit(2)

"""Benchmark: the package under Wine's msiexec, in one prefix: a silent install, a repair and a
major upgrade with the service running (each stops it, with its workers, before files are
replaced, and the repair starts it again), and an uninstall (with the service running and the
kill switch blocking, so the removal stops the service and lifts the block), each timed from
starting msiexec to its exit. Target: each at most 3 s. The
first msiexec in a prefix pays Wine's own start-up (about 2 s); a warm-up install and uninstall
go first, and each figure is the median of the rounds. A baseline in the same rounds, the
install and uninstall of an empty package of one small file, shows what the machine's load adds
to any msiexec run; the ratio to it is what the product's own actions cost.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402
import package_fixture  # noqa: E402

ROUNDS = 5
LIMIT_S = 3.0
BLOCK = ["advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,blockoutbound"]
ALLOW_APP = ["advfirewall", "firewall", "add", "rule", "name=QuorKillSwitch_Allow_App",
             "dir=out", "action=allow", "enable=yes", "program="]


BASELINE_WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="QUOR bench baseline" Language="1033" Version="1.0.0" Manufacturer="QUOR"
           UpgradeCode="1D978DA0-BFAE-4E52-8292-0460967513B5">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="b.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="BaselineFolder" Name="QUOR bench baseline">
          <Component Id="Note" Guid="0AE1686F-8DCE-439E-8555-14CE61EF9CAA" Win64="yes">
            <File Id="Note" Name="note.txt" Source="note.txt" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="All" Level="1"><ComponentRef Id="Note"/></Feature>
  </Product>
</Wix>
"""


def baseline_package(folder):
    (folder / "note.txt").write_text("baseline\n")
    (folder / "baseline.wxs").write_text(BASELINE_WXS)
    subprocess.run(["wixl", "-a", "x64", "-o", "baseline.msi", "baseline.wxs"], cwd=folder,
                   check=True, capture_output=True, timeout=120)
    return folder / "baseline.msi"


class BenchPrefix(harness.Prefix):
    def install_layout(self):
        self.run([harness.WINE, "reg", "delete", "HKLM\\SOFTWARE\\QUOR", "/f"])


def timed(prefix, *args):
    started = time.monotonic()
    r = prefix.run([harness.WINE, "msiexec", *args, "/qn"], timeout=180)
    elapsed = time.monotonic() - started
    if r.returncode != 0:
        raise RuntimeError(f"msiexec {' '.join(args)}: {r}")
    return elapsed


def firewall(prefix, *tokens):
    r = prefix.run(prefix.client_command("firewall", "--raw", "--", *tokens), timeout=90)
    if not r.stdout.startswith(b"K\0\0\0\0"):
        raise RuntimeError(f"firewall {' '.join(tokens)}: {r}")


def main():
    os.umask(0o022)
    built = package_fixture.build()
    prefix = BenchPrefix("bench-package")
    try:
        prefix.install_fake_netsh()
        for name in ("current", "upgrade"):
            subprocess.run(["cp", built[name], str(prefix.unix(f"C:\\{name}.msi"))], check=True)
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["cp", str(baseline_package(Path(tmp))),
                            str(prefix.unix("C:\\baseline.msi"))], check=True)
        timed(prefix, "/i", "C:\\current.msi")
        timed(prefix, "/x", "C:\\current.msi")
        figures = {"install": [], "repair": [], "upgrade": [], "uninstall": []}
        baseline = []
        for _ in range(ROUNDS):
            baseline.append(timed(prefix, "/i", "C:\\baseline.msi"))
            baseline.append(timed(prefix, "/x", "C:\\baseline.msi"))
            prefix.set_netsh_state(None)
            figures["install"].append(timed(prefix, "/i", "C:\\current.msi"))
            firewall(prefix, *ALLOW_APP)  # starts the service
            figures["repair"].append(timed(prefix, "/i", "C:\\current.msi", "REINSTALL=ALL",
                                           "REINSTALLMODE=vamus"))
            firewall(prefix, *ALLOW_APP)  # the old service, started again or on demand
            figures["upgrade"].append(timed(prefix, "/i", "C:\\upgrade.msi"))
            firewall(prefix, *ALLOW_APP)  # the old product's removal deleted the rules
            firewall(prefix, *BLOCK)
            figures["uninstall"].append(timed(prefix, "/x", "C:\\upgrade.msi"))
        worst = 0.0
        base = statistics.median(baseline)
        for what, times in figures.items():
            median = statistics.median(times)
            worst = max(worst, median)
            verdict = "ok" if median <= LIMIT_S else "OVER"
            print(f"{what:10} median {median:5.2f} s  (min {min(times):.2f}, max {max(times):.2f}, "
                  f"{len(times)} rounds; limit {LIMIT_S:.0f} s: {verdict}; "
                  f"{median / base:.1f}x the baseline)")
        print(f"baseline   median {base:5.2f} s  (an empty package's install or uninstall)")
        print(f"worst median / limit: {worst / LIMIT_S:.2f}")
    finally:
        prefix.close()


if __name__ == "__main__":
    main()

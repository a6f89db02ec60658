"""Builds the packages that tests/e2e/test_package.py installs, from this build tree's files
(scripts/package --no-build): the project's version, the next one (an upgrade), an older one (a
downgrade) and a second build of the project's version signed with the first one's test
certificate (a rebuild), a copy of the first that fails at a point given on the command line, and
the project's version and the next one with the test build of the worker that runs tunnels
under Wine.
Lists them in packages.json."""

import hashlib
import json
import re
import subprocess
import sys

import harness

OUT = harness.BUILD_DIR / "package-e2e"
SOURCE_DIR = harness.Path(__file__).resolve().parents[2]


# Where the failing package fails: right after each deferred step that changes the machine.
FAILURE_POINTS = {
    "after-stop": 1505,            # repair, uninstall: the service stopped, workers ended
    "after-create-dir": 1506,      # first install: the installation folder made
    "after-remove-service": 1952,  # uninstall: the service removed, its marker carried
    "after-lift": 1960,            # uninstall: the block lifted, its rules deleted
    "after-files": 4005,           # install, repair: the files laid down
    "after-install-service": 4030,  # install, repair: the service registered
    "after-start": 6595,           # install, repair: the service started again
    # (None after the files are removed: Wine's msiexec cannot put removed files back.)
}


def versions():
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    major, minor, build = map(int, re.search(r"VERSION\s+(\d+)\.(\d+)\.(\d+)", text).groups())
    older = f"{major}.{minor - 1}.{build}" if minor > 0 else f"{major - 1}.0.0"
    return f"{major}.{minor}.{build}", f"{major}.{minor}.{build + 1}", older


def package(out, version, *options):
    r = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "package"), "--no-build",
                        "--build-dir", str(harness.BUILD_DIR), "--out", str(out),
                        "--version", version, *options],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
    if r.returncode != 0:
        sys.exit(f"scripts/package failed:\n{r.stdout.decode(errors='replace')}")
    return r.stdout.decode().strip().splitlines()[-1]


def build():
    """Builds the packages and returns packages.json's content."""
    current, upgrade, older = versions()
    built = {
        "current": package(OUT / "current", current),
        "upgrade": package(OUT / "upgrade", upgrade),
        "older": package(OUT / "older", older),
    }
    cert = OUT / "current" / "quor-test-signing.crt"
    # The key scripts/package keeps for the folder of "current".
    key = (SOURCE_DIR / "build" / "signing" /
           hashlib.sha256(str((OUT / "current").resolve()).encode()).hexdigest()[:16] /
           "quor-test-signing.key")
    built["rebuild"] = package(OUT / "rebuild", current, "--sign-cert", str(cert),
                               "--sign-key", str(key))
    # A copy that fails at a chosen point (QUORFAIL=<point> on the command line; without it, it
    # is the current package): a deferred action that exits 1 right after the step it names.
    failing = OUT / "failing" / "quor-failing-x64.msi"
    failing.parent.mkdir(parents=True, exist_ok=True)
    failing.write_bytes((OUT / "current" / harness.Path(built["current"]).name).read_bytes())
    queries = ["UPDATE Property SET Value='INSTALLDIR;QUOR_SAME_VERSION_DETECTED;"
               "WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;QUORFAIL' WHERE Property="
               "'SecureCustomProperties'"]
    for point, sequence in FAILURE_POINTS.items():
        action = "Fail_" + point.replace("-", "_")
        queries += [
            "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES "
            f"('{action}', 3106, 'System64Folder', '\"[System64Folder]cmd.exe\" /c exit 1')",
            "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES "
            f"('{action}', 'QUORFAIL=\"{point}\"', {sequence})"]
    for query in queries:
        subprocess.run(["msibuild", str(failing), "-q", query], check=True, timeout=60)
    built["failing"] = str(failing)
    # The same two with the worker build that takes Wine's own account for the system account
    # and the test core, so that tunnels run through the installed service under Wine.
    service = ["--worker", str(harness.FIXTURE_DIR / "quor-worker-wine-system.exe"),
               "--core", str(harness.FIXTURE_DIR / "quorcore.dll")]
    built["service-current"] = package(OUT / "service-current", current, *service)
    built["service-upgrade"] = package(OUT / "service-upgrade", upgrade, *service)
    built["versions"] = {"current": current, "upgrade": upgrade, "older": older}
    built["certificate"] = str(cert)
    (OUT / "packages.json").write_text(json.dumps(built, indent=1) + "\n")
    return built


def main():
    print(json.dumps(build(), indent=1))


if __name__ == "__main__":
    main()

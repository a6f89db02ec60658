"""Builds the packages that tests/e2e/test_package.py installs, from this build tree's files
(scripts/package --no-build): the project's version, the next one (an upgrade), an older one (a
downgrade) and a second build of the project's version signed with the first one's test
certificate (a rebuild), a copy of the first that fails at a point given on the command line, and
the project's version and the next one with the test build of the worker that runs tunnels
under Wine. Lists them in packages.json. The package's version is its images' version, so the
next and the older one pack images built at that version (versioned_tree)."""

import hashlib
import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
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


# What a build of the images reads; copied for the trees of other versions.
SOURCE_PARTS = ("CMakeLists.txt", "cmake", "src", "include", "examples", "tests/fixtures",
                "tests/support", "bindings/node/package.json", "bindings/node/package-lock.json")
IMAGE_TARGETS = ("quor-worker", "quor-doctor", "quorclient_dll", "quor-setup")
WINE_SYSTEM_WORKER = "quor-worker-wine-system"


def _set_version_module():
    path = str(SOURCE_DIR / "scripts" / "set-version")
    loader = importlib.machinery.SourceFileLoader("set_version", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def _sync(source, target, transform):
    """Makes target's files those of source (through transform), writing only files whose
    content differs, so that the build tree rebuilds only what changed."""
    wanted = set()
    for part in SOURCE_PARTS:
        base = source / part
        for path in [base] if base.is_file() else sorted(base.rglob("*")):
            if not path.is_file() or "node_modules" in path.parts:
                continue
            rel = path.relative_to(source)
            wanted.add(rel)
            data = transform(rel.as_posix(), path.read_bytes())
            out = target / rel
            if not out.is_file() or out.read_bytes() != data:
                out.parent.mkdir(parents=True, exist_ok=True)
                out.write_bytes(data)
                shutil.copymode(path, out)
    for part in SOURCE_PARTS:
        base = target / part
        for path in [base] if base.is_file() else list(base.rglob("*")):
            if path.is_file() and path.relative_to(target) not in wanted:
                path.unlink()


def versioned_tree(version):
    """A build tree whose four images carry version: this source with its version set as a
    release sets it (scripts/set-version), the images alone built, and this tree's fixtures
    (the test client, core, wintun.dll) beside them. Kept between runs: later runs rebuild only
    what changed."""
    set_version = _set_version_module()

    def transform(name, data):
        if name in set_version.FILES:
            return set_version.versioned(name, data.decode(), version).encode()
        return data

    source, tree = OUT / "versions" / version / "source", OUT / "versions" / version / "build"
    _sync(SOURCE_DIR, source, transform)
    if (tree / "fixtures").is_symlink():
        # A tree from before it built a fixture of its own: never build through the link.
        (tree / "fixtures").unlink()
    env = dict(os.environ)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    # The windows preset's toolchain: the e2e tests run on its build.
    for argv in (["cmake", "-S", str(source), "-B", str(tree), "-G", "Ninja",
                  f"-DCMAKE_TOOLCHAIN_FILE={source / 'cmake' / 'mingw-w64.cmake'}",
                  "-DCMAKE_BUILD_TYPE=Release", "-DQUOR_E2E=OFF"],
                 ["cmake", "--build", str(tree), "--target", *IMAGE_TARGETS,
                  WINE_SYSTEM_WORKER]):
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                           timeout=600)
        if r.returncode != 0:
            sys.exit(f"{' '.join(argv)} failed:\n{r.stdout.decode(errors='replace')[-4000:]}")
    # This tree's own test build of the worker (at this version) beside links to the rest of
    # this build's fixtures (the test client, core, wintun.dll), which no version changes.
    fixtures = tree / "fixtures"
    for entry in sorted((harness.BUILD_DIR / "fixtures").iterdir()):
        link = fixtures / entry.name
        if not link.exists() and not link.is_symlink():
            link.symlink_to(entry, target_is_directory=entry.is_dir())
    return tree


def package(out, version, *options, build_dir=None):
    r = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "package"), "--no-build",
                        "--build-dir", str(build_dir or harness.BUILD_DIR), "--out", str(out),
                        "--version", version, *options],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
    if r.returncode != 0:
        sys.exit(f"scripts/package failed:\n{r.stdout.decode(errors='replace')}")
    return r.stdout.decode().strip().splitlines()[-1]


def build():
    """Builds the packages and returns packages.json's content."""
    current, upgrade, older = versions()
    upgrade_tree = versioned_tree(upgrade)
    built = {
        "current": package(OUT / "current", current),
        "upgrade": package(OUT / "upgrade", upgrade, build_dir=upgrade_tree),
        "older": package(OUT / "older", older, build_dir=versioned_tree(older)),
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
    # The upgrade's worker is built at the upgrade's version, so that its bytes differ.
    def service(tree):
        return ["--worker", str(tree / "fixtures" / (WINE_SYSTEM_WORKER + ".exe")),
                "--core", str(harness.FIXTURE_DIR / "quorcore.dll")]
    built["service-current"] = package(OUT / "service-current", current,
                                       *service(harness.BUILD_DIR))
    built["service-upgrade"] = package(OUT / "service-upgrade", upgrade, *service(upgrade_tree),
                                       build_dir=upgrade_tree)
    built["versions"] = {"current": current, "upgrade": upgrade, "older": older}
    built["certificate"] = str(cert)
    (OUT / "packages.json").write_text(json.dumps(built, indent=1) + "\n")
    return built


def main():
    print(json.dumps(build(), indent=1))


if __name__ == "__main__":
    main()

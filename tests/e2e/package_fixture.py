"""Builds the packages that tests/e2e/test_package.py installs, from this build tree's files
(scripts/package --no-build): the project's version, the next one (an upgrade), an older one (a
downgrade) and a second build of the project's version signed with the first one's test
certificate (a rebuild), and a copy of the first that fails after registering the service.
Lists them in packages.json. The package's version is its images' version, so the next and the
older one pack images built at that version (versioned_tree)."""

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


def versions():
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    major, minor, build = map(int, re.search(r"VERSION\s+(\d+)\.(\d+)\.(\d+)", text).groups())
    older = f"{major}.{minor - 1}.{build}" if minor > 0 else f"{major - 1}.0.0"
    return f"{major}.{minor}.{build}", f"{major}.{minor}.{build + 1}", older


# What a build of the images reads; copied for the trees of other versions.
SOURCE_PARTS = ("CMakeLists.txt", "cmake", "src", "include", "examples", "tests/fixtures",
                "tests/support")
IMAGE_TARGETS = ("quor-worker", "quor-doctor", "quorclient_dll", "quor-setup")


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
    env = dict(os.environ)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    # The windows preset's toolchain: the e2e tests run on its build.
    for argv in (["cmake", "-S", str(source), "-B", str(tree), "-G", "Ninja",
                  f"-DCMAKE_TOOLCHAIN_FILE={source / 'cmake' / 'mingw-w64.cmake'}",
                  "-DCMAKE_BUILD_TYPE=Release", "-DQUOR_E2E=OFF"],
                 ["cmake", "--build", str(tree), "--target", *IMAGE_TARGETS]):
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                           timeout=600)
        if r.returncode != 0:
            sys.exit(f"{' '.join(argv)} failed:\n{r.stdout.decode(errors='replace')[-4000:]}")
    fixtures = tree / "fixtures"
    if not fixtures.is_symlink():
        shutil.rmtree(fixtures, ignore_errors=True)
        fixtures.symlink_to(harness.BUILD_DIR / "fixtures", target_is_directory=True)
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
    built = {
        "current": package(OUT / "current", current),
        "upgrade": package(OUT / "upgrade", upgrade, build_dir=versioned_tree(upgrade)),
        "older": package(OUT / "older", older, build_dir=versioned_tree(older)),
    }
    cert = OUT / "current" / "quor-test-signing.crt"
    # The key scripts/package keeps for the folder of "current".
    key = (SOURCE_DIR / "build" / "signing" /
           hashlib.sha256(str((OUT / "current").resolve()).encode()).hexdigest()[:16] /
           "quor-test-signing.key")
    built["rebuild"] = package(OUT / "rebuild", current, "--sign-cert", str(cert),
                               "--sign-key", str(key))
    # A copy whose install fails right after the service was registered (a deferred action
    # that exits 1): what was done must be rolled back.
    failing = OUT / "failing" / "quor-failing-x64.msi"
    failing.parent.mkdir(parents=True, exist_ok=True)
    failing.write_bytes((OUT / "current" / harness.Path(built["current"]).name).read_bytes())
    for query in (
            "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('FailAfterService', "
            "3106, 'System64Folder', '\"[System64Folder]cmd.exe\" /c exit 1')",
            "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES "
            "('FailAfterService', 'NOT REMOVE', 4030)"):
        subprocess.run(["msibuild", str(failing), "-q", query], check=True, timeout=60)
    built["failing"] = str(failing)
    built["versions"] = {"current": current, "upgrade": upgrade, "older": older}
    built["certificate"] = str(cert)
    (OUT / "packages.json").write_text(json.dumps(built, indent=1) + "\n")
    return built


def main():
    print(json.dumps(build(), indent=1))


if __name__ == "__main__":
    main()

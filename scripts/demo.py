"""Narrated walk through the worker under Wine, using the end-to-end harness."""

import json
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402


def say(text):
    print(f"      {text}", flush=True)


def show(result):
    for name, data in (("stdout", result.stdout), ("stderr", result.stderr)):
        if data:
            say(f"  {name}: {data.decode(errors='replace').rstrip()}")
    say(f"  exit code: {result.returncode}")


def install_folder_steps(prefix):
    print("\n  - Installer check: an installation folder must be changeable by administrators only.")
    apps = prefix.unix("C:\\Apps")
    apps.mkdir(mode=0o755, exist_ok=True)
    apps.chmod(0o755)
    say("--check-install-dir C:\\Apps\\QUOR (C:\\Apps writable by administrators only):")
    show(prefix.run_worker("--check-install-dir", "C:\\Apps\\QUOR"))
    apps.chmod(0o777)
    say("the same after making C:\\Apps writable by everyone (chmod o+w):")
    show(prefix.run_worker("--check-install-dir", "C:\\Apps\\QUOR"))
    apps.chmod(0o755)
    say("--create-install-dir C:\\Apps\\QUOR creates it with administrator-only security:")
    show(prefix.run_worker("--create-install-dir", "C:\\Apps\\QUOR"))
    created = prefix.unix("C:\\Apps\\QUOR").is_dir()
    say(f"  exists now: {created}")

    print("\n  - Trust report: what the client checks judge, object by object (quor.exe trust-report).")
    r = prefix.run(prefix.client_command("trust-report"))
    for line in r.stdout.decode(errors="replace").splitlines():
        say("  " + line)
    say(f"  exit code: {r.returncode}")
    geoip = prefix.bin_dir / "geoip.dat"
    geoip.chmod(0o666)
    say("after making geoip.dat world-writable:")
    r = prefix.run(prefix.client_command("trust-report"))
    for line in r.stdout.decode(errors="replace").splitlines():
        if "trusted" not in line.split(":")[-1]:
            say("  " + line)
    say(f"  exit code: {r.returncode}")
    geoip.chmod(0o644)


def firewall_steps(prefix):
    print("\n  - Kill switch: firewall requests judged by the whitelist and the firewall state, "
          "run through netsh (a fake netsh.exe keeps the firewall state here).")
    prefix.install_fake_netsh()
    say("replies: K = netsh ran (its exit code and output follow), X = refused, E = failed")
    requests = [
        ("show the policy", ["advfirewall", "show", "allprofiles", "firewallpolicy"]),
        ("allow the TUN adapter", ["advfirewall", "firewall", "add", "rule",
                                   "name=QuorKillSwitch_Allow_TUN", "dir=out", "action=allow",
                                   "enable=yes", "remoteip=198.18.0.0/15"]),
        ("block all other outbound traffic", ["advfirewall", "set", "allprofiles",
                                              "firewallpolicy", "blockinbound,blockoutbound"]),
        ("a command off the whitelist", ["advfirewall", "reset"]),
        ("lift the block again", ["advfirewall", "set", "allprofiles", "firewallpolicy",
                                  "blockinbound,allowoutbound"]),
    ]
    for n, (what, tokens) in enumerate(requests):
        pipe = f"\\\\.\\pipe\\quor-demo-fw-{n}"
        host = prefix.spawn([harness.WINE, str(harness.FIXTURE_DIR / "firewall_host.exe"), pipe],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        host.stdout.readline()
        r = prefix.run(prefix.client_command("firewall", "--pipe", pipe, "--", *tokens),
                       timeout=90)
        host.wait(timeout=60)
        host.stdout.close()
        say(f"{what}: netsh " + " ".join(tokens))
        lines = r.stdout.decode(errors="replace").strip().splitlines()
        say("  reply: " + (lines[0] if lines else "(none)"))
    policies = sorted({line.split("\t")[2] for line in prefix.netsh_state().splitlines()
                       if line.startswith("policy\t")})
    say("firewall policy now: " + ", ".join(policies))


def main():
    say("Preparing a Wine prefix (Windows 10) with the installed layout:")
    prefix = harness.Prefix("demo")
    try:
        say(f"  {harness.BIN_WIN}: " + ", ".join(harness.LAYOUT_FILES))
        say(f"  {harness.PRODUCT_WIN}\\quor.exe (the test client)")

        print("\n  - Identify: the worker loads quorcore.dll from its own folder only and prints"
              " its version.")
        show(prefix.run_worker("--identify"))

        print("\n  - An unsupported command line is refused with exit code 64:")
        show(prefix.run_worker("--identify", "extra"))

        print("\n  - Standalone run: the client sends a worker frame on standard input; the core"
              " runs until Ctrl+C (SIGINT).")
        record = "C:\\demo-record.txt"
        config = json.dumps({"log": {"loglevel": "warning"},
                             "outbounds": [{"protocol": "freedom",
                                            "settings": {"quorTestCore": {"record": record}}}]})
        worker = prefix.spawn(prefix.worker_command("--worker-v1"), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        worker.stdin.write(harness.frame(config.encode()))
        worker.stdin.close()
        worker.stdin = None
        path = prefix.unix(record)
        if not harness.wait_for(lambda: path.exists() and "XrayIsRunning" in path.read_text(), 60):
            say("  the core did not start; giving up")
            worker.kill()
            return 1
        say(f"  the core is running (pid {worker.pid}); sending SIGINT after 1 s...")
        time.sleep(1)
        worker.send_signal(signal.SIGINT)
        out, err = worker.communicate(timeout=60)
        show(harness.Result(worker.returncode, out, err))
        say("  what the test core saw: " + ", ".join(path.read_text().split("\n")[:-1]))
        say("  exit code 0: the run was interrupted and the core stopped cleanly.")

        print("\n  - A malformed frame is rejected before the core is touched:")
        show(prefix.run_worker("--worker-v1", stdin=b"QUOR-WORKER/1\n\0\0\0\0"))
        install_folder_steps(prefix)
        firewall_steps(prefix)
        print("\nDone.")
        return 0
    finally:
        prefix.close()


if __name__ == "__main__":
    sys.exit(main())

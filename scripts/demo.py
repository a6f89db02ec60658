"""Narrated walk through the worker under Wine, using the end-to-end harness."""

import json
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402
import real_core  # noqa: E402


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


def client_lines(result_or_path):
    data = (result_or_path.read_bytes() if isinstance(result_or_path, Path)
            else result_or_path.stdout)
    return [line.split(" at-us=")[0] for line in data.decode(errors="replace").splitlines()
            if not line.startswith(("connected", "sent=", "request-at-us="))]


def staging_folders(prefix):
    return sorted(p.name for p in prefix.bin_dir.glob(".quor-geo-*"))


def firewall_steps(prefix):
    print("\n  - Kill switch through the service: firewall requests judged by the whitelist and the"
          " firewall state, run through netsh (a fake netsh.exe keeps the firewall state here).")
    prefix.install_fake_netsh()
    say("replies: K = netsh ran (its exit code and output follow), X = refused, E = failed")
    requests = [
        ("show the policy", ["advfirewall", "show", "allprofiles", "firewallpolicy"]),
        ("allow the TUN adapter", ["advfirewall", "firewall", "add", "rule",
                                   "name=QuorKillSwitch_Allow_TUN", "dir=out", "action=allow",
                                   "enable=yes", "remoteip=198.18.0.0/15"]),
        ("kill switch on: block all other outbound traffic",
         ["advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,blockoutbound"]),
        ("a command off the whitelist", ["advfirewall", "reset"]),
        ("kill switch off: lift the block again",
         ["advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,allowoutbound"]),
    ]
    for what, tokens in requests:
        r = prefix.run(prefix.client_command("firewall", "--", *tokens), timeout=90)
        say(f"{what}: netsh " + " ".join(tokens))
        lines = r.stdout.decode(errors="replace").strip().splitlines()
        say("  reply: " + (lines[0] if lines else "(none)"))
        policies = sorted({line.split("\t")[2] for line in prefix.netsh_state().splitlines()
                           if line.startswith("policy\t")})
        say("  firewall policy now: " + ", ".join(policies))


def service_steps(prefix):
    print("\n  - Install the QuorTunnel service (what the installer does, as administrator):")
    say("quor-worker.exe --install-service")
    show(prefix.run_worker("--install-service", timeout=120))
    r = prefix.run([harness.WINE, "reg", "query",
                    "HKLM\\System\\CurrentControlSet\\Services\\QuorTunnel"])
    say("its registration (demand start, LocalSystem, this exe with --service):")
    for line in r.stdout.decode(errors="replace").splitlines():
        if "REG_" in line and "Preshutdown" not in line:
            say("  " + " ".join(line.split()))

    print("\n  - A tunnel through the service: a signed-in user's quor.exe asks for a tunnel"
          " without an administrator prompt.")
    say("Wine gives no process a LocalSystem token, so the shipped worker refuses the hand-off;")
    say("from here on bin\\quor-worker.exe is the test build that differs only in that check.")
    prefix.use_worker("wine-system")
    reason = real_core.missing_reason()
    if reason is not None:
        say("cannot show a tunnel: " + reason)
        return 1
    say("the tunnel runs the real core: V2Ray 4.34 from Debian's source, built as quorcore.dll")
    real_core.install(prefix)
    r = prefix.run_worker("--identify")
    say("  quor-worker.exe --identify now prints: " + r.stdout.decode(errors="replace").strip())
    pages = real_core.PageServers()
    port = real_core.free_port()
    real_core.write_geo(prefix.unix("C:\\demo-geoip.dat"), "ip", real_core.SENT_GEOIP)
    real_core.write_geo(prefix.unix("C:\\demo-geosite.dat"), "site", real_core.SENT_GEOSITE)
    prefix.unix("C:\\demo-tunnel.json").write_bytes(real_core.config(
        port, block_ips=["geoip:sentonly"], block_domains=["geosite:sentsite"]))
    say(f"its configuration: a SOCKS inbound on 127.0.0.1:{port}; traffic to the addresses in the")
    say("geoip list \"sentonly\" and to the names in the geosite list \"sentsite\" goes to a")
    say("blackhole. Only the geo files this client sends hold those lists (127.0.0.2; localhost).")
    say("quor.exe tunnel C:\\demo-tunnel.json --geoip C:\\demo-geoip.dat "
        "--geosite C:\\demo-geosite.dat (holds the tunnel until told)")
    out = prefix.root / "demo-client.out"
    with open(out, "wb") as handle:
        client = prefix.spawn(prefix.client_command(
            "tunnel", "C:\\demo-tunnel.json", "--geoip", "C:\\demo-geoip.dat", "--geosite",
            "C:\\demo-geosite.dat", "--end-on-input"),
            stdout=handle, stderr=subprocess.STDOUT, stdin=subprocess.PIPE)
    harness.wait_for(lambda: b"status=" in out.read_bytes(), 60)
    say("  " + " ".join(client_lines(out)) + "   (R: the worker started the core)")
    say("  while it runs, the geo files are staged in a private folder: "
        + ", ".join(staging_folders(prefix)))
    for what, url in (("a page on 127.0.0.1", f"http://127.0.0.1:{pages.port('127.0.0.1')}/"),
                      ("a page on 127.0.0.2", f"http://127.0.0.2:{pages.port('127.0.0.2')}/"),
                      ("the same page by the name localhost",
                       f"http://localhost:{pages.port('127.0.0.1')}/")):
        r = subprocess.run(["curl", "-sS", "--max-time", "10", "--socks5-hostname",
                            f"127.0.0.1:{port}", url], capture_output=True, timeout=30)
        say(f"  curl {url} through the tunnel's SOCKS port ({what}):")
        if r.returncode == 0:
            say("    fetched: " + r.stdout.decode(errors="replace").strip())
        else:
            say(f"    blocked (curl exit {r.returncode}): the core read the staged geo list "
                "that names it and sent it to the blackhole")
    print("\n  - A second client while the first one holds the tunnel:")
    r = prefix.run(prefix.client_command("tunnel", "C:\\demo-tunnel.json"), timeout=90)
    say("  " + " ".join(client_lines(r)) + "   (B: busy, the running tunnel is left alone)")

    print("\n  - A client outside the installation (a copy of quor.exe in C:\\Elsewhere):")
    elsewhere = prefix.unix("C:\\Elsewhere\\quor.exe")
    elsewhere.parent.mkdir(exist_ok=True)
    elsewhere.write_bytes(prefix.unix(harness.PRODUCT_WIN + "\\quor.exe").read_bytes())
    r = prefix.run([harness.WINE, str(elsewhere), "tunnel", "C:\\demo-tunnel.json"], timeout=90)
    say("  " + " ".join(client_lines(r)) + "   (D: denied, not the installed client)")

    firewall_steps(prefix)

    print("\n  - The first client ends its tunnel, and the tunnel ends with it:")
    client.stdin.write(b"\n")
    client.stdin.close()
    client.wait(timeout=60)
    say("  " + " ".join(client_lines(out)))
    harness.wait_for(lambda: not staging_folders(prefix), 10)
    say("  staging folders left: " + (", ".join(staging_folders(prefix)) or "none"))
    say(f"  the SOCKS port {port} is " + ("still open" if real_core.port_listening(port)
                                          else "closed with it"))
    pages.close()
    prefix.unix("C:\\demo-plain.json").write_bytes(real_core.config(real_core.free_port()))
    r = prefix.run(prefix.client_command("tunnel", "C:\\demo-plain.json", "--end-after-ms",
                                         "300"), timeout=90)
    say("  the next client is served at once: " + " ".join(client_lines(r)))

    print("\n  - Remove the service (what the uninstaller does): it is stopped, then deleted.")
    say("quor-worker.exe --remove-service")
    show(prefix.run_worker("--remove-service", timeout=120))
    r = prefix.run([harness.WINE, "reg", "query",
                    "HKLM\\System\\CurrentControlSet\\Services\\QuorTunnel"])
    say("  registered now: " + ("yes" if r.returncode == 0 else "no"))
    prefix.use_worker("shipped")
    return 0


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
        if service_steps(prefix):
            return 1
        print("\nDone.")
        return 0
    finally:
        prefix.close()


if __name__ == "__main__":
    sys.exit(main())

"""Narrated walk through the product under Wine, using the end-to-end harness: installed from
its signed package, at work, and removed again."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import uuid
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
        ("kill switch on again (it stays on: the uninstall at the end must lift it)",
         ["advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,blockoutbound"]),
    ]
    for what, tokens in requests:
        r = prefix.run(prefix.client_command("firewall", "--", *tokens), timeout=90)
        say(f"{what}: netsh " + " ".join(tokens))
        lines = r.stdout.decode(errors="replace").strip().splitlines()
        say("  reply: " + (lines[0] if lines else "(none)"))
        policies = sorted({line.split("\t")[2] for line in prefix.netsh_state().splitlines()
                           if line.startswith("policy\t")})
        say("  firewall policy now: " + ", ".join(policies))


class VmessServer:
    """Debian's v2ray on loopback: a VMess inbound for one user id, and out to wherever the
    request goes (here, the demo's pages)."""

    def __init__(self, user_id):
        self.port = real_core.free_port()
        self.folder = Path(tempfile.mkdtemp(prefix="quor-demo-v2ray-"))
        config = {"log": {"loglevel": "warning"},
                  "inbounds": [{"listen": "127.0.0.1", "port": self.port, "protocol": "vmess",
                                "settings": {"clients": [{"id": user_id, "alterId": 0}]}}],
                  "outbounds": [{"protocol": "freedom"}]}
        (self.folder / "server.json").write_text(json.dumps(config))
        self.log = open(self.folder / "server.log", "wb")
        self.process = subprocess.Popen(["v2ray", "-config", str(self.folder / "server.json")],
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        if not harness.wait_for(lambda: real_core.port_listening(self.port), 20):
            self.close()
            raise RuntimeError("v2ray did not start: "
                               + (self.folder / "server.log").read_text(errors="replace"))

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def vmess_config(socks_port, server, user_id, block_ips=(), block_domains=()):
    """The tunnel's configuration: the SOCKS inbound, and the VMess server as the first (the
    default) outbound, with the configuration's own user id."""
    doc = json.loads(real_core.config(socks_port, block_ips=block_ips,
                                      block_domains=block_domains))
    doc["outbounds"].insert(0, {
        "protocol": "vmess", "tag": "proxy",
        "settings": {"vnext": [{"address": "127.0.0.1", "port": server.port,
                                "users": [{"id": user_id, "alterId": 0,
                                           "security": "aes-128-gcm"}]}]}})
    return json.dumps(doc).encode()


def service_steps(prefix):
    print("\n  - The QuorTunnel service, registered by the package through the worker's"
          " --install-service:")
    r = prefix.run([harness.WINE, "reg", "query",
                    "HKLM\\System\\CurrentControlSet\\Services\\QuorTunnel"])
    say("its registration (demand start, LocalSystem, the installed exe with --service):")
    for line in r.stdout.decode(errors="replace").splitlines():
        if "REG_" in line and "Preshutdown" not in line:
            say("  " + " ".join(line.split()))

    print("\n  - A tunnel through the service: a signed-in user's quor.exe asks for a tunnel"
          " without an administrator prompt.")
    say("Wine gives no process a LocalSystem token, so the shipped worker refuses the hand-off;")
    say("from here on bin\\quor-worker.exe is the test build that differs only in that check.")
    prefix.use_worker("wine-system")
    say("the tunnel runs the packaged real core: V2Ray 4.34 from Debian's source, as quorcore.dll")
    user_id = str(uuid.uuid4())
    server = VmessServer(user_id)
    say(f"a VPN server on loopback: Debian's v2ray, VMess on 127.0.0.1:{server.port}, for the")
    say(f"user id {user_id} only")
    pages = real_core.PageServers()
    port = real_core.free_port()
    real_core.write_geo(prefix.unix("C:\\demo-geoip.dat"), "ip", real_core.SENT_GEOIP)
    real_core.write_geo(prefix.unix("C:\\demo-geosite.dat"), "site", real_core.SENT_GEOSITE)
    prefix.unix("C:\\demo-tunnel.json").write_bytes(vmess_config(
        port, server, user_id, block_ips=["geoip:sentonly"], block_domains=["geosite:sentsite"]))
    say(f"its configuration: a SOCKS inbound on 127.0.0.1:{port}; everything goes over VMess, with")
    say("that user id, to the server and from there to the page; traffic to the addresses in the")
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
            say("    fetched: " + r.stdout.decode(errors="replace").strip()
                + " (over VMess: the server's log below)")
        else:
            say(f"    blocked (curl exit {r.returncode}): the core read the staged geo list "
                "that names it and sent it to the blackhole")
    accepted = [line for line in (server.folder / "server.log").read_text(errors="replace")
                .splitlines() if "accepted" in line]
    say(f"  the VMess server accepted {len(accepted)} connection(s) from the tunnel"
        + (": " + accepted[0].split(" ", 2)[-1] if accepted else ""))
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
    prefix.unix("C:\\demo-plain.json").write_bytes(
        vmess_config(real_core.free_port(), server, user_id))
    r = prefix.run(prefix.client_command("tunnel", "C:\\demo-plain.json", "--end-after-ms",
                                         "300"), timeout=90)
    say("  the next client is served at once: " + " ".join(client_lines(r)))
    server.close()
    say("  the VMess server is stopped")
    trail_steps(prefix)
    prefix.use_worker("shipped")
    return 0


TRAIL_WIN = harness.PRODUCT_WIN + "\\data\\events.log"


def trail_steps(prefix):
    print("\n  - The service's event trail (data\\events.log): what it did, for support.")
    path = prefix.unix(TRAIL_WIN)
    if not path.exists():
        say("  no trail: this build of the service writes none")
        return

    def settled():
        text = path.read_text(errors="replace")
        return text.count(" worker-start ") == text.count(" worker-end ")

    harness.wait_for(settled, 10)  # the last worker's end
    for line in path.read_text(errors="replace").splitlines():
        say("  " + line)


class EmptyPrefix(harness.Prefix):
    """A Wine prefix with nothing of the product in it: the package installs it."""

    def install_layout(self):
        self.run([harness.WINE, "reg", "delete", "HKLM\\SOFTWARE\\QUOR", "/f"])


def msiexec(prefix, *args, log):
    r = prefix.run([harness.WINE, "msiexec", *args, "/qn", "/l*v", log], timeout=180)
    say(f"msiexec {' '.join(args)} /qn /l*v {log}")
    say(f"  exit code: {r.returncode}")
    return r


def install_steps(prefix, package):
    print("\n  - Install the signed package, silently, as an administrator would:")
    shutil.copyfile(package, prefix.unix("C:\\quor.msi"))
    r = subprocess.run(["osslsigncode", "verify", "-CAfile",
                        str(Path(package).parent / "quor-test-signing.crt"), "-in", package],
                       capture_output=True, text=True, timeout=60)
    say(f"{Path(package).name}: signature "
        + ("verified against the test certificate" if r.returncode == 0 else "NOT verified"))
    if msiexec(prefix, "/i", "C:\\quor.msi", log="C:\\quor-install.log").returncode != 0:
        return 1
    say(f"  {harness.BIN_WIN}: " + ", ".join(sorted(p.name for p in prefix.bin_dir.iterdir())))
    say(f"  {harness.PRODUCT_WIN}\\quor.exe (the reference client, standing in for the product's)")
    r = prefix.run([harness.WINE, "reg", "query", "HKLM\\SOFTWARE\\QUOR", "/v", "InstallDir"])
    say("  " + " ".join(r.stdout.decode(errors="replace").split()[1:]))

    print("\n  - quor-doctor on the installed machine:")
    r = prefix.run([harness.WINE, str(prefix.bin_dir / "quor-doctor.exe")], timeout=120)
    for line in r.stdout.decode(errors="replace").splitlines():
        if not line.startswith("    "):
            say("  " + line)
    say("  (Wine makes its own user every file's owner and stores no service DACL: warnings a")
    say("  Windows machine would not show)")
    return 0


def uninstall_steps(prefix):
    print("\n  - Uninstall, silently, with the kill switch still on:")
    state = prefix.netsh_state()
    policies = sorted({line.split("\t")[2] for line in state.splitlines()
                       if line.startswith("policy\t")})
    rules = [line.split("\t")[1] for line in state.splitlines() if line.startswith("rule\t")]
    say("  before: firewall policy " + ", ".join(policies) + "; rules: " + ", ".join(rules))
    msiexec(prefix, "/x", "C:\\quor.msi", log="C:\\quor-uninstall.log")
    state = prefix.netsh_state()
    policies = sorted({line.split("\t")[2] for line in state.splitlines()
                       if line.startswith("policy\t")})
    rules = [line.split("\t")[1] for line in state.splitlines() if line.startswith("rule\t")]
    say("  after: firewall policy " + ", ".join(policies) + "; rules: " + (", ".join(rules) or "none"))
    say("  (--remove-service lifted the block the service had set, then deleted its rules)")
    left = prefix.unix(harness.PRODUCT_WIN).exists()
    say(f"  {harness.PRODUCT_WIN}: " + ("still there" if left else "gone, the data folder with it"))
    r = prefix.run([harness.WINE, "reg", "query", "HKLM\\SOFTWARE\\QUOR", "/v", "InstallDir"])
    say("  InstallDir value: " + ("still there" if r.returncode == 0 else "gone"))
    r = prefix.run([harness.WINE, "reg", "query",
                    "HKLM\\System\\CurrentControlSet\\Services\\QuorTunnel"])
    say("  QuorTunnel service: " + ("still registered" if r.returncode == 0 else "gone"))


def main():
    package = sys.argv[1]
    os.umask(0o022)
    say("Preparing an empty Wine prefix (Windows 10), with a fake netsh.exe for the firewall:")
    prefix = EmptyPrefix("demo")
    try:
        prefix.install_fake_netsh()
        if install_steps(prefix, package):
            return 1

        print("\n  - Identify: the worker loads quorcore.dll from its own folder only and prints"
              " its version.")
        show(prefix.run_worker("--identify"))

        print("\n  - An unsupported command line is refused with exit code 64:")
        show(prefix.run_worker("--identify", "extra"))

        reason = real_core.missing_reason()
        if reason is not None:
            say("cannot go on: " + reason)
            return 1
        print("\n  - Standalone run: the client sends a worker frame on standard input; the core"
              " runs until Ctrl+C (SIGINT).")
        socks = real_core.free_port()
        frame = prefix.root / "demo-frame.bin"
        frame.write_bytes(harness.frame(real_core.config(socks, tunnel=False)))
        with open(frame, "rb") as stdin, tempfile.TemporaryFile() as out, \
                tempfile.TemporaryFile() as err:
            worker = prefix.spawn(prefix.worker_command("--worker-v1"), stdin=stdin, stdout=out,
                                  stderr=err)
            if not harness.wait_for(lambda: real_core.port_listening(socks), 60):
                say("  the core did not start; giving up")
                worker.kill()
                return 1
            say(f"  the core is running (pid {worker.pid}) with a SOCKS port on 127.0.0.1:{socks};"
                " sending SIGINT...")
            worker.send_signal(signal.SIGINT)
            worker.wait(timeout=60)
            out.seek(0)
            err.seek(0)
            show(harness.Result(worker.returncode, out.read(), err.read()))
        say("  exit code 0: the run was interrupted and the core stopped cleanly; the port is "
            + ("still open" if real_core.port_listening(socks) else "closed"))

        print("\n  - A malformed frame is rejected before the core is touched:")
        show(prefix.run_worker("--worker-v1", stdin=b"QUOR-WORKER/1\n\0\0\0\0"))
        install_folder_steps(prefix)
        if service_steps(prefix):
            return 1
        uninstall_steps(prefix)
        print("\nDone.")
        return 0
    finally:
        prefix.close()


if __name__ == "__main__":
    sys.exit(main())

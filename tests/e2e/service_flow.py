"""The installed service under Wine, for tests that abuse it or run it for long: install and
start it with the wine-system worker, read its cost from outside, and find what it left behind.
Shared by the hostile-client and soak test files and `scripts/abuse`."""

import os
import struct
from pathlib import Path

from harness import WINE, wait_for
from tunnel_client import TunnelDriver, config

FIREWALL_MAGIC = b"QUOR-FIREWALL/1\n"
TUNNEL_MAGIC = b"QUOR-WORKER/1\n"
SHOW_POLICY = ["advfirewall", "show", "allprofiles", "firewallpolicy"]


def firewall_request(tokens, length=None):
    text = "\n".join(tokens).encode()
    return FIREWALL_MAGIC + struct.pack(">H", len(text) if length is None else length) + text


def tunnel_request(body, geoip=b"", geosite=b"", length=None, geoip_size=None, geosite_size=None):
    head = struct.pack(">III", len(body) if length is None else length,
                       len(geoip) if geoip_size is None else geoip_size,
                       len(geosite) if geosite_size is None else geosite_size)
    return TUNNEL_MAGIC + head + body + geoip + geosite


def worker_processes(prefix, mode=""):
    """Linux pids of `prefix`'s quor-worker.exe processes (Wine's tasklist lists none) whose
    command line holds `mode`: their Unix processes keep WINEPREFIX and the Windows command
    line, so their exit can be timed to the millisecond without asking Wine."""
    marker = b"WINEPREFIX=" + str(prefix.root).encode()
    pids = []
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            environ = (proc / "environ").read_bytes().split(b"\0")
            cmdline = (proc / "cmdline").read_bytes().replace(b"\0", b" ")
        except OSError:
            continue
        if marker in environ and b"quor-worker.exe" in cmdline and mode.encode() in cmdline:
            pids.append(int(proc.name))
    return pids


def scale(short, full):
    """The short count in scripts/test, the full one when QUOR_ABUSE_FULL is set."""
    return full if os.environ.get("QUOR_ABUSE_FULL") else short


class ServiceFlow:
    def __init__(self, prefix):
        self.prefix = prefix

    # Setting up --------------------------------------------------------------------------
    def install_and_start(self):
        self.prefix.install_fake_netsh()
        self.prefix.use_worker("wine-system")
        r = self.prefix.run_worker("--install-service", timeout=120)
        assert r.returncode == 0, r
        r = self.prefix.run([WINE, "sc", "start", "QuorTunnel"], timeout=120)
        assert wait_for(lambda: self.stats() is not None, 30), ("service not running", r)

    def remove(self):
        return self.prefix.run_worker("--remove-service", timeout=120)

    # Talking to it -----------------------------------------------------------------------
    def raw(self, *args, timeout=120):
        """quorctl raw: the reply lines, one per connection."""
        r = self.prefix.run(self.prefix.client_command("raw", *args), timeout=timeout)
        return [dict(kv.split("=", 1) for kv in line.split(" ") if "=" in kv)
                for line in r.stdout.decode(errors="replace").splitlines()]

    def raw_bytes(self, data, *args, timeout=120):
        return self.raw("--hex", data.hex(), *args, timeout=timeout)

    def spawn_raw(self, data, *args, **popen):
        return self.prefix.spawn(self.prefix.client_command("raw", "--hex", data.hex(), *args),
                                 **popen)

    def firewall(self, *tokens):
        r = self.prefix.run(self.prefix.client_command("firewall", "--", *tokens), timeout=60)
        return r.stdout.decode(errors="replace")

    def put_config(self, name, **behaviour):
        return TunnelDriver(self.prefix).put(name, config(**behaviour))

    def tunnel(self, *options, timeout=90, **behaviour):
        cfg = self.put_config("flow-config.json", **behaviour)
        r = self.prefix.run(self.prefix.client_command("tunnel", cfg, *options), timeout=timeout)
        return r

    # Reading its state from outside ------------------------------------------------------
    def stats(self):
        r = self.prefix.run(self.prefix.client_command("service-stats"), timeout=60)
        if r.returncode != 0:
            return None
        fields = dict(kv.split("=", 1) for kv in r.stdout.decode().split())
        return {k: int(v) for k, v in fields.items()}

    def workers(self):
        """Tunnel workers running in this prefix (every quor-worker.exe but the service)."""
        s = self.stats()
        return None if s is None else s["workers"]

    def staging_folders(self):
        return sorted(p.name for p in self.prefix.bin_dir.glob(".quor-geo-*"))

    def settle(self, timeout=20):
        """Waits until no worker runs; True if that happened."""
        return wait_for(lambda: self.workers() == 0, timeout)

    def wait_handles_at_most(self, limit, timeout=10):
        """The service's handle count drops to `limit` or below within `timeout` (closing a
        worker's handles trails its exit by a poll or two); returns the last count."""
        last = [None]

        def low():
            s = self.stats()
            last[0] = s and s["handles"]
            return s is not None and s["handles"] <= limit

        wait_for(low, timeout, step=0.2)
        return last[0]

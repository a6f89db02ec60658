"""Driving tunnel runs through quorctl (installed as quor.exe) and reading what the test core
recorded. Shared by the tunnel test files."""

import json
import re

GEOIP = b"GEOIP test data\n" * 64      # what the prefix installs
GEOSITE = b"GEOSITE test data\n" * 64


def config(**behaviour):
    """An accepted tunnel configuration carrying the test core's instructions."""
    doc = {
        "inbounds": [{"protocol": "tun", "settings": {"name": "tun_quor"}}],
        "outbounds": [{"protocol": "freedom", "tag": "direct",
                       "settings": {"quorTestCore": behaviour}}],
    }
    return json.dumps(doc).encode()


def digest(data):
    """The test core's "<size>:<FNV-1a 64>" of a file's bytes."""
    h = 1469598103934665603
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"{len(data)}:{h:016x}"


class Outcome:
    """What quorctl printed, by key: status, worker-exit, ending, ..."""

    def __init__(self, result):
        self.result = result
        self.lines = result.stdout.decode(errors="replace").splitlines()

    def value(self, key):
        for line in self.lines:
            if line.startswith(key + "="):
                return line[len(key) + 1:].split(" ")[0]
        return None

    def time_us(self, key):
        for line in self.lines:
            if line.startswith(key + "="):
                m = re.search(r"at-us=(\d+)", line)
                return int(m.group(1)) if m else None
        return None

    @property
    def status(self):
        return self.value("status")

    @property
    def worker_exit(self):
        v = self.value("worker-exit")
        return int(v) if v is not None and v.isdigit() else v

    def __repr__(self):
        return repr(self.result)


class Record:
    """The test core's record file: lines, each with its wall-clock time when observed."""

    def __init__(self, path):
        self.lines = path.read_text().splitlines() if path.exists() else []

    def named(self, word):
        return [l for l in self.lines if l.split(" ")[0] == word]

    def time_us(self, word):
        for line in self.named(word):
            m = re.search(r"at-us=(\d+)", line)
            if m:
                return int(m.group(1))
        return None

    def env(self):
        return [l[len("Env "):].rsplit(" at-us=", 1)[0] for l in self.named("Env")]

    def assets(self):
        line = self.named("Assets")[0].rsplit(" at-us=", 1)[0]
        m = re.match(r"Assets (.*) geoip=(\S+) geosite=(\S+)$", line)
        return m.group(1), m.group(2), m.group(3)


class TunnelDriver:
    """Writes a configuration into the prefix and runs one tunnel through the client."""

    counter = 0

    def __init__(self, prefix):
        self.prefix = prefix

    def new_record(self):
        TunnelDriver.counter += 1
        win = f"C:\\quor-record-{TunnelDriver.counter}.txt"
        return win, self.prefix.unix(win)

    def put(self, name, data):
        win = "C:\\" + name
        self.prefix.unix(win).write_bytes(data)
        return win

    def run(self, command, body, *options, timeout=90):
        """`command` is "tunnel-v1" or "tunnel-v2-host"; `body` the configuration bytes."""
        cfg = self.put(f"quor-config-{TunnelDriver.counter}.json", body)
        r = self.prefix.run(self.prefix.client_command(command, cfg, *options), timeout=timeout)
        return Outcome(r)

    def observed(self, command, *options, body=None, **behaviour):
        """A run whose test core records everything; returns (outcome, record)."""
        win, unix = self.new_record()
        behaviour = dict({"record": win, "observe": True}, **behaviour)
        outcome = self.run(command, body if body is not None else config(**behaviour), *options)
        return outcome, Record(unix)

"""The real core (V2Ray built as quorcore.dll, tests/fixtures/realcore) in a test prefix, and
loopback traffic through it: geo lists in V2Ray's format, configurations with a SOCKS inbound on
127.0.0.1, HTTP servers on 127.0.0.1 and 127.0.0.2 and a few lines of SOCKS5 client. Shared by
tests/e2e/test_real_core.py, scripts/demo and the benchmarks."""

import http.server
import json
import re
import shutil
import socket
import struct
import subprocess
import threading

import harness

REALCORE_DIR = harness.FIXTURE_DIR / "realcore"
DLL = REALCORE_DIR / "quorcore.dll"
GEODATA = REALCORE_DIR / "geodata"
STANDIN_LOG_WIN = "C:\\quor-wintun-standin.log"

# What the installed copies and the files a client sends hold. A list that only one of them
# holds shows which one the core read: V2Ray refuses a routing rule on a list it cannot find.
INSTALLED_GEOIP = {"installedonly": ["127.0.0.3/32"]}
INSTALLED_GEOSITE = {"installedonly": ["localhost"]}
SENT_GEOIP = {"sentonly": ["127.0.0.2/32"]}
SENT_GEOSITE = {"sentsite": ["localhost"]}


def missing_reason():
    """None when the real core was built, else why not (the tests then fail with it)."""
    if DLL.exists() and GEODATA.exists():
        return None
    return (f"the real core fixture was not built ({DLL} missing): it needs Go and Debian's "
            "golang-v2ray-core-dev at configure time (scripts/setup installs them)")


def write_geo(path, kind, lists):
    """Writes a geoip ("ip") or geosite ("site") file holding `lists` {name: [items]}."""
    args = [f"{name}={','.join(items)}" for name, items in lists.items()]
    subprocess.run([str(GEODATA), kind, str(path), *args], check=True, timeout=60)


def install(prefix):
    """Puts the real core and geo lists in its format into the prefix's installed layout."""
    shutil.copy2(DLL, prefix.bin_dir / "quorcore.dll")
    write_geo(prefix.bin_dir / "geoip.dat", "ip", INSTALLED_GEOIP)
    write_geo(prefix.bin_dir / "geosite.dat", "site", INSTALLED_GEOSITE)
    for name in ("quorcore.dll", "geoip.dat", "geosite.dat"):
        (prefix.bin_dir / name).chmod(0o644)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config(socks_port, block_ips=(), block_domains=(), tun=None, tunnel=True):
    """A configuration with a SOCKS inbound on 127.0.0.1:`socks_port`, a direct outbound and a
    blackhole for the routing rules' matches; with the tun inbound (settings beyond the name in
    `tun`) unless `tunnel` is false."""
    inbounds = [{"protocol": "socks", "listen": "127.0.0.1", "port": socks_port, "tag": "socks",
                 "settings": {"auth": "noauth", "udp": False}}]
    if tunnel:
        settings = dict({"name": "tun_quor"}, **(tun or {}))
        inbounds.insert(0, {"protocol": "tun", "settings": settings})
    rules = []
    if block_ips:
        rules.append({"type": "field", "ip": list(block_ips), "outboundTag": "block"})
    if block_domains:
        rules.append({"type": "field", "domain": list(block_domains), "outboundTag": "block"})
    doc = {"inbounds": inbounds,
           "outbounds": [{"protocol": "freedom", "tag": "direct"},
                         {"protocol": "blackhole", "tag": "block"}]}
    if rules:
        doc["routing"] = {"rules": rules}
    return json.dumps(doc).encode()


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"served by {self.server.server_address[0]}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class PageServers:
    """HTTP servers on 127.0.0.1 and 127.0.0.2, each on its own free port."""

    def __init__(self):
        self.servers = {}
        for host in ("127.0.0.1", "127.0.0.2"):
            server = http.server.ThreadingHTTPServer((host, 0), _Handler)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.servers[host] = server

    def port(self, host):
        return self.servers[host].server_address[1]

    def close(self):
        for server in self.servers.values():
            server.shutdown()
            server.server_close()


def fetch(socks_port, host, port, timeout=10):
    """GET / from host:port through the SOCKS5 proxy on 127.0.0.1:`socks_port`; `host` is an
    IPv4 address or a name the proxy resolves. Returns the body, or None when the proxy closed
    the connection without an HTTP answer (a blocked destination)."""
    with socket.create_connection(("127.0.0.1", socks_port), timeout=timeout) as s:
        s.sendall(b"\x05\x01\x00")
        if _read(s, 2) != b"\x05\x00":
            return None
        try:
            target = b"\x01" + socket.inet_aton(host)
        except OSError:
            target = b"\x03" + bytes([len(host)]) + host.encode()
        s.sendall(b"\x05\x01\x00" + target + struct.pack(">H", port))
        reply = _read(s, 4)
        if len(reply) < 4 or reply[1] != 0:
            return None
        atyp = reply[3]
        rest = {1: 4 + 2, 4: 16 + 2}.get(atyp)
        _read(s, rest if rest is not None else _read(s, 1)[0] + 2)
        s.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except (ConnectionResetError, socket.timeout):
            pass
    m = re.match(rb"HTTP/1\.[01] 200 .*?\r\n\r\n(.*)", data, re.S)
    return m.group(1) if m else None


def _read(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def port_listening(port):
    """True if something accepts connections on 127.0.0.1:`port`."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def standin_log(prefix):
    """The wintun stand-in's lines: (word, name, error or None, at-us)."""
    path = prefix.unix(STANDIN_LOG_WIN)
    lines = []
    for line in (path.read_text().splitlines() if path.exists() else []):
        m = re.match(r"(\w+) (\S+)(?: error=(\d+))? at-us=(\d+)$", line)
        if m:
            lines.append((m.group(1), m.group(2), m.group(3) and int(m.group(3)), int(m.group(4))))
    return lines


def clear_standin_log(prefix):
    prefix.unix(STANDIN_LOG_WIN).unlink(missing_ok=True)


class RealCoreWineTestCase(harness.WineTestCase):
    """A test class whose prefix runs the real core, with page servers on 127.0.0.1 and
    127.0.0.2. Fails at once, saying why, when the fixture was not built."""

    @classmethod
    def setUpClass(cls):
        reason = missing_reason()
        if reason is not None:
            raise RuntimeError(reason)
        super().setUpClass()
        install(cls.prefix)
        cls.pages = PageServers()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "pages", None) is not None:
            cls.pages.close()
        super().tearDownClass()

    def fetch(self, socks_port, host, server="127.0.0.1"):
        return fetch(socks_port, host, self.pages.port(server))

    def put(self, name, data):
        self.prefix.unix("C:\\" + name).write_bytes(data)
        return "C:\\" + name

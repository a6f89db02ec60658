#!/usr/bin/env python3
"""quorctl check-config: one line per file, the exit code, and agreement with the worker's call.

QUORCTL names the quorctl binary. "--quiet" makes quorctl call the scanner exactly as the worker
does (no explanation asked), so comparing the two modes compares the explanation with the
worker's verdict.
"""
import os
import re
import subprocess
import tempfile
import unittest

QUORCTL = os.environ.get("QUORCTL", "quorctl")
LINE = re.compile(r"^(?P<file>.+): (?:(?P<accepted>accepted)|rejected at (?P<line>\d+):(?P<column>\d+)"
                  r" \(byte (?P<byte>\d+)\): (?P<reason>.+))$")
TUN = '{"protocol":"tun","settings":{"name":"tun_quor"}}'
MIB = 1024 * 1024


def document(members=""):
    return '{"inbounds":[' + TUN + "]" + ("," + members if members else "") + "}"


def outbound(i):
    return ('    {\n      "tag": "proxy-%d",\n      "protocol": "vless",\n      "settings": {\n'
            '        "vnext": [{"address": "node%d.example.net", "port": 443, "users": '
            '[{"id": "00000000-0000-0000-0000-%012d", "flow": "xtls-rprx-vision"}]}]\n      },\n'
            '      "streamSettings": {"network": "ws", "security": "tls", "tlsSettings": '
            '{"serverName": "cdn.example.com", "alpn": ["h2", "http/1.1"]}}\n    }' % (i, i, i))


def big_document(size, last_outbound=None):
    """An accepted configuration of at least `size` bytes, many outbounds long."""
    parts = []
    total = 0
    i = 0
    while total < size:
        part = outbound(i)
        parts.append(part)
        total += len(part) + 2
        i += 1
    if last_outbound is not None:
        parts.append(last_outbound)
    return ('{\n  "inbounds": [' + TUN + '],\n  "outbounds": [\n' + ",\n".join(parts) +
            '\n  ],\n  "routing": {"rules": [{"domain": ["geosite:cn"], "outboundTag": "direct"}]}\n}\n')


def locate(data, offset):
    line = data.count(b"\n", 0, offset) + 1
    column = offset - (data.rfind(b"\n", 0, offset) + 1) + 1
    return line, column


class CheckConfigTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def write(self, name, content):
        path = os.path.join(self.folder.name, name)
        with open(path, "wb") as out:
            out.write(content.encode("latin-1") if isinstance(content, str) else content)
        return path

    def run_quorctl(self, *args):
        return subprocess.run([QUORCTL, "check-config", *args], capture_output=True, timeout=120)

    def verdict(self, path):
        """The one output line for `path`, parsed, after checking it against the quiet run."""
        explained = self.run_quorctl(path)
        lines = explained.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1, explained.stdout)
        match = LINE.match(lines[0])
        self.assertIsNotNone(match, lines[0])
        self.assertEqual(match.group("file"), path)
        accepted = match.group("accepted") is not None
        self.assertEqual(explained.returncode, 0 if accepted else 1)
        quiet = self.run_quorctl("--quiet", path)
        self.assertEqual(quiet.stdout, b"")
        self.assertEqual(quiet.returncode, explained.returncode, "explanation and worker disagree")
        if not accepted:
            with open(path, "rb") as f:
                data = f.read()
            offset = int(match.group("byte"))
            self.assertLessEqual(offset, len(data))
            self.assertEqual(locate(data, offset),
                             (int(match.group("line")), int(match.group("column"))))
        return match

    def assert_rejected(self, content, reason, at):
        path = self.write("config.json", content)
        match = self.verdict(path)
        self.assertIsNone(match.group("accepted"), content)
        self.assertEqual(match.group("reason"), reason)
        data = content.encode("latin-1") if isinstance(content, str) else content
        expected = at if isinstance(at, int) else data.index(at.encode("latin-1"))
        self.assertEqual(int(match.group("byte")), expected)

    def test_accepted_files(self):
        for content in [document(), "\n  " + document() + "\n\n",
                        document('"api":{"tag":"api","services":["statsservice"]}')]:
            match = self.verdict(self.write("ok.json", content))
            self.assertIsNotNone(match.group("accepted"), content)

    def test_rejections_name_the_rule_and_the_place(self):
        nested = ('{\n  "inbounds": [' + TUN + '],\n  "outbounds": [\n    {\n      "streamSettings":'
                  ' {\n        "tlsSettings": {"certificateFile": "c:/x.pem"}\n      }\n    }\n  ]\n}\n')
        self.assert_rejected(nested, "forbidden key", '"certificateFile"')
        self.assert_rejected(document('"log":{}'), "top-level key not allowed", '"log"')
        two_tun = '{"inbounds":[' + TUN + ",\n " + TUN + "]}"
        self.assert_rejected(two_tun, "second tun inbound", len('{"inbounds":[' + TUN + ",\n "))
        self.assert_rejected('{"inbounds":[{"protocol":"tun', "unterminated string", '"tun')
        self.assert_rejected(document('"outbounds":' + "[" * 64 + "1" + "]" * 64), "depth above 64",
                             "1]")
        trailing = document('"outbounds":[1,2,\n]')
        self.assert_rejected(trailing, "trailing comma", trailing.index(",\n]") + 2)
        self.assert_rejected(document('"outbounds":[{"\\u212AeyFile":"x"}]'), "forbidden key",
                             '"\\u212A')
        self.assert_rejected(document('"outbounds":[{"ma\xc5\xbfterKeyLog":"x"}]'), "forbidden key",
                             '"ma')
        self.assert_rejected(document('"routing":{"rules":[{"ip":["geoip:env:X"]}]}'),
                             "forbidden string", '"geoip:env')
        self.assert_rejected(document('"routing":{"rules":[{"ip":["' + "!" * 95 + 'ext:../x.dat:y"]}]}'),
                             "long string cut before it can be judged", '"!!')

    def test_what_the_worker_refuses_before_scanning(self):
        self.assert_rejected(b"", "empty configuration", 0)
        self.assert_rejected(document().encode()[:10] + b"\0" + document().encode()[10:], "NUL byte",
                             10)
        path = self.write("huge.json", b" " * (64 * MIB) + document().encode())
        match = self.verdict(path)
        self.assertEqual(match.group("reason"), "configuration longer than 64 MiB")
        self.assertEqual(int(match.group("byte")), 64 * MIB)

    def test_multi_mebibyte_files(self):
        accepted = big_document(12 * MIB)
        match = self.verdict(self.write("big.json", accepted))
        self.assertIsNotNone(match.group("accepted"))

        # The fault sits near the end: every byte before it was read.
        bad = big_document(12 * MIB, last_outbound='    {"settings": {"xdriveSettings": {}}}')
        path = self.write("big-bad.json", bad)
        match = self.verdict(path)
        self.assertEqual(match.group("reason"), "forbidden key")
        self.assertEqual(int(match.group("byte")), bad.index('"xdriveSettings"'))
        self.assertGreater(int(match.group("line")), 10000)

        # Exactly 64 MiB is still scanned.
        limit = big_document(0)
        limit = limit[:-2] + " " * (64 * MIB - len(limit)) + "}\n"
        self.assertEqual(len(limit), 64 * MIB)
        self.assertIsNotNone(self.verdict(self.write("limit.json", limit)).group("accepted"))

    def test_several_files_one_line_each_in_order(self):
        good = self.write("a.json", document())
        bad = self.write("b.json", "{}")
        result = self.run_quorctl(good, bad, good)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.decode().splitlines(),
                         [good + ": accepted", bad + ": rejected at 1:1 (byte 0): empty top-level object",
                          good + ": accepted"])
        self.assertEqual(self.run_quorctl(good, good).returncode, 0)

    def test_usage_and_unreadable_files(self):
        result = self.run_quorctl()
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"usage: quorctl check-config", result.stderr)
        self.assertEqual(self.run_quorctl("--bogus", "x").returncode, 2)
        missing = os.path.join(self.folder.name, "missing.json")
        good = self.write("a.json", document())
        result = self.run_quorctl(missing, good)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"cannot open", result.stderr)
        self.assertEqual(result.stdout.decode().splitlines(), [good + ": accepted"])


if __name__ == "__main__":
    unittest.main()

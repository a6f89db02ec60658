"""quorctl check-config in the Windows build: the same lines and exit codes as natively, with
the verdict of the scanner's plain call (--quiet, as the worker calls it) on every file."""

import harness
from harness import WineTestCase

TUN = b'{"protocol":"tun","settings":{"name":"tun_quor"}}'
MINIMAL = b'{"inbounds":[' + TUN + b"]}"


class CheckConfigTest(WineTestCase):
    def check(self, *paths):
        return self.prefix.run(self.prefix.client_command("check-config", *paths), timeout=120)

    def write(self, name, data):
        path = "C:\\" + name
        self.prefix.unix(path).write_bytes(data)
        return path

    def test_lines_exit_codes_and_the_plain_verdict(self):
        crlf = (b'{\r\n  "inbounds": [' + TUN + b'],\r\n  "outbounds": [{"tlsSettings": '
                b'{"\xe2\x84\xaaeyFile": "x"}}]\r\n}\r\n')
        files = {
            "ok.json": (MINIMAL, "accepted"),
            "crlf.json": (crlf, "rejected at 3:34 (byte %d): forbidden key" % crlf.index(b'"\xe2')),
            "empty-object.json": (b"{}", "rejected at 1:1 (byte 0): empty top-level object"),
            "nul-byte.json": (MINIMAL[:5] + b"\0" + MINIMAL[5:], "rejected at 1:6 (byte 5): NUL byte"),
        }
        paths = {name: self.write(name, data) for name, (data, _) in files.items()}
        r = self.check(*paths.values())
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stdout.decode().splitlines(),
                         ["%s: %s" % (paths[name], line) for name, (_, line) in files.items()])
        for name, (_, line) in files.items():
            with self.subTest(name):
                quiet = self.prefix.run(self.prefix.client_command("check-config", "--quiet",
                                                                   paths[name]))
                self.assertEqual(quiet.stdout, b"")
                self.assertEqual(quiet.returncode, 0 if line == "accepted" else 1, quiet)

    def test_multi_mebibyte_configuration(self):
        outbound = (b'{"tag":"p","protocol":"vless","settings":{"vnext":[{"address":"a.example",'
                    b'"port":443}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/r"}}}')
        body = b",\n".join([outbound] * 40000)
        text = b'{"inbounds":[' + TUN + b'],"outbounds":[' + body + b"]}"
        self.assertGreater(len(text), 4 * 1024 * 1024)
        path = self.write("big.json", text)
        r = self.check(path)
        self.assertEqual((r.returncode, r.stdout), (0, path.encode() + b": accepted\n"), r)
        bad = text[:-2] + b',{"file":"x"}]}'
        path = self.write("big-bad.json", bad)
        r = self.check(path)
        self.assertEqual(r.returncode, 1, r)
        self.assertTrue(r.stdout.decode().endswith("(byte %d): forbidden key\n" % bad.index(b'"file"')),
                        r)


if __name__ == "__main__":
    harness.main()

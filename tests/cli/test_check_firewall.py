"""quorctl check-firewall classifies command texts as the worker would."""

import os
import subprocess
import tempfile
import unittest

QUORCTL = os.environ.get("QUORCTL", "quorctl")

ADD = b"advfirewall\nfirewall\nadd\nrule\nname=%s\ndir=out\naction=allow\nenable=yes"


def lines(*tokens):
    return b"\n".join(tokens)


CASES = [
    ("show-policy", lines(b"advfirewall", b"show", b"allprofiles", b"firewallpolicy"), "Show"),
    ("show-rule", lines(b"advfirewall", b"firewall", b"show", b"rule",
                        b"name=QuorKillSwitch_Allow_LAN"), "Show"),
    ("delete", lines(b"advfirewall", b"firewall", b"delete", b"rule",
                     b"name=QuorKillSwitch_Block_All"), "DeleteRule"),
    ("add-app", ADD % b"QuorKillSwitch_Allow_App" + b"\nprogram=", "AddRule"),
    ("add-dns", ADD % b"QuorKillSwitch_Allow_DNS" + b"\nprotocol=UDP\nremoteport=53\nremoteip=1.1.1.1,8.8.8.8",
     "AddRule"),
    ("add-app-path", ADD % b"QuorKillSwitch_Allow_App" + b"\nprogram=C:\\x.exe", "NotAllowed"),
    ("add-block-all", ADD % b"QuorKillSwitch_Block_All" + b"\nremoteip=0.0.0.0/0", "NotAllowed"),
    ("block", lines(b"advfirewall", b"set", b"allprofiles", b"firewallpolicy",
                    b"blockinbound,blockoutbound"), "BlockOutbound"),
    ("allow", lines(b"advfirewall", b"set", b"allprofiles", b"firewallpolicy",
                    b"blockinbound,allowoutbound"), "AllowOutbound"),
    ("upper-case", lines(b"advfirewall", b"Show", b"allprofiles", b"firewallpolicy"), "NotAllowed"),
    # Wire rules: the text exactly as sent, so a trailing LF or CR LF breaks it.
    ("trailing-lf", lines(b"advfirewall", b"show", b"allprofiles", b"firewallpolicy") + b"\n",
     "NotAllowed"),
    ("crlf", b"advfirewall\r\nshow\r\nallprofiles\r\nfirewallpolicy", "NotAllowed"),
    ("spaces", b"advfirewall show allprofiles firewallpolicy", "NotAllowed"),
    ("empty", b"", "NotAllowed"),
    ("nul", lines(b"advfirewall", b"show", b"allprofiles", b"firewallpolicy\0"), "NotAllowed"),
    ("seventeen", lines(b"advfirewall", *([b"x"] * 16)), "NotAllowed"),
    ("list-512", ADD % b"QuorKillSwitch_Allow_DNS" + b"\nremoteport=53\nprotocol=UDP\nremoteip="
     + b",".join([b"1.1.1.1"] * 63) + b",1.1.1.11", "AddRule"),
    ("list-513", ADD % b"QuorKillSwitch_Allow_DNS" + b"\nremoteport=53\nprotocol=UDP\nremoteip="
     + b",".join([b"1.1.1.1"] * 63) + b",1.1.1.111", "NotAllowed"),
]


class CheckFirewallTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, content):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def run_quorctl(self, *args):
        return subprocess.run([QUORCTL, "check-firewall", *args], capture_output=True, timeout=30)

    def test_every_case_in_one_run(self):
        paths = [self.write(name, content) for name, content, _ in CASES]
        done = self.run_quorctl(*paths)
        self.assertEqual(done.returncode, 0, done.stderr)
        expected = "".join(f"{path}: {kind}\n" for path, (_, _, kind) in zip(paths, CASES))
        self.assertEqual(done.stdout.decode(), expected)
        self.assertEqual(done.stderr, b"")

    def test_unreadable_file_is_reported_and_the_rest_still_checked(self):
        good = self.write("good", lines(b"advfirewall", b"show", b"allprofiles", b"firewallpolicy"))
        missing = os.path.join(self.dir.name, "missing")
        done = self.run_quorctl(missing, good)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout.decode(), f"{good}: Show\n")
        self.assertIn(b"missing", done.stderr)

    def test_no_file_is_a_usage_error(self):
        done = self.run_quorctl()
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, b"")
        self.assertIn(b"check-firewall FILE", done.stderr)


if __name__ == "__main__":
    unittest.main()

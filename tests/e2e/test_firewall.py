"""Kill-switch firewall requests under Wine: sent by quorctl to the QuorTunnel service (the
shipped exe, installed and started through Wine's service manager), which admits the client,
routes the request by its magic and runs the fake netsh.exe in the system folder."""

import time

import harness
from harness import WINE, WineTestCase

MARKER_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\QuorTunnel\\Parameters"
CLIENT_IMAGE = "C:\\Program Files\\QUOR\\quor.exe"

SHOW_POLICY = ["advfirewall", "show", "allprofiles", "firewallpolicy"]
BLOCK = ["advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,blockoutbound"]
ALLOW = ["advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,allowoutbound"]
ALLOWING = "blockinbound,allowoutbound"
BLOCKING = "blockinbound,blockoutbound"
OK = b"Ok.\r\n\r\n"
RULER = b"-" * 70 + b"\r\n"


def add(rule, *parameters):
    return ["advfirewall", "firewall", "add", "rule", "name=" + rule, "dir=out", "action=allow",
            "enable=yes", *parameters]


def rule_command(verb, rule):
    return ["advfirewall", "firewall", verb, "rule", "name=" + rule]


def policy_output(policy):
    shown = ",".join(part.replace("block", "Block").replace("allow", "Allow")
                     .replace("inbound", "Inbound").replace("outbound", "Outbound")
                     for part in policy.split(","))
    out = b""
    for profile in ("Domain", "Private", "Public"):
        out += (b"\r\n" + profile.encode() + b" Profile Settings: \r\n" + RULER
                + b"Firewall Policy".ljust(38) + shown.encode() + b"\r\n")
    return out + OK


def ran(exit_code, output):
    return b"K" + exit_code.to_bytes(4, "big") + len(output).to_bytes(2, "big") + output


def state_text(policy=ALLOWING, rules=(), behaviours=()):
    lines = [f"policy\t{p}\t{policy}" for p in ("domain", "private", "public")]
    lines += ["\t".join(("rule", name, *params)) for name, *params in rules]
    lines += [f"behave\t{match}\t{kind}\t{value}" for match, kind, value in behaviours]
    return "\n".join(lines) + "\n"


class FirewallRequestTest(WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prefix.install_fake_netsh()
        r = cls.prefix.run_worker("--install-service", timeout=120)
        assert r.returncode == 0, r

    def setUp(self):
        self.set_firewall()
        self.delete_marker()

    # Helpers ---------------------------------------------------------------------------
    def set_firewall(self, policy=ALLOWING, rules=(), behaviours=()):
        self.prefix.set_netsh_state(state_text(policy, rules, behaviours))

    def request(self, *tokens, options=()):
        """One request through the service pipe (quorctl starts the service when it is not
        running); the raw reply."""
        r = self.prefix.run(self.prefix.client_command("firewall", "--raw", *options, "--",
                                                       *tokens), timeout=90)
        self.assertEqual(r.stderr, b"", r)
        return r.stdout

    def timed_request(self, *tokens, options=()):
        start = time.monotonic()
        reply = self.request(*tokens, options=options)
        return reply, time.monotonic() - start

    def reg(self, *args):
        return self.prefix.run([WINE, "reg", *args])

    def marker(self):
        r = self.reg("query", MARKER_KEY, "/v", "KillSwitchBlock")
        return r.returncode == 0 and b"0x1" in r.stdout

    def set_marker(self):
        r = self.reg("add", MARKER_KEY, "/v", "KillSwitchBlock", "/t", "REG_DWORD", "/d", "1", "/f")
        self.assertEqual(r.returncode, 0, r)

    def delete_marker(self):
        self.reg("delete", MARKER_KEY, "/v", "KillSwitchBlock", "/f")

    def netsh_runs(self):
        return [line for line in self.prefix.netsh_log() if line.startswith("run\t")]

    def policies(self):
        return [line.split("\t")[2] for line in self.prefix.netsh_state().splitlines()
                if line.startswith("policy\t")]

    def rules(self):
        return [line.split("\t")[1:] for line in self.prefix.netsh_state().splitlines()
                if line.startswith("rule\t")]

    # Tests -----------------------------------------------------------------------------
    def test_show_passes_netshs_output_on_byte_for_byte(self):
        self.assertEqual(self.request(*SHOW_POLICY), ran(0, policy_output(ALLOWING)))
        self.assertEqual(self.request(*rule_command("show", "QuorKillSwitch_Allow_LAN")),
                         ran(1, b"\r\nNo rules match the specified criteria.\r\n\r\n"))
        self.set_firewall(BLOCKING)
        self.assertEqual(self.request(*SHOW_POLICY), ran(0, policy_output(BLOCKING)))

    def test_every_rule_the_whitelist_admits_is_added(self):
        cases = [
            add("QuorKillSwitch_Allow_Loopback", "remoteip=127.0.0.0/8"),
            add("QuorKillSwitch_Allow_LAN",
                "remoteip=10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16"),
            add("QuorKillSwitch_Allow_TUN", "remoteip=198.18.0.0/15"),
            add("QuorKillSwitch_Allow_TunOut", "localip=198.18.0.1/32,fd00::1/128"),
            add("QuorKillSwitch_Allow_App", "program="),
            add("QuorKillSwitch_Allow_VPN_TCP", "remoteip=203.0.113.7/32", "remoteport=443",
                "protocol=TCP"),
            add("QuorKillSwitch_Allow_VPN_UDP", "protocol=UDP", "remoteport=51820",
                "remoteip=2001:db8::7/128"),
            add("QuorKillSwitch_Allow_DNS", "remoteip=1.1.1.1,8.8.8.8", "remoteport=53",
                "protocol=UDP"),
        ]
        for tokens in cases:
            with self.subTest(rule=tokens[4]):
                self.assertEqual(self.request(*tokens), ran(0, OK))
        rules = self.rules()
        self.assertEqual([r[0] for r in rules], [t[4][5:] for t in cases])
        # The bare program= became the client's own image, as one argument.
        self.assertEqual(rules[4][-1], "program=" + CLIENT_IMAGE)

    def test_block_writes_the_marker_first_and_allow_lifts_it(self):
        self.set_firewall(rules=[("QuorKillSwitch_Allow_TUN", "remoteip=198.18.0.0/15")])
        self.assertEqual(self.request(*BLOCK), ran(0, OK))
        self.assertEqual(self.netsh_runs(), [
            "run\tadvfirewall show allprofiles firewallpolicy\tmarker=0",
            "run\tadvfirewall firewall show rule name=QuorKillSwitch_Allow_TUN\tmarker=0",
            "run\t" + " ".join(BLOCK) + "\tmarker=1",
        ])
        self.assertEqual(self.policies(), [BLOCKING] * 3)
        self.assertTrue(self.marker())

        self.assertEqual(self.request(*ALLOW), ran(0, OK))
        self.assertEqual(self.policies(), [ALLOWING] * 3)
        self.assertFalse(self.marker())

    def test_state_gated_requests_are_refused_and_run_nothing(self):
        self.set_firewall(BLOCKING, rules=[("QuorKillSwitch_Allow_TUN",)])
        for tokens in (ALLOW, add("QuorKillSwitch_Allow_TUN", "remoteip=198.18.0.0/15"),
                       rule_command("delete", "QuorKillSwitch_Allow_TUN"), BLOCK):
            with self.subTest(tokens=tokens):
                self.prefix.set_netsh_state(self.prefix.netsh_state())  # clears the log
                self.assertEqual(self.request(*tokens), b"X")
                self.assertEqual(self.netsh_runs(),
                                 ["run\tadvfirewall show allprofiles firewallpolicy\tmarker=0"])
        self.assertEqual(self.policies(), [BLOCKING] * 3)
        self.assertEqual(len(self.rules()), 1)

        # Allowing, but no allow rule for the tunnel or the client: no block.
        self.set_firewall()
        self.assertEqual(self.request(*BLOCK), b"X")
        self.assertEqual(len(self.netsh_runs()), 3)
        self.assertFalse(self.marker())

    def test_allow_while_already_allowing_answers_without_running_netsh(self):
        self.set_marker()
        self.assertEqual(self.request(*ALLOW), b"K" + bytes(6))
        self.assertEqual(len(self.netsh_runs()), 1)
        self.assertFalse(self.marker())

    def test_stalled_block_is_an_error_after_the_time_limit_and_leaves_no_marker(self):
        self.set_firewall(rules=[("QuorKillSwitch_Allow_TUN",)],
                          behaviours=[("blockinbound,blockoutbound", "stall", 120000)])
        reply, seconds = self.timed_request(*BLOCK)
        self.assertEqual(reply, b"E")
        self.assertGreaterEqual(seconds, 10)
        self.assertLess(seconds, 60)  # ended by the limit, not by the 120 s stall
        self.assertEqual(self.policies(), [ALLOWING] * 3)
        self.assertFalse(self.marker())
        # Ended by force before it could change anything.
        self.assertNotIn("done\t" + " ".join(BLOCK), self.prefix.netsh_log())

    def test_block_that_netsh_refuses_passes_the_exit_code_and_leaves_no_marker(self):
        self.set_firewall(rules=[("QuorKillSwitch_Allow_App", "program=" + CLIENT_IMAGE)],
                          behaviours=[("blockinbound,blockoutbound", "fail", 1)])
        reply = self.request(*BLOCK)
        self.assertEqual(reply[:5], b"K\0\0\0\1", reply)
        self.assertIn(b"Windows Defender Firewall service", reply)
        self.assertEqual(self.policies(), [ALLOWING] * 3)
        self.assertFalse(self.marker())

    def test_tool_that_lingers_after_its_output_closes_is_an_error(self):
        self.set_firewall(behaviours=[("show allprofiles", "linger", 8000)])
        reply, seconds = self.timed_request(*SHOW_POLICY)
        self.assertEqual(reply, b"E")
        self.assertGreaterEqual(seconds, 5)

    def test_long_output_is_cut_at_4096_bytes(self):
        self.set_firewall(behaviours=[("show allprofiles", "flood", 20000)])
        reply = self.request(*SHOW_POLICY)
        self.assertEqual(reply[:7], b"K\0\0\0\0\x10\x00")
        self.assertEqual(len(reply), 7 + 4096)

    def test_malformed_requests_are_refused(self):
        cases = [
            ("length 0", SHOW_POLICY, ["--length", "0"]),
            ("length 1025", SHOW_POLICY, ["--length", "1025"]),
            ("not whitelisted", ["advfirewall", "reset"], []),
            ("upper case", ["advfirewall", "Show", "allprofiles", "firewallpolicy"], []),
            ("empty token", ["advfirewall", "", "show"], []),
            ("space in a token", ["advfirewall", "show allprofiles", "firewallpolicy"], []),
        ]
        for name, tokens, options in cases:
            with self.subTest(name):
                self.prefix.set_netsh_state(state_text())
                self.assertEqual(self.request(*tokens, options=options), b"X")
                self.assertEqual(self.netsh_runs(), [])

    def test_request_that_does_not_arrive_in_two_seconds_is_refused(self):
        reply, seconds = self.timed_request(*SHOW_POLICY, options=["--send-bytes", "25"])
        self.assertEqual(reply, b"X")
        self.assertGreaterEqual(seconds, 2)
        self.assertEqual(self.netsh_runs(), [])

    def test_check_firewall_agrees_with_the_worker(self):
        texts = {
            "show": b"advfirewall\nshow\nallprofiles\nfirewallpolicy",
            "show-rule": b"advfirewall\nfirewall\nshow\nrule\nname=QuorKillSwitch_Allow_DNS",
            "crlf": b"advfirewall\r\nshow\r\nallprofiles\r\nfirewallpolicy",
            "trailing-lf": b"advfirewall\nshow\nallprofiles\nfirewallpolicy\n",
            "quoted": b"advfirewall\nshow\nallprofiles\n\"firewallpolicy\"",
        }
        paths = {}
        for name, text in texts.items():
            paths[name] = f"C:\\fw-{name}.txt"
            self.prefix.unix(paths[name]).write_bytes(text)
        r = self.prefix.run(self.prefix.client_command("check-firewall", *paths.values()))
        self.assertEqual(r.returncode, 0, r)
        verdicts = dict(line.rsplit(": ", 1) for line in r.stdout.decode().splitlines())
        for name, path in paths.items():
            with self.subTest(name):
                reply = self.request(options=["--text-file", path])
                self.assertEqual(verdicts[path] == "Show", reply[:1] == b"K", (verdicts[path], reply))
                self.assertEqual(verdicts[path] == "NotAllowed", reply == b"X")
        self.assertEqual(verdicts[paths["show"]], "Show")
        self.assertEqual(verdicts[paths["crlf"]], "NotAllowed")


if __name__ == "__main__":
    harness.main()

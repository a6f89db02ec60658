"""The Node package under Wine: each class runs one node:test file of bindings/node/test in its
own prefix, by Windows Node as the installed client's quor.exe (node_package.py lays it out)."""

import harness
from harness import WINE
from node_package import APP_WIN, EXAMPLES_WIN, NodeWineTestCase
from tunnel_client import Record, TunnelDriver, config


class NodeTunnelTest(NodeWineTestCase):
    def test_tunnels_through_the_service(self):
        self.node_test("tunnel.test.mjs")
        self.assertTrue(self.flow.settle(), "the workers end with their tunnels")

    def test_the_example_runs_a_tunnel_and_ends_it(self):
        driver = TunnelDriver(self.prefix)
        win, unix = driver.new_record()
        cfg = driver.put("node-example.json", config(record=win, observe=True))
        r = self.prefix.run([WINE, APP_WIN + "\\quor.exe", EXAMPLES_WIN + "\\tunnel.mjs", cfg,
                             "1500"], timeout=120)
        self.assertEqual((r.returncode, r.stdout),
                         (0, b"result: the tunnel is running\ntunnel ended\n"), r)
        self.assertTrue(Record(unix).named("XrayStart"), Record(unix).lines)
        self.assertTrue(harness.wait_for(lambda: Record(unix).named("XrayStop"), 10),
                        Record(unix).lines)
        # A core that ends by itself is reported as such.
        cfg = driver.put("node-example-ends.json", config(runMs=300))
        r = self.prefix.run([WINE, APP_WIN + "\\quor.exe", EXAMPLES_WIN + "\\tunnel.mjs", cfg,
                             "20000"], timeout=120)
        self.assertEqual(r.stdout, b"result: the tunnel is running\nthe tunnel ended by itself\n"
                         b"tunnel ended\n", r)

    def test_node_from_another_folder_is_denied(self):
        self.node_test("denied.test.mjs", exe=self.install_other_node())


class NodeFirewallTest(NodeWineTestCase):
    def test_firewall_requests_and_the_kill_switch(self):
        self.node_test("firewall.test.mjs")
        # The block was the service's own and was lifted again: the fake netsh's state shows it.
        self.assertIn("policy\tpublic\tblockinbound,allowoutbound", self.prefix.netsh_state())


class NodeStandaloneTest(NodeWineTestCase):
    def test_standalone_runs(self):
        self.node_test("standalone.test.mjs")


if __name__ == "__main__":
    harness.main()

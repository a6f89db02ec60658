"""The Node package under Wine: each class runs one node:test file of bindings/node/test in its
own prefix, by Windows Node as the installed client's quor.exe (node_package.py lays it out)."""

import harness
from node_package import NodeWineTestCase


class NodeTunnelTest(NodeWineTestCase):
    def test_tunnels_through_the_service(self):
        self.node_test("tunnel.test.mjs")
        self.assertTrue(self.flow.settle(), "the workers end with their tunnels")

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

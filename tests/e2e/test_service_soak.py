"""A soak of the running service: consecutive tunnels with geo payloads, each ended a different
way in turn (the client exits, writes a byte, closes the pipe, is killed), interleaved with
firewall requests. Every tunnel must get 'R', its worker must be gone within 300 ms of its end,
its staging folder removed, and the service must end where it started. scripts/test runs a
short soak; `scripts/abuse` (QUOR_ABUSE_FULL=1) 200 tunnels and 500 firewall requests."""

import os
import subprocess
import tempfile
import time
from pathlib import Path

import harness
from harness import WineTestCase, wait_for
from service_flow import SHOW_POLICY, ServiceFlow, scale, worker_processes

FULL = bool(os.environ.get("QUOR_ABUSE_FULL"))
ENDINGS = ("exit", "byte", "close", "killed")
WORKER_GONE_MS = 300


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class ServiceSoakTest(WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.flow = ServiceFlow(cls.prefix)
        cls.flow.install_and_start()
        geo = cls.prefix.unix("C:\\soak-geoip.dat")
        geo.write_bytes(os.urandom(256 * 1024))
        cls.geoip = "C:\\soak-geoip.dat"

    def one_tunnel(self, ending, index):
        cfg = self.flow.put_config(f"soak-{index}.json")
        how = "close" if ending == "killed" else ending
        hold = "60000" if ending == "killed" else "300"
        out = tempfile.NamedTemporaryFile(delete=False)
        client = self.prefix.spawn(
            self.prefix.client_command("tunnel", cfg, "--geoip", self.geoip, "--end", how,
                                       "--end-after-ms", hold),
            stdout=out, stderr=subprocess.DEVNULL)
        text = lambda: Path(out.name).read_bytes().decode(errors="replace")
        self.assertTrue(wait_for(lambda: "status=" in text(), 60), f"{index}: no status")
        self.assertIn("status=R", text(), f"{index} ({ending})")
        workers = worker_processes(self.prefix, "--worker-win-tun-v2")
        self.assertEqual(len(workers), 1, f"{index}: workers {workers}")
        worker = workers[0]
        if ending == "killed":
            ended_at = time.time()
            client.kill()
        else:
            self.assertTrue(wait_for(lambda: "ending=" in text(), 30), text())
            line = next(l for l in text().splitlines() if l.startswith("ending="))
            ended_at = int(line.split("at-us=")[1]) / 1e6
        self.assertTrue(wait_for(lambda: not alive(worker), 10, step=0.005),
                        f"{index}: worker still running")
        gone_ms = (time.time() - ended_at) * 1000
        client.wait(timeout=60)
        os.unlink(out.name)
        return gone_ms

    def test_soak(self):
        tunnels = scale(8, 200)
        firewall_total = scale(20, 500)
        start = self.flow.stats()
        print("start", start, flush=True)
        gone = []
        firewall_done = 0
        for i in range(tunnels):
            ending = ENDINGS[i % len(ENDINGS)]
            gone_ms = self.one_tunnel(ending, i)
            gone.append(gone_ms)
            # The 300 ms bound is a measurement for the full soak on a quiet machine, judged
            # once every figure is in; the short run in scripts/test shares its cores with
            # everything else and only checks that each worker went.
            if not FULL:
                self.assertLess(gone_ms, 5000, f"tunnel {i} ({ending})")
            self.assertTrue(wait_for(lambda: self.flow.staging_folders() == [], 5),
                            f"tunnel {i}: staging folder left")
            due = (i + 1) * firewall_total // tunnels
            while firewall_done < due:
                self.assertTrue(self.flow.firewall(*SHOW_POLICY).startswith("K exit=0"))
                firewall_done += 1
        end = self.flow.stats()
        ranked = sorted(gone)
        print(f"{tunnels} tunnels, {firewall_done} firewall requests; worker gone after the "
              f"client's end: median {ranked[len(ranked) // 2]:.0f} ms, "
              f"95th percentile {ranked[len(ranked) * 95 // 100]:.0f} ms, "
              f"worst {ranked[-1]:.0f} ms", flush=True)
        print("end", end, flush=True)
        if FULL:
            late = [(i, ENDINGS[i % len(ENDINGS)], round(ms)) for i, ms in enumerate(gone)
                    if ms >= WORKER_GONE_MS]
            self.assertEqual(late, [], "tunnels whose worker outlived its client by 300 ms")
        self.assertEqual(end["workers"], 0)
        self.assertLessEqual(self.flow.wait_handles_at_most(start["handles"]), start["handles"])


if __name__ == "__main__":
    harness.main()

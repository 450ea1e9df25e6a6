#!/usr/bin/python3
"""TCP throughput of split TCP over a long path, in one run (a driver, not a Google Benchmark;
needs root and iperf3).

The topology of the split-TCP scenario: A, where the real `quiltnet` runs, reaches B through W,
where wan_shim adds 25 ms each way (50 ms round trip). iperf3 TCP from A to B for 10 s with the
desktop's socket windows held at 64 KiB (A's tcp_rmem and tcp_wmem; B keeps its defaults), three
arms: to a port that a Policy rule accelerates, to a port outside
that rule (unaccelerated, still through the engine), and plain kernel TCP over the same relay
with quiltnet stopped. Prints Mbit/s per run and the ratio accelerated / unaccelerated
(goal: 3 or more), the cores and the load average at the start.

    split_tcp_iperf.py --quiltnet build/quiltnet/quiltnet --shim build/tests/stubs/wan_shim
"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from datapath_e2e import ADDR_B  # noqa: E402
from rule_e2e import IMC_MOD_RULE, INSERT  # noqa: E402
from split_tcp_e2e import Scenario as SplitScenario  # noqa: E402
from split_tcp_e2e import accelerate_rule  # noqa: E402

SECONDS = 10
WINDOW = "64K"
PORT_ACC, PORT_PLAIN = 7390, 7500


class Bench(SplitScenario):
    def iperf(self, port):
        r = self.run(self.netns_exec(self.ns_a) + ["iperf3", "-c", ADDR_B, "-p", str(port), "-t", str(SECONDS),
                                                   "-J"], timeout=SECONDS + 60)
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr
        return json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"] / 1e6

    def scenario(self):
        load = open("/proc/loadavg").read().split()[:3]
        for key in ("net.ipv4.tcp_rmem", "net.ipv4.tcp_wmem"):
            self.a("sysctl", "-qw", "%s=4096 65536 65536" % key, check=True)
        dport, iport = self.start()
        code, _ = self.imc(iport, IMC_MOD_RULE, INSERT, accelerate_rule(3001, 7300, 7399))
        assert code == 0, code
        for port in (PORT_ACC, PORT_PLAIN):
            self.spawn(["ip", "netns", "exec", self.ns_b], "iperf3", "-s", "-B", ADDR_B, "-p", str(port))
        import time
        time.sleep(1)
        acc = self.iperf(PORT_ACC)
        plain_q = self.iperf(PORT_PLAIN)
        self.stop()
        kernel = self.iperf(PORT_PLAIN)
        print("\nA to B over 50 ms RTT, iperf3 %d s, A's socket windows %s" % (SECONDS, WINDOW))
        print("%-40s %8.1f Mbit/s" % ("accelerated (split TCP)", acc))
        print("%-40s %8.1f Mbit/s" % ("unaccelerated through quiltnet", plain_q))
        print("%-40s %8.1f Mbit/s" % ("plain kernel TCP, quiltnet stopped", kernel))
        print("%-40s %8.2f x (goal: 3 or more)" % ("accelerated / unaccelerated", acc / plain_q if plain_q else 0))
        print("cores %d, load average at start %s" % (os.cpu_count(), " ".join(load)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--shim", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        sys.exit(77)
    sys.exit(Bench(args.quiltnet, args.shim).main())


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""TCP throughput through the engine beside a plain veth, in one run (a driver, not a Google
Benchmark; needs root and iperf3).

Two pairs of network namespaces: a plain veth pair (the kernel alone) and the end-to-end pair A/B
where the real `quiltnet` runs in A, so that every packet between A and B passes the datapath and
its engine. iperf3 TCP for 10 s each way (A to B, then B to A with -R), the two arms interleaved
twice. Prints Mbit/s per run and their means, the ratio quiltnet / plain, and the CPU the datapath's
processor threads (which run the engine) used per second of transfer; the cores and the load
average when it started.

    engine_iperf.py --quiltnet build/quiltnet/quiltnet
"""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from datapath_e2e import ADDR_A, ADDR_B  # noqa: E402
from engine_e2e import Scenario as EngineScenario  # noqa: E402
from netns_scenario import run_scenario  # noqa: E402

SECONDS = 10
ROUNDS = 2
PLAIN_A, PLAIN_B = "10.204.0.1", "10.204.0.2"


class Bench(EngineScenario):
    def __init__(self, quiltnet):
        super().__init__(quiltnet)
        tag = "%d" % os.getpid()
        self.ns_p1 = "qn_bench_p1_" + tag
        self.ns_p2 = "qn_bench_p2_" + tag
        self.namespaces += [self.ns_p1, self.ns_p2]

    def plain_link(self):
        self.run(["ip", "-n", self.ns_p1, "link", "add", "pl1", "type", "veth", "peer", "name", "pl2", "netns",
                  self.ns_p2], check=True)
        for ns, link, addr in ((self.ns_p1, "pl1", PLAIN_A), (self.ns_p2, "pl2", PLAIN_B)):
            self.run(["ip", "-n", ns, "addr", "add", addr + "/24", "dev", link], check=True)
            self.run(["ip", "-n", ns, "link", "set", link, "up"], check=True)
            self.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)

    def processor_cpu(self):
        """CPU seconds the datapath's processor threads have used."""
        total = 0
        tick = os.sysconf("SC_CLK_TCK")
        for pid in self.procs("quiltnet_datapa"):
            for tid in os.listdir("/proc/%d/task" % pid):
                try:
                    with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                        stat = f.read()
                except OSError:
                    continue
                name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
                if name.startswith("QN_tasklet"):
                    total += (int(rest[11]) + int(rest[12])) / tick
        return total

    def iperf(self, client_ns, server, reverse):
        args = ["iperf3", "-c", server, "-t", str(SECONDS), "-J"] + (["-R"] if reverse else [])
        r = self.run(["ip", "netns", "exec", client_ns] + args, timeout=SECONDS + 60)
        assert r.returncode == 0, r.stderr or r.stdout
        return json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"] / 1e6

    def scenario(self):
        cores, load = os.cpu_count(), open("/proc/loadavg").read().split()[:3]
        self.start()
        self.plain_link()
        for ns, addr in ((self.ns_b, ADDR_B), (self.ns_p2, PLAIN_B)):
            self.spawn(["ip", "netns", "exec", ns], "iperf3", "-s", "-B", addr)
        time.sleep(1)  # the servers' listening sockets (a benchmark, not a test)
        arms = {("plain", False): [], ("plain", True): [], ("quiltnet", False): [], ("quiltnet", True): []}
        cpu = {False: [], True: []}
        for _ in range(ROUNDS):
            for arm in ("plain", "quiltnet"):
                for reverse in (False, True):
                    self.step("%s %s" % (arm, "B to A" if reverse else "A to B"))
                    if arm == "plain":
                        arms[(arm, reverse)].append(self.iperf(self.ns_p1, PLAIN_B, reverse))
                    else:
                        before = self.processor_cpu()
                        arms[(arm, reverse)].append(self.iperf(self.ns_a, ADDR_B, reverse))
                        cpu[reverse].append((self.processor_cpu() - before) / SECONDS)
        print("\ncores %d, load average at start %s; iperf3 TCP %d s per run, arms interleaved %d times"
              % (cores, " ".join(load), SECONDS, ROUNDS))
        for reverse in (False, True):
            way = "B to A" if reverse else "A to B"
            plain, ours = arms[("plain", reverse)], arms[("quiltnet", reverse)]
            mp, mq = sum(plain) / len(plain), sum(ours) / len(ours)
            print("%-7s plain veth %s Mbit/s (mean %.0f); quiltnet %s Mbit/s (mean %.0f); ratio %.3f; "
                  "processor threads %.0f%% of a core" % (way, " ".join("%.0f" % v for v in plain), mp,
                                                          " ".join("%.0f" % v for v in ours), mq, mq / mp,
                                                          100 * sum(cpu[reverse]) / len(cpu[reverse])))
        self.stop()


if __name__ == "__main__":
    run_scenario(Bench)

#!/usr/bin/python3
"""TCP through the rate limiter's 20 Mbit/s beside an nft drop policer of the same rate, in one
run (a driver, not a Google Benchmark; needs root, iperf3 and nft).

The end-to-end pair A/B with the real `quiltnet` in A; every packet between them passes the
datapath in both arms. Arm "limiter": a rate limit of 2500000 bytes/s is the outbound limit of the
rule that A's upload to B matches. Arm "policer": the limit is deleted (the rule then limits
nothing) and B's veth drops at ingress what is over nft's `limit rate 2500 kbytes/second`. iperf3
TCP from A to B for 10 s per run, the arms interleaved three times. Prints goodput (what B
received) and retransmissions per run, their means, the goodput ratio limiter / policer and the
retransmission ratio; the cores and the load average when it started. nft runs only inside B.

    ratelimit_iperf.py --quiltnet build/quiltnet/quiltnet
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from datapath_e2e import ADDR_A, LINK_B  # noqa: E402
from netns_scenario import run_scenario  # noqa: E402
from ratelimit_e2e import D_ADD, DISPATCH_RL, OP_ADD, conf  # noqa: E402
from ratelimit_traffic_e2e import CBS, CUSTOMER, LIMIT_ID, RATE, Scenario, limited_rule  # noqa: E402
from rule_e2e import IMC_MOD_RULE, INSERT  # noqa: E402

SECONDS = 10
ROUNDS = 3
POLICER = """table netdev qn_bench_policer {
    chain ingress {
        type filter hook ingress device %s priority 0; policy accept;
        ip saddr %s limit rate over 2500 kbytes/second drop
    }
}
""" % (LINK_B, ADDR_A)


class Bench(Scenario):
    def limiter(self, on):
        if on:
            code, _ = self.rl(OP_ADD, conf(CUSTOMER, LIMIT_ID, RATE, CBS))
        else:
            code = self.code(D_ADD, "delete id=%d customerid=%d" % (LIMIT_ID, CUSTOMER), module=DISPATCH_RL)
        assert code == 0, code

    def policer(self, on):
        if on:
            r = self.b("nft", "-f", "-", input=POLICER)
        else:
            r = self.b("nft", "delete", "table", "netdev", "qn_bench_policer")
        assert r.returncode == 0, r.stderr

    def run_arm(self, arm):
        out = self.iperf(seconds=SECONDS)
        return (out["end"]["sum_received"]["bits_per_second"] / 1e6, out["end"]["sum_sent"].get("retransmits", 0))

    def scenario(self):
        cores, load = os.cpu_count(), open("/proc/loadavg").read().split()[:3]
        self.step("the daemon starts in A and starts the datapath")
        self.start_datapath("qntun9")
        self.wait("the rate limiter's handlers", lambda: "RateLimitInstance Max" in self.text(4, ""), 10)
        self.step("bypass removed, B whitelisted")
        self.wait("the rules of the served interface",
                  lambda: any("qnA" in r for r in self.rules("iptables-save", "mangle")), 10)
        for tool in ("iptables", "ip6tables"):
            for chain in ("INPUT", "OUTPUT"):
                self.a(tool, "-t", "mangle", "-D", chain, "-j", "ACCEPT", check=True)
        self.a("ipset", "add", "qn_whitelist", "10.203.0.2", check=True)
        self.limiter(True)
        assert self.imc(INSERT, limited_rule(301, 6, 1), IMC_MOD_RULE)[0] == 0
        self.limiter(False)

        runs = {"limiter": [], "policer": []}
        for _ in range(ROUNDS):
            for arm in ("limiter", "policer"):
                self.step(arm)
                (self.limiter if arm == "limiter" else self.policer)(True)
                runs[arm].append(self.run_arm(arm))
                (self.limiter if arm == "limiter" else self.policer)(False)
        print("\ncores %d, load average at start %s; iperf3 TCP A to B %d s per run, arms interleaved %d times"
              % (cores, " ".join(load), SECONDS, ROUNDS))
        means = {}
        for arm, got in runs.items():
            mbps = sum(g[0] for g in got) / len(got)
            retr = sum(g[1] for g in got) / len(got)
            means[arm] = (mbps, retr)
            print("%-8s goodput %s Mbit/s (mean %.2f); retransmissions %s (mean %.0f)"
                  % (arm, " ".join("%.2f" % g[0] for g in got), mbps, " ".join("%d" % g[1] for g in got), retr))
        (lm, lr), (pm, pr) = means["limiter"], means["policer"]
        print("goodput limiter / policer: %.3f (goal >= 1.2); retransmissions limiter / policer: %s (goal <= 0.1)"
              % (lm / pm, "%.3f" % (lr / pr) if pr else "n/a (policer 0)"))
        r = self.q("-D", "exit")
        assert r.returncode == 0, r


if __name__ == "__main__":
    run_scenario(Bench)

#!/usr/bin/python3
"""TCP throughput of split TCP under random loss, in one run (a driver, not a Google Benchmark;
needs root and iperf3).

The topology of the split-TCP scenario with 15 ms each way in wan_shim (30 ms round trip) and
random loss of 0, 0.1 and 1 % in both directions, segment by segment (segmentation and receive
offloads are off on the namespaces' links, so each frame is one segment). For each loss the arms run one after the other:
iperf3 (CUBIC at the sender) from A to B to a port that a Policy rule accelerates and to a port
outside the rule (unaccelerated, still through the engine), then accelerated again with the WAN
link's queue limit raised from 1024 to 2048 segments (the engine setting l2wQLimit, the agent's
largest); then, with quiltnet stopped, plain kernel TCP (CUBIC) over the same relay at each loss. Prints Mbit/s per arm, the ratios accelerated / unaccelerated
(goals: 3 or more at 1 %, 1.5 or more at 0.1 %, 0.95 or more at 0 %), the segments
per delivered segment that A's kernel resent (the WAN sender's share where A's stack sends over
the WAN; in the accelerated arm the engine sends and A's stack only reaches it), the CPU time of
the quiltnet processes per arm, the cores and the load average at the start.

    split_tcp_loss_iperf.py --quiltnet build/quiltnet/quiltnet --shim build/tests/stubs/wan_shim [--seconds 30]
"""

import argparse
import json
import os
import re
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from datapath_e2e import ADDR_B, LINK_A, LINK_B  # noqa: E402
from rule_e2e import IMC_MOD_RULE, INSERT  # noqa: E402
from split_tcp_e2e import SHIM_A, SHIM_B  # noqa: E402
from split_tcp_e2e import Scenario as SplitScenario  # noqa: E402
from split_tcp_e2e import accelerate_rule  # noqa: E402

DELAY_MS = 15
LOSSES = (("0 %", 0), ("0.1 %", 1), ("1 %", 10))  # permille
PORT_ACC, PORT_PLAIN, PORT_KERNEL = 7391, 7501, 7502
PORT_ACC2048 = 7392
MSS = 1448
IMC_MOD_ENGINE = 8


def quiltnet_cpu(ns):
    """CPU seconds of each quiltnet process in the network namespace ns, by pid (the service
    restarts some of them; quiltnet processes of other runs on the machine are left out)."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    ns_ino = os.stat("/run/netns/%s" % ns).st_ino
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.stat("/proc/%s/ns/net" % pid).st_ino != ns_ino:
                continue
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)
            if not fields[0].split("(", 1)[1].startswith("quiltnet"):
                continue
            rest = fields[1].split()
            out[pid] = (int(rest[11]) + int(rest[12])) / tick
        except (OSError, IndexError, ValueError):
            continue
    return out


def cpu_between(before, after):
    """CPU the processes alive at both samples spent in between."""
    return sum(after[p] - before[p] for p in after if p in before)


class Bench(SplitScenario):
    seconds = 30

    def start_shim(self, *extra):
        shim = self.spawn(["ip", "netns", "exec", self.ns_w], self.shim, "--if-a", SHIM_A, "--if-b", SHIM_B,
                          "--delay-ab", str(DELAY_MS), "--delay-ba", str(DELAY_MS), *extra)
        assert shim.stdout.readline().strip() == "ready", "wan_shim"
        self.shim_proc = shim

    def shim_counts(self):
        self.shim_proc.terminate()
        out, _ = self.shim_proc.communicate(timeout=10)
        self.shim_proc = None
        return {k: (int(f), int(d)) for k, f, d in re.findall(r"(ab|ba) forwarded=(\d+) dropped=(\d+)", out)}

    def arm(self, port, permille):
        for attempt in range(3):
            self.start_shim("--loss-ab", str(permille), "--loss-ba", str(permille), "--seed", "5")
            cpu0 = quiltnet_cpu(self.ns_a)
            # The sender runs CUBIC whatever the machine's default is (a socket option: the
            # host's settings stay as they are).
            r = self.run(self.netns_exec(self.ns_a) + ["iperf3", "-c", ADDR_B, "-p", str(port), "-C", "cubic", "-t",
                                                       str(self.seconds), "-J"], timeout=self.seconds + 90)
            cpu = cpu_between(cpu0, quiltnet_cpu(self.ns_a))
            self.settled(port)
            counts = self.shim_counts()
            try:
                data = json.loads(r.stdout)
            except ValueError:
                data = {"error": r.stdout[-500:] + r.stderr[-500:]}
            if "error" not in data and "sum_received" in data.get("end", {}):
                break
            print("arm on port %d at %d permille: %s; again" % (port, permille, data.get("error")), flush=True)
            time.sleep(5)
        else:
            raise AssertionError("iperf3 failed three times on port %d" % port)
        end = data["end"]
        mbit = end["sum_received"]["bits_per_second"] / 1e6
        delivered = end["sum_received"]["bytes"] / MSS
        # What A's kernel resent per delivered segment: the WAN sender's share in the arms where
        # A's stack sends over the WAN; in the accelerated arm the engine is that sender and A's
        # stack only talks to it (its resends are counted by the scenario's captures instead).
        resent = end["sum_sent"].get("retransmits", 0) / delivered if delivered else 0.0
        del counts
        return mbit, resent, cpu

    def settled(self, port):
        """Waits until B's server has no connection left on port: the client returns before the
        server has ended its control connection, and a relay restarted under that exchange
        leaves the server busy for the next arm."""
        deadline = time.time() + 30
        while time.time() < deadline:
            r = self.run(["ip", "netns", "exec", self.ns_b, "ss", "-Htn", "state", "established", "state",
                          "close-wait", "state", "last-ack", "state", "fin-wait-1", "( sport = :%d )" % port])
            if not r.stdout.strip():
                return
            time.sleep(0.2)

    def queue_limit(self, iport, low, high):
        """The engine setting l2wQLimit (71) through IMC module 8, as the agent sends it."""
        conf = bytearray(104)
        conf[0] = 1  # several values
        struct.pack_into("<BBB", conf, 4, 71, 0, 2)
        struct.pack_into("<II", conf, 8, low, high)
        code, _ = self.imc(iport, IMC_MOD_ENGINE, 0, bytes(conf))
        assert code == 0, code

    def offloads_off(self):
        """Segments cross the relay one by one: without this the veths carry 64 KiB offload
        frames, and a lost frame would stand for dozens of segments (namespaced links only)."""
        for ns, link in ((self.ns_a, LINK_A), (self.ns_b, LINK_B), (self.ns_w, SHIM_A), (self.ns_w, SHIM_B)):
            self.run(["ip", "netns", "exec", ns, "ethtool", "-K", link, "tso", "off", "gso", "off", "gro", "off"],
                     check=True)

    def scenario(self):
        load = open("/proc/loadavg").read().split()[:3]
        self.offloads_off()
        self.shim_proc.terminate()
        self.shim_proc.wait(timeout=10)
        self.shim_proc = None
        dport, iport = self.start()
        code, _ = self.imc(iport, IMC_MOD_RULE, INSERT, accelerate_rule(3001, 7300, 7399))
        assert code == 0, code
        for port in (PORT_ACC, PORT_PLAIN, PORT_KERNEL, PORT_ACC2048):
            self.spawn(["ip", "netns", "exec", self.ns_b], "iperf3", "-s", "-B", ADDR_B, "-p", str(port))
        time.sleep(1)
        rows = {}
        for name, permille in LOSSES:
            rows[name] = {"acc": self.arm(PORT_ACC, permille), "plain": self.arm(PORT_PLAIN, permille)}
            # The queue limit of the WAN link bounds what an accelerated flow keeps in flight
            # (1024 segments by default); the agent may raise it to 2048.
            self.queue_limit(iport, 256, 2048)
            rows[name]["acc2048"] = self.arm(PORT_ACC2048, permille)
            self.queue_limit(iport, 32, 1024)
            print("%s: %s" % (name, rows[name]), flush=True)
        self.stop()
        for name, permille in LOSSES:
            rows[name]["kernel"] = self.arm(PORT_KERNEL, permille)
        print("\nA to B over 30 ms RTT, iperf3 %d s per arm, random loss both ways" % self.seconds)
        print("%-8s %-34s %10s %12s %10s" % ("loss", "arm", "Mbit/s", "A resent/seg", "CPU s"))
        labels = (("acc", "accelerated (split TCP)"), ("acc2048", "accelerated, queue limit 2048"),
                  ("plain", "unaccelerated through quiltnet"), ("kernel", "plain kernel TCP, quiltnet stopped"))
        goals = {"0 %": 0.95, "0.1 %": 1.5, "1 %": 3}
        for name, _ in LOSSES:
            for key, label in labels:
                mbit, resent, cpu = rows[name][key]
                cpu_text = "%10.2f" % cpu if key != "kernel" else "%10s" % "-"
                print("%-8s %-34s %10.1f %12.4f %s" % (name, label, mbit, resent, cpu_text))
            acc, plain = rows[name]["acc"][0], rows[name]["plain"][0]
            print("%-8s %-34s %10.2f x (goal: %s or more)" % (name, "accelerated / unaccelerated",
                                                              acc / plain if plain else 0, goals[name]))
            acc2 = rows[name]["acc2048"][0]
            print("%-8s %-34s %10.2f x" % (name, "queue limit 2048 / unaccelerated", acc2 / plain if plain else 0))
        print("cores %d, load average at start %s" % (os.cpu_count(), " ".join(load)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--shim", required=True)
    ap.add_argument("--seconds", type=int, default=30)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        sys.exit(77)
    Bench.seconds = args.seconds
    sys.exit(Bench(args.quiltnet, args.shim).main())


if __name__ == "__main__":
    main()

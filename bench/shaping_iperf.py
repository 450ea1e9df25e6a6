#!/usr/bin/python3
"""Shaping and engine cost through the real datapath, in one run (a driver, not a Google Benchmark;
needs root and iperf3).

The end-to-end pair of the shaping scenario: `quiltnet` in the desktop namespace A, its peer B
behind it, so that every packet between them passes the datapath and its engine. iperf3 TCP for
SECONDS each way, arms interleaved ROUNDS times:

  - shaping: shaper 0 at RATE Mbit/s both ways with the engines' shaper switch on, beside the
    kernel's tbf at RATE Mbit/s on the same veth pair (A's end for A to B, B's end for B to A)
    with the switch off. Prints the achieved rate against the setting (goal: within 5 %) and the
    goodput against tbf's (goal: 0.95 or more);
  - engine cost: unshaped (shaper switch off), the default flags 0x1006 beside pass-through (setting 3 cleared: flags
    0x1000, which like 0x2 takes no flow path). Prints the ratio (goal: 0.9 or more).

Prints the cores and the load average when it started.

    shaping_iperf.py --quiltnet build/quiltnet/quiltnet
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from datapath_e2e import LINK_A, LINK_B  # noqa: E402
from netns_scenario import run_scenario  # noqa: E402
from shaping_e2e import IMC_ENGINE, ENGINE_SET, CODE_SHAPER_ENABLE, OMIT, engine_single  # noqa: E402
from shaping_e2e import Scenario as ShapingScenario  # noqa: E402

SECONDS = 10
ROUNDS = 2
COST_ROUNDS = 3  # the unshaped arms vary more from run to run
RATE = 200
CODE_TCP_ACC_ENABLE = 3


class Bench(ShapingScenario):
    def engine_set(self, iport, code, value):
        assert self.imc(iport, IMC_ENGINE, ENGINE_SET, engine_single(code, value))[0] == 0, (code, value)

    def tbf(self, on, reverse):
        ns, link = (self.ns_b, LINK_B) if reverse else (self.ns_a, LINK_A)
        if on:
            self.run(self.netns_exec(ns) + ["tc", "qdisc", "add", "dev", link, "root", "tbf", "rate",
                                            "%dmbit" % RATE, "burst", "256kb", "latency", "50ms"], check=True)
        else:
            self.run(self.netns_exec(ns) + ["tc", "qdisc", "del", "dev", link, "root"], check=True)

    def scenario(self):
        cores, load = os.cpu_count(), open("/proc/loadavg").read().split()[:3]
        dport, iport = self.start()
        self.set_shaper0(iport, RATE * 1000, RATE * 1000)
        got = {}
        for _ in range(ROUNDS):
            for reverse in (False, True):
                way = "B to A" if reverse else "A to B"
                self.step("shaper 0 at %d Mbit/s, %s" % (RATE, way))
                self.engine_set(iport, CODE_SHAPER_ENABLE, 1)
                got.setdefault(("shaper", reverse), []).append(self.iperf(reverse, SECONDS))
                self.engine_set(iport, CODE_SHAPER_ENABLE, 0)
                self.step("tbf at %d Mbit/s, %s" % (RATE, way))
                self.tbf(True, reverse)
                got.setdefault(("tbf", reverse), []).append(self.iperf(reverse, SECONDS))
                self.tbf(False, reverse)
        self.engine_set(iport, CODE_SHAPER_ENABLE, 0)
        for _ in range(COST_ROUNDS):
            for reverse in (False, True):
                way = "B to A" if reverse else "A to B"
                self.step("unshaped, flags 0x1006, %s" % way)
                got.setdefault(("0x1006", reverse), []).append(self.iperf(reverse, SECONDS))
                self.step("unshaped, pass-through, %s" % way)
                self.engine_set(iport, CODE_TCP_ACC_ENABLE, 0)
                got.setdefault(("pass", reverse), []).append(self.iperf(reverse, SECONDS))
                self.engine_set(iport, CODE_TCP_ACC_ENABLE, 1)

        def mean(v):
            return sum(v) / len(v)

        print("\ncores %d, load average at start %s, at the end %s; iperf3 TCP %d s per run (%d s omitted), arms "
              "interleaved %d times (shaping) and %d times (engine cost)"
              % (cores, " ".join(load), " ".join(open("/proc/loadavg").read().split()[:3]), SECONDS, OMIT, ROUNDS,
                 COST_ROUNDS))
        for reverse in (False, True):
            way = "B to A" if reverse else "A to B"
            s, t = got[("shaper", reverse)], got[("tbf", reverse)]
            print("%-7s shaper 0 %s Mbit/s (mean %.1f, %.3f of the %d set); tbf %s Mbit/s (mean %.1f); "
                  "goodput shaper / tbf %.3f (goals: within 5 %%, 0.95 or more)"
                  % (way, " ".join("%.1f" % v for v in s), mean(s), mean(s) / RATE, RATE,
                     " ".join("%.1f" % v for v in t), mean(t), mean(s) / mean(t)))
        for reverse in (False, True):
            way = "B to A" if reverse else "A to B"
            f, p = got[("0x1006", reverse)], got[("pass", reverse)]
            print("%-7s flags 0x1006 %s Mbit/s (mean %.0f); pass-through %s Mbit/s (mean %.0f); ratio %.3f "
                  "(goal: 0.9 or more)" % (way, " ".join("%.0f" % v for v in f), mean(f),
                                           " ".join("%.0f" % v for v in p), mean(p), mean(f) / mean(p)))
        self.stop()


if __name__ == "__main__":
    run_scenario(Bench)

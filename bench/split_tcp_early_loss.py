#!/usr/bin/python3
"""Accelerated TCP of one connection (split TCP, no tunnel) that lost one segment early, in one
run (a driver, not a Google Benchmark; needs root and iperf3).

The topology of the split-TCP scenario (quiltnet in the desktop A, B the server) with wan_shim
holding frames 25 ms each way (50 ms round trip), no random loss. Per arm one iperf3 stream
(CUBIC at A) from A to B's port that a Policy rule accelerates, for --seconds, with wan_shim
taking away the n-th data segment that the engine sends to B (--drop-seg-ab), once: none, the
20th (the WAN link's window is still small when the loss is found: the 30th is found with a
window past 64 KB), the 3000th. A second before the transfer ends, A's
engine flow text gives the flow's window and whether its WAN link is conservative. --rounds
rounds; per arm the median Mbit/s with its range. --baseline QUILTNET runs the same with another
build in turn.

    split_tcp_early_loss.py --quiltnet build/quiltnet/quiltnet --shim build/tests/stubs/wan_shim \\
        [--seconds 10] [--rounds 3] [--nth 0,20,3000] [--baseline OLD/quiltnet]
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from split_tcp_loss_iperf import Bench as LossBench  # noqa: E402
from datapath_e2e import ADDR_B  # noqa: E402
from rule_e2e import IMC_MOD_RULE, INSERT  # noqa: E402
from split_tcp_e2e import SHIM_A, SHIM_B, accelerate_rule  # noqa: E402

DELAY_MS = 25
PORT = 7391
DISPATCH_MOD_ENGINE, ENGINE_GET_FLOWS = 7, 322


def median(v):
    v = sorted(v)
    if not v:
        return None
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


class EarlyLoss(LossBench):
    nths = (0, 20, 3000)
    rounds = 3

    def start_shim(self, *extra):
        shim = self.spawn(["ip", "netns", "exec", self.ns_w], self.shim, "--if-a", SHIM_A, "--if-b", SHIM_B,
                          "--delay-ab", str(DELAY_MS), "--delay-ba", str(DELAY_MS), *extra)
        assert shim.stdout.readline().strip() == "ready", "wan_shim"
        self.shim_proc = shim

    def flow_state(self, dport):
        """(CWnd, IsConservative, recoveries) of the accelerated flow to B's port that started
        last among those that moved a megabyte (iperf3's data connection; its control connection
        and the flows of earlier arms may still be listed), from engine 0's flow text, or None."""
        try:
            reply = self.channel("dispatch", dport, DISPATCH_MOD_ENGINE, ENGINE_GET_FLOWS, payload=b"engine=0\0")
            text = bytes.fromhex(reply["reply"][3]).decode(errors="replace")
        except (AssertionError, KeyError, TypeError, ValueError, IndexError):
            return None
        best = None
        for line in text.splitlines():
            cols = [c.strip() for c in line.split("\t")]
            # The byte counts and the windows share a column: "tx,rx cwnd,rwnd".
            if len(cols) < 17 or (":%d" % PORT) not in cols[0]:
                continue
            sent = int(cols[6].split()[0].split(",")[0])
            start = int(cols[1].split(",")[0])
            state = (int(cols[6].split()[1].split(",")[0]), cols[16].split(",")[-1] == "1",
                     cols[11].replace(",", "/"))
            if sent >= 1000000 and (best is None or start > best[0]):
                best = (start, state)
        return best[1] if best else None

    def one(self, dport, nth):
        extra = ["--drop-seg-ab", "port=%d,seg=%d" % (PORT, nth)] if nth else []
        self.start_shim(*extra)
        p = subprocess.Popen(self.netns_exec(self.ns_a) + ["iperf3", "-c", ADDR_B, "-p", str(PORT), "-C", "cubic",
                                                           "-t", str(self.seconds), "-J"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(self.seconds)
        state = self.flow_state(dport)
        out, err = p.communicate(timeout=self.seconds + 90)
        self.settled(PORT)
        counts = self.shim_counts()
        try:
            mbit = json.loads(out)["end"]["sum_received"]["bits_per_second"] / 1e6
        except (ValueError, KeyError):
            return None, state, counts, (out[-200:] + err[-200:]).strip()
        return mbit, state, counts, None

    def scenario(self):
        self.offloads_off()
        self.shim_proc.terminate()
        self.shim_proc.wait(timeout=10)
        self.shim_proc = None
        dport, iport = self.start()
        code, _ = self.imc(iport, IMC_MOD_RULE, INSERT, accelerate_rule(3001, 7300, 7399))
        assert code == 0, code
        self.spawn(["ip", "netns", "exec", self.ns_b], "iperf3", "-s", "-B", ADDR_B, "-p", str(PORT))
        time.sleep(1)
        self.results = {n: [] for n in self.nths}
        for r in range(self.rounds):
            for nth in self.nths:
                res = self.one(dport, nth)
                self.results[nth].append(res)
                print("  round %d, segment %s taken: %s Mbit/s, flow %s, wan_shim %s%s" % (
                    r + 1, nth or "none", "%.1f" % res[0] if res[0] is not None else "-", res[1], res[2],
                    " (%s)" % res[3] if res[3] else ""), flush=True)
        self.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--shim", required=True)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--nth", default="0,20,3000", help="the data segments taken away, one per arm (0: none)")
    ap.add_argument("--baseline", help="another build's quiltnet, run after this one")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        return 0
    EarlyLoss.seconds = args.seconds
    EarlyLoss.rounds = args.rounds
    EarlyLoss.nths = tuple(int(x) for x in args.nth.split(","))
    load0 = open("/proc/loadavg").read().split()[:3]
    builds = [("this", args.quiltnet)] + ([("baseline", args.baseline)] if args.baseline else [])
    got, failed = {}, 0
    for name, quiltnet in builds:
        print("%s build (%s)" % (name, quiltnet), flush=True)
        b = EarlyLoss(quiltnet, args.shim)
        if b.main() != 0:
            print("  the %s build's run failed" % name)
            failed += 1
            continue
        got[name] = b.results
    load1 = open("/proc/loadavg").read().split()[:3]
    print("\nAccelerated TCP of one connection (split TCP), 50 ms round trip, no random loss, one segment A "
          "sends toward B taken away: %s UTC, %d cores, load average %s at the start, %s at the end"
          % (time.strftime("%Y-%m-%d %H:%M", time.gmtime()), os.cpu_count(), " ".join(load0), " ".join(load1)))
    print("iperf3 -P 1 -C cubic -t %d per arm, %d rounds; median (range); the flow's WAN window and mode a second "
          "before the end\n" % (args.seconds, args.rounds))
    print("| build | segment taken | Mbit/s | WAN window KB | conservative | recoveries (enter n/c, leave n/c) |")
    print("|---|---|---|---|---|---|")
    for name, _ in builds:
        for nth in EarlyLoss.nths:
            rows = [x for x in got.get(name, {}).get(nth, []) if x[0] is not None]
            rates = [x[0] for x in rows]
            rng = "(%.1f–%.1f)" % (min(rates), max(rates)) if rates else ""
            wins = ", ".join("%d" % (x[1][0] // 1000) if x[1] else "?" for x in rows)
            cons = ", ".join(("yes" if x[1][1] else "no") if x[1] else "?" for x in rows)
            recs = ", ".join(x[1][2] if x[1] else "?" for x in rows)
            m = median(rates)
            print("| %s | %s | %s %s | %s | %s | %s |" % (name, "%d-th" % nth if nth else "none",
                                                          "%.1f" % m if m is not None else "-", rng, wins, cons,
                                                          recs))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

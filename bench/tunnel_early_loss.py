#!/usr/bin/python3
"""Accelerated TCP through an engine tunnel that lost one datagram early, in one run (a driver,
not a Google Benchmark; needs root and iperf3).

The two sites of road_compare.py with wan_shim in W: 25 ms each way (50 ms round trip), no
random loss unless --loss gives some (per mille each way, a wan_shim seed of its own per arm).
Per arm a fresh connection 5 (ESP suite 3) comes up over that path, so a fresh TCP engine tunnel
carries the transfer; then one iperf3 stream from A's LAN address to B's, to a port that a Policy
rule accelerates, for --seconds, while a raw-table rule in site B takes away the n-th datagram of
A's TCP engine tunnel (tunnel header next header 2, the tunnel's inner ports 0x4100; its
handshake and acknowledgements count too, with --data-only only datagrams of at least 1,000
bytes), once: none, the 20th (the tunnel's window is still small when the loss is found: the
30th is found with a window past 64 KB), the 3000th. After each transfer, A's engine flow text
gives the tunnel's window and whether it is conservative. --rounds rounds; per arm the median
Mbit/s with its range.

    tunnel_early_loss.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver \\
        --shim build/tests/stubs/wan_shim [--seconds 10] [--rounds 3] [--nth 0,20,3000] [--data-only]
        [--loss PERMILLE [--seed N]]
        [--baseline OLD/quiltnet [--baseline-driver OLD/qn_agent_driver]]

With --baseline, each round runs the arms with this build and then with the baseline build (fresh
sites each time), and the table has both side by side. Exits 0 once the table is printed, 1 when
a set-up fails.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from road_compare import (ACCEL_SUITE, PORT_ACC, Bench, Row, accelerate_rule, cpu_model, fmt,  # noqa: E402
                          median)
from road_fixture import DISPATCH_MOD_ENGINE, ENGINE_GET_FLOWS, ENGINES  # noqa: E402
from rule_e2e import IMC_MOD_RULE, INSERT  # noqa: E402
from site_to_site_e2e import LABEL, LAN  # noqa: E402
from tunnel_link_e2e import LINK_UP  # noqa: E402
from datapath_e2e import LINK_B  # noqa: E402

DELAY_MS = 25
TUNNEL_PORT = 0x4100  # the TCP engine tunnel's inner ports
TUNNEL_PORTS = 0x41004100


class EarlyLoss(Bench):
    """One set of sites: every arm of `nths` once, each on a fresh connection."""

    nths = (0, 20, 3000)
    data_only = False
    loss = 0  # random loss per mille each way (--loss): each arm then has a wan_shim seed of its own
    seed = 5

    def drop_rule(self, nth, add):
        """Site B's raw-table rule that takes A's nth tunnel datagram with data away, once."""
        rule = ["PREROUTING", "-i", LINK_B, "-p", "udp", "--dport", "4790", "-m", "u32", "--u32",
                "32>>24=0x2", "-m", "u32", "--u32", "40=0x%x" % TUNNEL_PORTS]
        if self.data_only:
            rule += ["-m", "length", "--length", "1000:65535"]
        if nth > 1:
            rule += ["-m", "statistic", "--mode", "nth", "--every", str(nth), "--packet", str(nth - 1)]
        rule += ["-m", "limit", "--limit", "1/hour", "--limit-burst", "1", "-j", "DROP"]
        self.in_site(self.sites["B"], "iptables", "-t", "raw", "-I" if add else "-D", *rule, check=add)

    def dropped(self):
        r = self.in_site(self.sites["B"], "iptables", "-t", "raw", "-nvxL", "PREROUTING")
        counts = [int(l.split()[0]) for l in r.stdout.splitlines() if "DROP" in l and "u32" in l]
        return sum(counts)

    def tunnel_state(self):
        """(CWnd, IsConservative, recoveries 'enter normal/congested, leave normal/congested') of
        A's TCP engine tunnel, from its engines' flow texts, or None."""
        site = self.sites["A"]
        for engine in range(ENGINES):
            text = self.site_text(site, ENGINE_GET_FLOWS, "engine=%d" % engine, module=DISPATCH_MOD_ENGINE)
            for line in text.splitlines():
                cols = [c.strip() for c in line.split("\t")]
                # The byte counts and the windows share a column: "tx,rx cwnd,rwnd".
                if len(cols) < 17 or (":%d " % TUNNEL_PORT) not in cols[0] + " ":
                    continue
                cwnd = int(cols[6].split()[1].split(",")[0])
                flags = cols[16].split(",")
                return cwnd, flags[-1] == "1", cols[11].replace(",", "/")
        return None

    def scenario(self):
        self.rows = []
        self.sites_ready()
        self.link_notices(self.sites["A"], lambda s: any(n[1] == LINK_UP for n in s), 60)
        self.shim(DELAY_MS, 0)
        code, _ = self.site_imc(self.sites["A"], IMC_MOD_RULE, INSERT,
                                accelerate_rule(3001, LAN["B"], 7300, 7399, LABEL))
        assert code == 0, "the accelerate rule was refused (%d)" % code
        stamp = 1000
        for i, nth in enumerate(self.nths):
            stamp += 1000
            if self.loss:
                self.shim(DELAY_MS, self.loss, self.seed + i)
            row = Row("nth %d" % nth)
            row.nth, row.state, row.lost, row.down = nth, None, 0, []
            self.drain()
            t0 = time.monotonic()
            self.add_conns(ACCEL_SUITE, stamp)
            try:
                self.both_up()
            except AssertionError as e:
                row.why = "not up: %s; kept in %s" % (str(e).splitlines()[0][:120], self.kept("early-loss-not-up",
                                                                                               str(e), t0))
                self.rows.append(row)
                continue
            t_up = time.monotonic()
            if nth:
                self.drop_rule(nth, True)
            try:
                self.goodput(row, LAN["A"], LAN["B"], [], 1, PORT_ACC, flows=True)
                row.state = self.tunnel_state()
            finally:
                if nth:
                    row.lost = self.dropped()
                    self.drop_rule(nth, False)
            if row.why is None and row.flow != "acce":
                row.why = "D's flow dump showed %s, not acce (%.1f Mbit/s)" % (row.flow, row.mbit or 0)
            # Each notice either site sent, from both ends up to the connection's deletion, that
            # says it went down (a keep-alive or probe time-out among them); its rate stays in the
            # table, the notices are reported beside it.
            row.down = [(n, k, t - t_up) for n, k, t in self.went_down(t_up)]
            if row.down:
                row.down_kept = self.kept("early-loss-went-down", "went down while measured: %s" % row.down, t0)
            self.rows.append(row)
            print("  %-10s %s Mbit/s, tunnel %s, datagrams taken %d, down notices %s" % (
                row.name, fmt(row.mbit), row.state, row.lost,
                ", ".join("%s %s at %.1f s" % d for d in row.down) or "none"), flush=True)
            self.del_conns(stamp + 500)
        self.bridge()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--shim", required=True)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--nth", default="0,20,3000", help="the tunnel datagrams taken away, one per arm "
                    "(0: none)")
    ap.add_argument("--loss", type=int, default=0, help="random loss per mille each way (default 0); each arm has "
                    "a wan_shim seed of its own, from --seed on (an arm may repeat: --nth 0,0,0,0)")
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--data-only", action="store_true", help="count only the tunnel's datagrams of 1,000 bytes or "
                    "more")
    ap.add_argument("--baseline", help="another build's quiltnet, run in turn with this one")
    ap.add_argument("--baseline-driver", help="the baseline build's agent driver (default: --driver)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        return 0
    Bench.seconds = args.seconds
    EarlyLoss.nths = tuple(int(x) for x in args.nth.split(","))
    EarlyLoss.data_only = args.data_only
    EarlyLoss.loss = args.loss
    builds = [("this", args.quiltnet, args.driver)]
    if args.baseline:
        builds.append(("baseline", args.baseline, args.baseline_driver or args.driver))
    load0 = open("/proc/loadavg").read().split()[:3]
    got = {(b, n): [] for b, _, _ in builds for n in set(EarlyLoss.nths)}
    failed = 0
    for r in range(args.rounds):
        for name, quiltnet, driver in builds:
            print("round %d, %s build (%s)" % (r + 1, name, quiltnet), flush=True)
            EarlyLoss.seed = args.seed + r * len(EarlyLoss.nths)
            b = EarlyLoss(quiltnet, driver, args.shim)
            if b.main() != 0:
                print("  the %s build's set-up failed" % name)
                failed += 1
                continue
            for row in b.rows:
                got[(name, row.nth)].append(row)
    load1 = open("/proc/loadavg").read().split()[:3]
    print("\nAccelerated TCP through a fresh engine tunnel, 50 ms round trip, %s random loss, one tunnel datagram "
          "taken away%s: %s UTC, %d cores (%s), load average %s at the start, %s at the end"
          % ("%.1f %%" % (args.loss / 10.0) if args.loss else "no",
             " (data datagrams counted)" if args.data_only else " (every datagram of the tunnel counted)",
             time.strftime("%Y-%m-%d %H:%M", time.gmtime()), os.cpu_count(), cpu_model(), " ".join(load0),
             " ".join(load1)))
    print("iperf3 -P 1 -t %d per arm, %d rounds; median (range); the tunnel's window and mode after each run\n"
          % (args.seconds, args.rounds))
    print("| build | datagram taken | Mbit/s | lowest / highest | tunnel window KB | conservative "
          "| recoveries (enter n/c, leave n/c) | connection down notices |")
    print("|---|---|---|---|---|---|---|---|")
    for name, _, _ in builds:
        for nth in sorted(set(EarlyLoss.nths)):
            rows = got[(name, nth)]
            ok = [x for x in rows if x.why is None and x.mbit is not None]
            why = [x.why for x in rows if x.why is not None]
            rates = [x.mbit for x in ok]
            rng = "(%.1f–%.1f)" % (min(rates), max(rates)) if rates else ""
            wins = ", ".join("%d" % (x.state[0] // 1000) if x.state else "?" for x in ok)
            cons = ", ".join(("yes" if x.state[1] else "no") if x.state else "?" for x in ok)
            recs = ", ".join(x.state[2] if x.state else "?" for x in ok)
            taken = "none" if nth == 0 else "%d-th (taken: %s)" % (nth, ",".join(str(x.lost) for x in ok))
            spread = "%.2f" % (min(rates) / max(rates)) if rates and max(rates) > 0 else "-"
            downs = [d for x in rows for d in x.down]
            down_txt = "%d in %d of %d connections" % (len(downs), sum(1 for x in rows if x.down), len(rows))
            print("| %s | %s | %s %s | %s | %s | %s | %s | %s |%s" % (
                name, taken, fmt(median(rates)), rng, spread, wins, cons, recs, down_txt,
                " failed: %s" % "; ".join(why) if why else ""))
            print("  %s, %s: each run %s" % (name, taken, ", ".join(fmt(x.mbit) for x in rows)))
            for x in rows:
                if x.down:
                    print("  %s, %s: down %s; kept in %s" % (name, x.name, ", ".join(
                        "%s %s at %.1f s" % d for d in x.down), x.down_kept))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

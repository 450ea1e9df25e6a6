#!/usr/bin/python3
"""A's TCP engine tunnel read while one accelerated stream runs over 50 ms and random loss (a
driver, not a Google Benchmark; needs root and iperf3).

The sites and path of tunnel_early_loss.py (25 ms each way, --loss per mille each way, no datagram
taken away); a fresh connection 5 (ESP suite 3) per run. While one iperf3 stream runs for
--seconds, A's engine flow text is read every --every seconds and each reading of the tunnel's
line is printed: its window, pacing rate, bytes in flight, queue lengths and recovery counts.

    tunnel_loss_trace.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver \\
        --shim build/tests/stubs/wan_shim [--seconds 10] [--loss 10] [--every 0.1]
"""

import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from road_compare import ACCEL_SUITE, PORT_ACC, Row, accelerate_rule, fmt  # noqa: E402
from road_fixture import DISPATCH_MOD_ENGINE, ENGINE_GET_FLOWS, ENGINES  # noqa: E402
from rule_e2e import IMC_MOD_RULE, INSERT  # noqa: E402
from site_to_site_e2e import LABEL, LAN  # noqa: E402
from tunnel_link_e2e import LINK_UP  # noqa: E402
from tunnel_early_loss import DELAY_MS, TUNNEL_PORT, EarlyLoss  # noqa: E402


class Trace(EarlyLoss):
    every = 0.1

    def lines(self):
        """A's flow lines of the engines: the tunnel's first, then the accelerated streams'."""
        site = self.sites["A"]
        tunnel, others = None, []
        for engine in range(ENGINES):
            text = self.site_text(site, ENGINE_GET_FLOWS, "engine=%d" % engine, module=DISPATCH_MOD_ENGINE)
            for line in text.splitlines():
                cols = [c.strip() for c in line.split("\t")]
                if len(cols) < 17:
                    continue
                if (":%d " % TUNNEL_PORT) in cols[0] + " ":
                    tunnel = cols
                elif ":73" in cols[0]:
                    others.append(cols)
        return tunnel, others

    def scenario(self):
        self.rows = []
        self.sites_ready()
        self.link_notices(self.sites["A"], lambda s: any(n[1] == LINK_UP for n in s), 60)
        self.shim(DELAY_MS, self.loss, self.seed)
        code, _ = self.site_imc(self.sites["A"], IMC_MOD_RULE, INSERT,
                                accelerate_rule(3001, LAN["B"], 7300, 7399, LABEL))
        assert code == 0, "the accelerate rule was refused (%d)" % code
        stamp = 2000
        self.drain()
        self.add_conns(ACCEL_SUITE, stamp)
        self.both_up()
        done = threading.Event()
        t0 = [time.monotonic()]

        def sample():
            print("t s | srtt | tx/rx bytes cwnd,rwnd | SmBpms | InFlight | queues | rec n/c/ln/lc | rto", flush=True)
            while not done.wait(self.every):
                tunnel, others = self.lines()
                for tag, cols in [("tunnel", tunnel)] + [("stream", c) for c in others]:
                    if cols:
                        print("%5.2f %s | %s | %s | %s | %s | %s | %s | %s" % (
                            time.monotonic() - t0[0], tag, cols[3], cols[6], cols[7], cols[9], cols[10], cols[11],
                            cols[12]), flush=True)

        th = threading.Thread(target=sample)
        th.start()
        row = Row("trace")
        try:
            self.goodput(row, LAN["A"], LAN["B"], [], 1, PORT_ACC, flows=True)
        finally:
            done.set()
            th.join()
        self.rows.append(row)
        print("rate %s Mbit/s" % fmt(row.mbit), flush=True)
        self.del_conns(stamp + 500)
        self.bridge()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--shim", required=True)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--loss", type=int, default=10)
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--every", type=float, default=0.1)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        return 0
    Trace.seconds = args.seconds
    Trace.loss = args.loss
    Trace.seed = args.seed
    Trace.every = args.every
    b = Trace(args.quiltnet, args.driver, args.shim)
    return b.main()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Memory of a site's datapath under a flood of version 1 tunnel SYNs from its own LAN side (a
driver, not a Google Benchmark; needs root).

The transparent road of tests/e2e/ltt_sets_e2e.py (two real sites over wan_shim, A's rule sends
B's second address into a transparent connection, both engines take version 1 tunnels). A raw
socket in site A sends SYNs that carry the version 1 tunnel option and window toward B's second
address, each from a new port pair and with no socket behind it, as a host on the LAN side could
send them; the engine keeps each as a tunnel flow that has not opened. Three floods, each after
the flows of the one before have timed out: the given count in the given seconds, then ten times
as many over ten times as long, then one at the second flood's rate for --sustain seconds; before
them (unless --no-plain) the first flood's count of plain SYNs, what any SYN flood costs. For
each: the datapath's resident size before, at its highest and at the end, its engine's flows at
their most, and the engine's flow-table refusals (Tcp.FlowNullDiscards), sampled each second.

    ltt_v1_flood.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver \\
        --shim build/tests/stubs/wan_shim [--count 40000 --seconds 2 --sustain 90]
"""

import argparse
import json
import os
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QN_BENCH_DIR", HERE)

from ltt_sets_e2e import (CHANNELS, DISPATCH_MOD_ENGINE, ENGINE_STATS, LAN, LTT_PORT, SHIM_DELAY_MS,  # noqa: E402
                          TRANS_B)
from ltt_sets_e2e import Scenario as LttSets  # noqa: E402
from road_fixture import ns_pids, rss_kib  # noqa: E402

# Sends count SYNs from src to dst in `seconds`, each from a new (source port, destination port)
# pair, through a raw socket (so through the host's output path and the datapath, as a LAN host's
# packets go): with the version 1 tunnel option and window ("v1"), or a plain SYN's options
# ("plain"). Prints "sent N in S s".
LAN_SYN_FLOOD = r"""
import socket, struct, sys, time
src, dst, count, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
v1 = sys.argv[5] == "v1"
opts = bytes([2, 4, 0x05, 0xb4, 1, 3, 3, 7, 1, 1, 4, 2] + ([254, 4, 0x4F, 0x56] if v1 else [1, 1, 1, 1]))
win = 63463 if v1 else 65535
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
sa, da = socket.inet_aton(src), socket.inet_aton(dst)
hl = (20 + len(opts)) // 4 << 4
def fold(t):
    while t >> 16:
        t = (t & 0xffff) + (t >> 16)
    return t
words = lambda b: sum(struct.unpack("!%dH" % (len(b) // 2), b))
# The sum of everything but the ports: pseudo-header, sequence, flags, window, options.
base = fold(words(sa + da) + 6 + 20 + len(opts) + words(struct.pack("!IIBBHHH", 0x5000, 0, hl, 0x02, win, 0, 0) + opts))
ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 40 + len(opts), 0, 0x4000, 64, 6, 0, sa, da)
start, batch = time.monotonic(), 500
for i in range(count):
    sport, dport = 1024 + i % 64000, 20000 + i // 64000
    tcp = struct.pack("!HHIIBBHHH", sport, dport, 0x5000, 0, hl, 0x02, win,
                      ~fold(base + sport + dport) & 0xffff, 0) + opts
    try:
        s.sendto(ip + tcp, (dst, 0))
    except OSError:
        pass
    if i % batch == batch - 1:
        ahead = start + seconds * (i + 1) / count - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
print("sent %d in %.1f s" % (count, time.monotonic() - start), flush=True)
"""


class Flood(LttSets):
    count, seconds, sustain, plain = 40000, 2.0, 90, True

    def engine_stats(self, site):
        """(NumOfFlows, Tcp.FlowNullDiscards, NumOfAccFlows) of the site's engine 0."""
        r = self.in_site(site, *(CHANNELS + ["dispatch", str(site.ports[0]), str(DISPATCH_MOD_ENGINE),
                                             str(ENGINE_STATS), b"engine=0\0".hex()]), timeout=20)
        reply = json.loads(r.stdout)["reply"] if r.returncode == 0 else None
        text = bytes.fromhex(reply[3]).decode(errors="replace") if reply else ""

        def num(name):
            m = re.search(r"^%s\s*=\s*(\d+)" % re.escape(name), text, re.M)
            return int(m.group(1)) if m else 0
        return num("NumOfFlows"), num("Tcp.FlowNullDiscards"), num("NumOfAccFlows")

    def datapath_pid(self, site):
        pids = ns_pids(site.ns, "quiltnet_datapa")
        assert len(pids) == 1, pids
        return pids[0]

    def flood(self, name, count, seconds, settle, kind="v1"):
        a = self.sites["A"]
        pid = self.datapath_pid(a)
        samples = []  # (seconds since the start, RSS KiB, flows, refusals)
        done = threading.Event()
        t0 = time.monotonic()

        def sample():
            while not done.is_set():
                flows, null, _ = self.engine_stats(a)
                samples.append((time.monotonic() - t0, rss_kib(pid), flows, null))
                done.wait(1.0)
        before = rss_kib(pid)
        _, null0, _ = self.engine_stats(a)
        th = threading.Thread(target=sample, daemon=True)
        th.start()
        r = self.in_site(a, "/usr/bin/python3", "-c", LAN_SYN_FLOOD, LAN["A"], TRANS_B, str(count), str(seconds),
                         kind, timeout=seconds * 3 + 120)
        sent = r.stdout.strip()
        time.sleep(settle)
        done.set()
        th.join()
        after = rss_kib(pid)
        peak = max(s[1] for s in samples)
        flows = max(s[2] for s in samples)
        null = max(s[3] for s in samples) - null0
        print("%s: %s; datapath RSS %d KiB before, %d at most (+%.1f MiB), %d at the end; engine flows at most %d, "
              "refused by the full table %d" % (name, sent, before, peak, (peak - before) / 1024.0, after, flows, null),
              flush=True)
        for s in samples:
            print("  %6.1f s  %7d KiB  %6d flows  %7d refused" % (s[0], s[1], s[2], s[3] - null0), flush=True)
        return before, peak, after, flows

    def scenario(self):
        self.step("W relays through wan_shim (%d ms each way, no loss)" % SHIM_DELAY_MS)
        self.shim(SHIM_DELAY_MS, 0)
        self.sites_ready()
        self.transparent_road()
        print("cores %d, load average %s" % (os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3])),
              flush=True)
        # The flows of a flood time out 30 s after their SYN: each flood starts on an emptied table.
        # Plain SYNs first: what any SYN flood costs (the datapath's flows and the engine's plain
        # ones); what the tunnel SYNs add comes on top.
        if self.plain:
            self.flood("%d plain SYNs in %g s" % (self.count, self.seconds), self.count, self.seconds, 35, "plain")
        self.flood("%d SYNs in %g s" % (self.count, self.seconds), self.count, self.seconds, 35)
        self.flood("%d SYNs in %g s" % (self.count * 10, self.seconds * 10), self.count * 10, self.seconds * 10, 35)
        rate = self.count / self.seconds
        if self.sustain:
            self.flood("sustained: %d SYNs a second for %d s" % (rate, self.sustain), int(rate * self.sustain),
                       float(self.sustain), 35)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--shim", required=True)
    ap.add_argument("--count", type=int, default=Flood.count)
    ap.add_argument("--seconds", type=float, default=Flood.seconds)
    ap.add_argument("--sustain", type=int, default=Flood.sustain)
    ap.add_argument("--no-plain", action="store_true", help="skip the plain SYN flood that runs first")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        sys.exit(77)
    Flood.count, Flood.seconds, Flood.sustain, Flood.plain = args.count, args.seconds, args.sustain, not args.no_plain
    sys.exit(Flood(args.quiltnet, args.driver, args.shim).main())

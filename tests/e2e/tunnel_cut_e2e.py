#!/usr/bin/python3
"""End-to-end scenario of an accelerated transfer between two sites through a cut of the path: the
real `quiltnet` in sites A and B (the two-site fixture of ltt_sets_e2e.py, bench/road_fixture.py's
RoadSites), wan_shim in W with 25 ms each way and no loss, connection 5 up, and the rule that sends
the other LAN into it also accelerating its TCP, so that a stream between the hosts is split by both
engines and rides the connection's TCP engine tunnel.

Checked, for a cut of 0.5 s while A's host streams to B's host and one while B's host streams to
A's (the shim takes every frame both ways while it lasts, asked through its control pipe): the
stream runs before the cut (its rate over the half second before is the reference), and within a
few seconds of the cut's end it is back at half that rate or more
(the rate is read over half-second windows, polled; a loaded machine may stretch the figures, never
the verdict of a road that crawls for tens of seconds); the connection stays UP in both sites; the
seconds to half and to 90 % of the rate before are printed. Needs root; exits 77 (skipped)
without it.

    tunnel_cut_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver \\
        --shim build/tests/stubs/wan_shim
"""

import argparse
import os
import re
import select
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The shim fixture of the benchmarks; a copy of tests/ run elsewhere is told where it lies.
sys.path.insert(0, os.environ.get("QN_BENCH_DIR") or os.path.join(HERE, "..", "..", "bench"))

from road_fixture import RoadSites  # noqa: E402
from site_to_site_e2e import LAN  # noqa: E402

CONN_DOWN = 1
DELAY_MS = 25
PORT = 7440
# (cut, sending site, receiving site)
CUTS = ((500, "A", "B"), (500, "B", "A"))
WARM_S = 6  # the stream's window grows before the cut
BACK_WITHIN_S = 5  # after the cut's end, back at half the rate before by then
WINDOW_S = 0.5

# Counts what arrives: "at N T" (bytes so far, time.monotonic()) every 50 ms until the sender ends.
SINK = r"""
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
n, last = 0, 0.0
while True:
    d = c.recv(1 << 16)
    if not d:
        break
    n += len(d)
    t = time.monotonic()
    if t - last >= 0.05:
        print("at", n, "%.6f" % t, flush=True); last = t
print("done", n, flush=True)
"""
# Sends for the given seconds, then closes.
SOURCE = r"""
import socket, sys, time
c = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=10, source_address=(sys.argv[1], 0))
end = time.monotonic() + float(sys.argv[4])
chunk = b"q" * 65536
while time.monotonic() < end:
    c.sendall(chunk)
c.close()
print("sent", flush=True)
"""


class Scenario(RoadSites):
    accelerate = True

    def __init__(self, quiltnet, driver, shim):
        super().__init__(quiltnet, driver, shim)
        self.control = None

    def cut(self, ms):
        """The shim cuts the path both ways for ms; returns (begin, end) on the monotonic clock,
        as the shim saw them."""
        with open(self.control, "w") as f:
            f.write("cut %d\n" % ms)
        times = {}
        deadline = time.monotonic() + ms / 1000.0 + 20
        while "ends" not in times:
            ready, _, _ = select.select([self.shim_proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            assert ready, "the shim told no end of the cut"
            line = self.shim_proc.stdout.readline()
            assert line, "the shim ended"
            m = re.match(r"cut (begins|ends) ([0-9.]+)", line)
            if m:
                times[m.group(1)] = float(m.group(2))
        return times["begins"], times["ends"]

    def through_a_cut(self, ms, src, dst, port):
        self.step("a cut of %d ms both ways while %s's host streams to %s's host: back near its rate soon after"
                  % (ms, src, dst))
        sink = self.spawn(["ip", "netns", "exec", self.sites[dst].ns], "/usr/bin/python3", "-c", SINK, LAN[dst],
                          str(port))
        assert sink.stdout.readline().strip() == "ready", "the sink did not start"
        seconds = WARM_S + ms / 1000.0 + BACK_WITHIN_S + 2
        source = self.spawn(["ip", "netns", "exec", self.sites[src].ns], "/usr/bin/python3", "-c", SOURCE, LAN[src],
                            LAN[dst], str(port), str(seconds))
        marks = []  # (time, bytes)

        def read():
            for line in sink.stdout:
                f = line.split()
                if len(f) == 3 and f[0] == "at":
                    marks.append((float(f[2]), int(f[1])))

        reader = threading.Thread(target=read, daemon=True)
        reader.start()

        def rate(t0, t1):
            """Mbit/s between two times, from the marks around them."""
            inside = [(t, n) for t, n in list(marks) if t0 <= t <= t1]
            if len(inside) < 2 or inside[-1][0] - inside[0][0] < (t1 - t0) / 2:
                return 0.0
            return (inside[-1][1] - inside[0][1]) * 8 / 1e6 / (inside[-1][0] - inside[0][0])

        self.wait("the stream under way", lambda: marks and marks[-1][1] > 0, 30)
        time.sleep(WARM_S)
        begin, end = self.cut(ms)
        before = rate(begin - WINDOW_S, begin)
        assert before > 1.0, "the stream ran at %.2f Mbit/s before the cut" % before
        half = ninety = None
        deadline = end + BACK_WITHIN_S
        while time.monotonic() < deadline and ninety is None:
            time.sleep(0.1)
            now = time.monotonic()
            if now - end < WINDOW_S:
                continue
            r = rate(now - WINDOW_S, now)
            if half is None and r >= 0.5 * before:
                half = now - end
            if r >= 0.9 * before:
                ninety = now - end
        after = rate(end + BACK_WITHIN_S - WINDOW_S, end + BACK_WITHIN_S) if ninety is None else None
        print("a cut of %d ms, %s to %s: %.1f Mbit/s before; half of it %s and 90 %% %s after the cut's end%s" % (
            ms, src, dst, before, "%.1f s" % half if half is not None else "not within %d s" % BACK_WITHIN_S,
            "%.1f s" % ninety if ninety is not None else "not within %d s" % BACK_WITHIN_S,
            "" if after is None else " (%.1f Mbit/s in the last second)" % after), flush=True)
        assert half is not None, "not back at half of %.1f Mbit/s within %d s of the cut's end" % (
            before, BACK_WITHIN_S)
        source.wait(timeout=seconds + 60)
        sink.wait(timeout=60)
        reader.join(timeout=10)

    def scenario(self):
        self.control = os.path.join(self.work, "shim-control")
        os.mkfifo(self.control)
        self.step("W relays through wan_shim (%d ms each way, no loss), cut on request" % DELAY_MS)
        self.shim(DELAY_MS, 0, extra=("--control", self.control))
        self.sites_ready()
        self.step("connection 5 comes UP in both sites; its rule accelerates TCP to the other LAN")
        self.add_conns(0, 1000)
        self.both_up()
        since = time.monotonic()
        for i, (ms, src, dst) in enumerate(CUTS):
            self.through_a_cut(ms, src, dst, PORT + i)
        self.step("the connection stayed UP in both sites through the cuts")
        for site in self.sites.values():
            try:
                seen = self.conn_notices(site, lambda s: any(n[1] == CONN_DOWN for n in s), 1)
            except AssertionError:
                seen = []
            downs = [n for n in seen if n[1] == CONN_DOWN and n[0] >= since]
            assert not downs, (site.name, "went down", [n[1:3] for n in seen])


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--shim", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        sys.exit(77)
    sys.exit(Scenario(args.quiltnet, args.driver, args.shim).main())

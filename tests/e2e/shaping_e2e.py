#!/usr/bin/python3
"""End-to-end scenario of shaping: the real `quiltnet` runs in the desktop namespace A, its peer B
behind it as in the engine scenario, and a raw IMC client inside A (root) drives the datapath:

  - shaper 0 gets 20 Mbit/s out and 10 Mbit/s in over IMC module 15, and the engines' shaper
    switch goes on over IMC module 8;
  - iperf3 from A to B settles within 15 % of 20 Mbit/s (the transmit queue's token buckets) and
    from B to A within 15 % of 10 Mbit/s (pacing of A's acknowledgements; nothing is dropped for
    it);
  - a ping beside a saturating upload keeps a median under 40 ms above an idle one;
  - replacing shaper 0 with 50/50 lifts both directions;
  - the engine's capture, switched on over IMC module 8, records a ping in the engine's LAN and WAN
    files (each echo as it enters and as it leaves the engine), files tshark reads and only root
    may read.

Needs root and iperf3; exits 77 (skipped) without them.

    shaping_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import json
import os
import shutil
import statistics
import struct
import sys

from datapath_e2e import ADDR_B, PING
from engine_e2e import Scenario as EngineScenario
from netns_scenario import run_scenario
from shaper_e2e import IMC_SHAPER, OP_ADD, OP_GET, shaper

IMC_ENGINE, ENGINE_SET = 8, 0
CODE_SHAPER_ENABLE, CODE_PCAP_ENABLE = 6, 10
IPERF_PORT = 5301
SECONDS, OMIT = 8, 3

# One ICMP echo per 100 ms for Count rounds; prints each round trip in ms, or "lost".
PING_RTT = r"""
import os, socket, struct, sys, time
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
dst, count = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
ident = os.getpid() & 0xffff
for seq in range(1, count + 1):
    hdr = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    sent = time.monotonic()
    s.sendto(struct.pack("!BBHHH", 8, 0, csum(hdr + b"rtt"), ident, seq) + b"rtt", (dst, 0))
    got = None
    deadline = sent + 2
    while got is None and time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            pkt, _ = s.recvfrom(2048)
        except socket.timeout:
            break
        ihl = (pkt[0] & 0x0f) * 4
        t, _, _, i, q = struct.unpack("!BBHHH", pkt[ihl:ihl + 8])
        if t == 0 and i == ident and q == seq:
            got = (time.monotonic() - sent) * 1000
    print("%.3f" % got if got is not None else "lost", flush=True)
    time.sleep(max(0, sent + 0.1 - time.monotonic()))
"""


def engine_single(code, value, shaper_id=0):
    """A module-8 record: one setting for every engine."""
    rec = bytearray(104)
    rec[0] = 0  # a single value
    rec[4], rec[5] = code, shaper_id
    struct.pack_into("<I", rec, 8, value)
    return bytes(rec)


class Scenario(EngineScenario):
    def iperf(self, reverse, seconds=SECONDS):
        """Mbit/s the receiver saw over the run after the first OMIT seconds."""
        server = self.spawn(self.netns_exec(self.ns_b), "iperf3", "-s", "-1", "--forceflush", "-B", ADDR_B,
                            "-p", str(IPERF_PORT))
        self.wait("the iperf3 server", lambda: "listening" in server.stdout.readline(), 10)
        args = ["iperf3", "-c", ADDR_B, "-p", str(IPERF_PORT), "-t", str(seconds), "-O", str(OMIT), "-J"]
        if reverse:
            args.append("-R")
        r = self.a(*args, timeout=seconds + OMIT + 30)
        assert r.returncode == 0, "iperf3: %s %s" % (r.stdout[-400:], r.stderr)
        server.wait(timeout=20)
        got = json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"] / 1e6
        print("  iperf3 %s: %.2f Mbit/s" % ("B to A" if reverse else "A to B", got), flush=True)
        return got

    def set_shaper0(self, iport, out_kbps, in_kbps):
        code, ack = self.imc(iport, IMC_SHAPER, OP_ADD, shaper(0, out_kbps, in_kbps))
        assert code == 0, (code, ack.hex())
        code, rec = self.imc(iport, IMC_SHAPER, OP_GET, shaper(0))
        assert code == 0 and struct.unpack_from("<II", rec, 4) == (out_kbps, in_kbps), (code, rec.hex())

    def scenario(self):
        if shutil.which("iperf3") is None:
            print("iperf3 is missing", file=sys.stderr)
            sys.exit(77)
        dport, iport = self.start()

        self.step("shaper 0 at 20 Mbit/s out and 10 Mbit/s in, the engines' shaper switch on")
        self.set_shaper0(iport, 20000, 10000)
        assert self.imc(iport, IMC_ENGINE, ENGINE_SET, engine_single(CODE_SHAPER_ENABLE, 1))[0] == 0
        assert self.imc(iport, IMC_ENGINE, 1, engine_single(CODE_SHAPER_ENABLE, 1))[0] == -22, "only SET"

        self.step("upload settles at 20 Mbit/s, download at 10 Mbit/s")
        up = self.iperf(False)
        assert 17.0 <= up <= 23.0, "upload %.2f Mbit/s, not within 15 %% of 20" % up
        down = self.iperf(True)
        assert 8.5 <= down <= 11.5, "download %.2f Mbit/s, not within 15 %% of 10" % down

        self.step("a ping beside a saturating upload keeps its median under 40 ms above an idle ping's")
        # The idle ping, taken under the same machine load, is the baseline: what the upload may add
        # is the queueing the shaper lets ICMP see, not the scheduling delay of a busy host. The
        # shaper's own queue gives some 20 ms (21-24 ms medians are usual here, 35 ms was seen at
        # load 40); 40 ms is 100 KB at 20 Mbit/s, where a queue left to fill holds hundreds.
        idle = self.a("/usr/bin/python3", "-c", PING_RTT, ADDR_B, "20", timeout=60)
        idle_rtts = [float(x) for x in idle.stdout.split() if x != "lost"]
        assert len(idle_rtts) >= 15, idle.stdout
        baseline = statistics.median(idle_rtts)
        server = self.spawn(self.netns_exec(self.ns_b), "iperf3", "-s", "-1", "--forceflush", "-B", ADDR_B,
                            "-p", str(IPERF_PORT))
        self.wait("the iperf3 server", lambda: "listening" in server.stdout.readline(), 10)
        load = self.spawn(self.netns_exec(self.ns_a), "iperf3", "-c", ADDR_B, "-p", str(IPERF_PORT), "-t", "12")
        r = self.a("/usr/bin/python3", "-c", PING_RTT, ADDR_B, "60", timeout=60)
        load.wait(timeout=30)
        server.wait(timeout=20)
        rtts = [float(x) for x in r.stdout.split() if x != "lost"]
        assert len(rtts) >= 50, r.stdout
        median = statistics.median(rtts[10:])  # after the upload filled its queue
        print("  ping beside the upload: median %.2f ms over %d replies; idle median %.2f ms"
              % (median, len(rtts), baseline), flush=True)
        assert median < 40.0 + baseline, "median %.2f ms, idle %.2f ms" % (median, baseline)

        self.step("shaper 0 replaced with 50/50 lifts both directions")
        self.set_shaper0(iport, 50000, 50000)
        up2, down2 = self.iperf(False), self.iperf(True)
        assert up2 > up * 1.5 and down2 > down * 1.5, (up, up2, down, down2)

        self.step("the engine's capture records a ping entering and leaving the engine")
        assert self.imc(iport, IMC_ENGINE, ENGINE_SET, engine_single(CODE_PCAP_ENABLE, 1))[0] == 0
        r = self.a("/usr/bin/python3", "-c", PING, ADDR_B, "3", timeout=20)
        assert r.stdout.split() == ["reply"] * 3, r.stdout
        assert self.imc(iport, IMC_ENGINE, ENGINE_SET, engine_single(CODE_PCAP_ENABLE, 0))[0] == 0
        folder = os.path.join(self.work, "orvex", "log", "0")
        for kind in ("lan", "wan"):
            path = os.path.join(folder, kind + "0.pcap")
            assert os.stat(path).st_mode & 0o777 == 0o600, path
            r = self.run(["tshark", "-r", path, "-Y", "icmp", "-T", "fields", "-e", "icmp.type"], timeout=60)
            assert r.returncode == 0, r.stderr
            types = r.stdout.split()
            assert types.count("8") >= 3 and types.count("0") >= 3, (kind, types)

        self.step("stop leaves no datapath; exit leaves nothing behind")
        self.stop()
        self.expect_nothing_left()


if __name__ == "__main__":
    run_scenario(Scenario)

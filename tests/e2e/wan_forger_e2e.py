#!/usr/bin/python3
"""End-to-end scenario of a third host that forges a link's responder toward its initiator, on the
sites, bridge and third host C (10.203.0.66) of wan_nat_e2e.py: A's wire reaches the bridge
through wan_shim with 50 ms each way (no NAT), so that the link's round trip is a figure of its
own. Link 7 runs from A (initiator) to B (responder), keep-alive 1 s, time-out 4 s, with a latency
threshold of 50 % for LINK_SRTT; no connection runs over it.

For version 2, then for link 7 anew in version 1:
- A's LINK_UP is acknowledged; then for 20 s C forges, from B's exact address and port toward A's
  link, two replies a second with random stamps and packet counts and both loss fields at 8000, a
  request a second with the loss marker (8000/8000) and one without. Sampled twice a second, the
  latency and jitter of A's link in the link list the agent reads (IMC module 3 op 17) stay those
  of the wire (a 100 ms round trip, within a margin), its send loss stays 0 and its link text
  says UP; A's notify client gets no LINK_UP or LINK_DOWN of link 7, and a LINK_SRTT only with a
  latency within that margin (the wire's own, which a loaded machine stretches); A counts the
  forged replies (rx_link_unasked_reply_drop);
- B is cut off the bridge while C goes on forging a reply and a request a second: LINK_DOWN of
  link 7 from A within the time-out and 2 s, and for 12 s more no LINK_UP while the link text
  says DOWN.
Needs root; exits 77 (skipped) without it.

    wan_forger_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver \\
        --shim build/tests/stubs/wan_shim
"""

import json
import queue
import re
import struct
import time

from datapath_e2e import ADDR_A, ADDR_B, CHANNELS, LINK_B
from netns_scenario import run_scenario
from site_to_site_e2e import IMC_MOD_QNCONN, WAN_ID
from tunnel_link_e2e import (DISPATCH_MOD_QNCONN, LINK_DOWN, LINK_UP, OP_ADD_LINK, OP_ADD_POPIP, OP_GET_LINK_ALL,
                             TYPE_STATE, notice, pop_ip)
from wan_nat_e2e import Scenario as NatScenario
from wan_peer_e2e import OP_DEL_LINK
from wan_stranger_e2e import LINK_ID, PORT

LINK_SRTT = 34
SHIM_MS = 50
KA_TIMEOUT = 4
THRESH = 50
FORGE_SECS, DOWN_SECS = 20, 12
# What A's link may report while C forges: the wire's round trip (the relay's delay both ways) with
# room for a loaded machine, smoothed and of one sample, and the jitter of a loaded machine. A
# forged stamp reads as seconds.
RTT_LOW, RTT_HIGH, RTT_HIGH_RT = 2 * SHIM_MS - 5, 2 * SHIM_MS + 60, 2 * SHIM_MS + 150
JITTER_HIGH, JITTER_HIGH_RT = 60, 150

# C in B's name: raw IPv4/UDP datagrams from B's address and port toward A's link in the link's
# wire version, each second `replies` replies (sequence 0) with random stamps and packet counts and
# both loss fields at 8000, `marked` requests with the loss marker and `plain` requests without,
# spread over the second, for `seconds` seconds. It prints "ready" when it starts, and at the end
# how many of each it sent, as JSON.
FORGE_SH = r"""
import json, os, socket, struct, sys, time
src, sport, dst, dport, version, link, replies, marked, plain, seconds = (
    sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]),
    int(sys.argv[7]), int(sys.argv[8]), int(sys.argv[9]), float(sys.argv[10]))

def message(reply, loss):
    stamp, count, both = os.urandom(8), os.urandom(4), loss.to_bytes(2, "big") * 2
    if version == 1:
        return (bytes([0x3A, 0, 0, 0, 0, 0, 0, 0, 1 if reply else 0, 0x70]) + bytes(6) + stamp +
                link.to_bytes(4, "big") + count + both)
    header = bytes([0x40, 9, 0, 0, 34 if reply else 33, 0, 0, link, 0, 0, 0, 0])
    return header + bytes(4) + count + both + bytes(4) + stamp

raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)

def send(payload):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, socket.inet_aton(src),
                     socket.inet_aton(dst))
    raw.sendto(ip + udp, (dst, 0))

plan = ["reply"] * replies + ["marked"] * marked + ["plain"] * plain
sent = {kind: 0 for kind in ("reply", "marked", "plain")}
print("ready", flush=True)
start = time.monotonic()
second = 0
while second < seconds:
    for i, kind in enumerate(plan):
        at = start + second + i / len(plan)
        if at >= start + seconds:
            break
        time.sleep(max(0.0, at - time.monotonic()))
        send(message(kind == "reply", 0 if kind == "plain" else 8000))
        sent[kind] += 1
    second += 1
print(json.dumps(sent), flush=True)
"""


def link_rec(responder, version):
    """QN_CONF_LINK of link 7 (C2P, WAN 2, port 4790 both ends) in the wire version, keep-alive 1 s,
    time-out KA_TIMEOUT, latency threshold THRESH %."""
    flags = (1 << 2) | (1 if responder else 0)
    return struct.pack("<IB3xIBBBBIIHHIIBB2x", LINK_ID << 8, flags, 0, THRESH, version, WAN_ID, 0, 0, 0, PORT, PORT,
                       0, 0, 1, KA_TIMEOUT)


class Scenario(NatScenario):
    version = 2

    def site_link(self, site):
        """The other site's address and link 7 in the round's version (B the responder)."""
        code, _ = self.site_imc(site, IMC_MOD_QNCONN, OP_ADD_POPIP, pop_ip(0, ADDR_B if site.name == "A" else ADDR_A))
        assert code == 0, (site.name, code)
        self.link_imc(site, OP_ADD_LINK, link_rec(site.name == "B", self.version))

    # ---- what a user of A sees ---------------------------------------------------------------

    def figures(self):
        """A's link 7 in the link list the agent reads: latency and jitter (smoothed, real-time) in
        ms, receive and send loss (smoothed, real-time) in permille; and its state from the link
        text."""
        code, data = self.site_imc(self.sites["A"], IMC_MOD_QNCONN, OP_GET_LINK_ALL)
        assert code == 0, code
        for i in range(struct.unpack_from("<I", data, 4)[0]):
            rec = 20 + 136 * i
            if struct.unpack_from("<I", data, rec + 44)[0] >> 8 != LINK_ID:
                continue
            jit, jit_rt, lat, lat_rt, rcv, snd, rcv_rt, snd_rt = struct.unpack_from("<8H", data, rec + 88)
            m = re.search(r"State: (\w+)", self.text(self.sites["A"], 12, "LinkId=%d" % LINK_ID))
            return {"lat": lat / 8, "lat_rt": lat_rt / 8, "jit": jit / 8, "jit_rt": jit_rt / 8, "rcv": rcv / 8,
                    "rcv_rt": rcv_rt / 8, "snd": snd / 8, "snd_rt": snd_rt / 8, "state": m.group(1) if m else "?"}
        raise AssertionError("no link %d in A" % LINK_ID)

    @staticmethod
    def real(f):
        """The figures are the wire's: round trip, jitter and send loss."""
        return (RTT_LOW <= f["lat"] <= RTT_HIGH and RTT_LOW <= f["lat_rt"] <= RTT_HIGH_RT and f["jit"] <= JITTER_HIGH
                and f["jit_rt"] <= JITTER_HIGH_RT and f["snd"] == 0 and f["snd_rt"] == 0)

    def drain(self):
        """The notices of link 7 that reached A's notify client so far: (arrival, type, value, body)."""
        lines = self.stamp_lines(self.sites["A"].listener)
        out = []
        while True:
            try:
                at, line = lines.get_nowait()
            except queue.Empty:
                return out
            assert line, "A's notify client ended"
            msg = json.loads(line)
            if "frame" not in msg or tuple(msg["frame"][:2]) != (DISPATCH_MOD_QNCONN, TYPE_STATE):
                continue
            t, link_id, value = notice(bytes.fromhex(msg["frame"][2]))
            if link_id == LINK_ID and t in (LINK_UP, LINK_DOWN, LINK_SRTT):
                out.append((at, t, value, msg["frame"][2]))

    def new_listener(self):
        """A's notify client anew (each lives a few minutes)."""
        a = self.sites["A"]
        a.listener.kill()
        a.listener.wait()
        a.listener = self.spawn(a.prefix(), *(CHANNELS + ["notify", str(a.ports[1]), "300"]))
        self.stamp_lines(a.listener)

    def cut_b(self, cut):
        """Takes B's port off the bridge (B falls silent and hears nothing), or puts it back."""
        args = ["nomaster"] if cut else ["master", "br0", "up"]
        self.run(["ip", "-n", self.ns_w, "link", "set", "w" + LINK_B] + args, check=True)

    def forge(self, replies, marked, plain, seconds):
        """FORGE_SH in C's namespace, started."""
        p = self.spawn(["ip", "netns", "exec", self.ns_x], "/usr/bin/python3", "-c", FORGE_SH, ADDR_B, str(PORT),
                       ADDR_A, str(PORT), str(self.version), str(LINK_ID), str(replies), str(marked), str(plain),
                       str(seconds))
        assert p.stdout.readline().strip() == "ready", "forger"
        return p

    # ---- one version ------------------------------------------------------------------------

    def up(self, added):
        """Link 7, added in both sites at the monotonic time added, UP in A with the wire's figures;
        its LINK_UP acknowledged."""
        a = self.sites["A"]
        v = "version %d" % self.version
        self.step("%s: link 7 UP in A, LINK_UP acknowledged, its figures those of the wire" % v)
        # Every LINK_UP is acknowledged: the acknowledgement names the value, which only the link's
        # own notice carries, so that the notice is not repeated while C forges.
        seen = self.link_notices(a, lambda s: any(n[1] == LINK_UP and n[2] == LINK_ID and n[0] >= added for n in s),
                                 20)
        for n in seen:
            if n[1] == LINK_UP:
                self.site_ack(a, n[4])
        self.wait("A's link 7 reporting the wire's round trip", lambda: self.real(self.figures()), 15)
        print("%s: A's link 7 before the forger: %s" % (v, self.figures()), flush=True)

    def forged_up(self):
        """C forging replies and requests in B's name leaves A's live link as it is."""
        a = self.sites["A"]
        v = "version %d" % self.version
        unasked = self.counter(a, "rx_link_unasked_reply_drop")
        self.drain()
        self.step("%s: for %d s C forges from B's address and port two replies a second with random stamps and "
                  "both loss fields at 8000, a request with the loss marker and one without: A's link keeps the "
                  "wire's figures, stays UP and sends no notice" % (v, FORGE_SECS))
        forger = self.forge(2, 1, 1, FORGE_SECS)
        began = time.monotonic()
        samples = []
        while forger.poll() is None:
            samples.append(self.figures())
            time.sleep(0.5)
        sent = json.loads(forger.stdout.read().strip().splitlines()[-1])
        time.sleep(1)
        notices = self.drain()
        worst = {k: max(s[k] for s in samples) for k in samples[0] if k != "state"}
        print("%s: C sent %s; %d samples of A's link 7, highest %s, least latency %.1f ms; notices %s" % (
            v, sent, len(samples), worst, min(min(s["lat"], s["lat_rt"]) for s in samples),
            ["%d %d at %.1f s" % (n[1], n[2], n[0] - began) for n in notices]), flush=True)
        off = [s for s in samples if not self.real(s)]
        assert not off, "%s: A's link 7 reported what it did not measure: %d of %d samples, first %s" % (
            v, len(off), len(samples), off[0])
        assert all(s["state"] == "UP" for s in samples), (v, [s["state"] for s in samples])
        # A latency change of the wire itself may be reported: with the latency the link measured.
        forged = [n for n in notices if n[1] != LINK_SRTT or not RTT_LOW <= n[2] <= RTT_HIGH]
        assert not forged, "%s: notices of link 7 while C forged: %s" % (v, [n[1:3] for n in notices])
        counted = self.counter(a, "rx_link_unasked_reply_drop") - unasked
        assert counted >= sent["reply"] // 2, (v, "forged replies counted", counted, sent)

    def forged_down(self):
        """C forging replies and requests in B's name keeps no dead link UP."""
        a = self.sites["A"]
        v = "version %d" % self.version
        self.step("%s: B cut off while C forges a reply and a request a second: LINK_DOWN from A within the time-out "
                  "and 2 s, then no LINK_UP for %d s" % (v, DOWN_SECS))
        cut = time.monotonic()
        self.cut_b(True)
        forger = self.forge(1, 0, 1, KA_TIMEOUT + 3 + DOWN_SECS)
        try:
            seen = self.link_notices(a, self.has(LINK_DOWN, LINK_ID), KA_TIMEOUT + 3)
            down = [n for n in seen if n[1] == LINK_DOWN][0][0] - cut
            print("%s: LINK_DOWN %.1f s after the cut" % (v, down), flush=True)
            assert down <= KA_TIMEOUT + 2, (v, down)
            assert not [n for n in seen if n[1] == LINK_UP], (v, [n[1:4] for n in seen])
            self.drain()
            states = []
            end = time.monotonic() + DOWN_SECS
            while time.monotonic() < end:
                states.append(self.figures()["state"])
                time.sleep(0.5)
            notices = self.drain()
            assert not [n for n in notices if n[1] == LINK_UP], (v, [n[1:3] for n in notices])
            assert set(states) == {"DOWN"}, (v, states)
        finally:
            forger.kill()
            forger.wait()
            self.cut_b(False)

    def rounds(self, added):
        self.up(added)
        self.forged_up()
        self.forged_down()

    def scenario(self):
        self.shim(SHIM_MS)
        self.sites_ready()
        self.rounds(0.0)

        self.step("link 7 anew in version 1 in both sites")
        for site in self.sites.values():
            self.link_imc(site, OP_DEL_LINK, link_rec(site.name == "B", 2))
        self.version = 1
        self.new_listener()
        added = time.monotonic()
        for site in self.sites.values():
            self.link_imc(site, OP_ADD_LINK, link_rec(site.name == "B", 1))
        self.rounds(added)


if __name__ == "__main__":
    run_scenario(Scenario, paths=("driver", "shim"))

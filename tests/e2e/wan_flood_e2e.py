#!/usr/bin/python3
"""End-to-end scenario of floods forged in a site's name: the two sites, bridge and third host X
(10.203.0.66) of wan_stranger_e2e.py, connection 5 over link 7 (A active, B passive, ESP suite 3,
keep-alive 1 s, time-out 3 s) UP with pings through it.

Each flood runs for 2 s at the full rate of a raw sender in X's namespace (tens of thousands of
datagrams a second, far above the 2,048 keep-alives a connection answers a second), then A pings
B's LAN address 40 times in the 2 s after it. Checked for each: every ping answered but for what
the path loses without a flood (40 pings of the control, before the first flood), no notice of
connection 5 at either site (a keep-alive time-out, a DOWN) from the flood's start to the pings'
end, the connection UP at both sites, and neither site's loss figures at the cap of a sample
(what a sample of forged counts reads). Both sites give the MAC of connection 5's keys with every
control message, so each end refuses, unanswered, whatever comes without a right one
(rx_conn_unbelieved_drop), before its ceiling. The floods, version 2: keep-alives of connection 5
forged from A's exact address and port toward B; echoes of connection 5 forged from B's address
and port toward A; path-change requests of connection 5 forged from A toward B with the
connection's path stamp. Then connection 5 anew in version 1, UP with pings, and its keep-alives
forged from A toward B right after A believed its first echo, before its keep-alive carries the
cookie back (B heard A's MAC with its first keep-alive).
Needs root; exits 77 (skipped) without it.

    wan_flood_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import argparse
import json
import os
import queue
import re
import sys
import time

from datapath_e2e import ADDR_A, ADDR_B
from site_to_site_e2e import LAN
from tunnel_link_e2e import DISPATCH_MOD_QNCONN, TYPE_STATE, notice
from wan_stranger_e2e import LABEL, LINK_ID, PORT, SUITE, Scenario as StrangerScenario

STAMP = 2000
FLOOD_SECS = 2
PINGS, PING_INTERVAL = 40, "0.05"


def keepalive_v2(from_passive):
    """A version-2 keep-alive of connection 5 over link 7, sequence 0, as a third party forges it:
    any packet count and stamp (the same in each, as a raw sender repeats one datagram), no
    cookie; from_passive: an echo in the passive end's name."""
    ctrl = bytearray(24)
    ctrl[2:4] = (1400).to_bytes(2, "big")
    ctrl[4:8] = (123456).to_bytes(4, "big")
    ctrl[16:24] = os.urandom(8)
    return bytes([0x50 if from_passive else 0x40, 9, 0, 0, 65, 0, 0, LINK_ID]) + LABEL.to_bytes(4, "big") + bytes(ctrl)


def keepalive_v1():
    """A version-1 keep-alive of connection 5 from the active end: the 8-byte header (control,
    header type 2) and the 24-byte message (command 4, length 6 words)."""
    msg = bytearray(24)
    msg[0], msg[1] = 4, 6 << 4
    msg[8:16] = os.urandom(8)
    msg[16:20] = (123456).to_bytes(4, "big")
    return bytes([0x2A, 0, 0, 0]) + LABEL.to_bytes(4, "big") + bytes(msg)


def path_change_request():
    """A version-2 path-change request of connection 5 from the active end over link 7: the probe
    header (one link, its path stamp, the IPv6-flow capability kept), no parameter extension."""
    probe = bytearray(40)
    probe[1] = (1 << 5) | 0x02
    probe[2:4] = (1500).to_bytes(2, "big")
    probe[4:8] = LABEL.to_bytes(4, "big")
    probe[8:16] = STAMP.to_bytes(8, "big")
    probe[16:20] = LINK_ID.to_bytes(4, "big")
    return bytes([0x40, (12 + len(probe)) // 4, 0, 0, 51, 0, 0, LINK_ID, 0, 0, 0, 0]) + bytes(probe)


class Scenario(StrangerScenario):
    def conn_notices_now(self, site):
        """The notices of connection 5 that reached the site's notify client so far: (type, value)."""
        lines = self.stamp_lines(site.listener)
        out = []
        while True:
            try:
                _, line = lines.get_nowait()
            except queue.Empty:
                return out
            assert line, "%s's notify client ended" % site.name
            msg = json.loads(line)
            if "frame" not in msg or tuple(msg["frame"][:2]) != (DISPATCH_MOD_QNCONN, TYPE_STATE):
                continue
            t, cid, value = notice(bytes.fromhex(msg["frame"][2]))
            if cid == LABEL and t < 32:
                out.append((t, value))

    def state(self, site):
        """Connection 5's state in the site, with its send and receive loss figures (smoothed,
        real-time) in 1/1000 as its report has them."""
        text = self.text(site, 16)
        state = text.split("State: ", 1)[1].split()[0] if "State: " in text else "?"
        loss = {k: tuple(int(v) for v in (sm, rt)) for k, sm, rt in
                re.findall(r"(Tx|Rx)-Loss\(sm/rt\): (\d+),(\d+)", text)}
        return state, loss

    def pings_after(self):
        """Echo replies of PINGS pings from A's LAN address to B's, one every PING_INTERVAL s."""
        return self.pings(PINGS, PING_INTERVAL)

    def count_answers(self):
        """A counting rule in each site's raw table for the frames from the other site's tunnel
        port, which sees them before anything else there (a forged frame goes to the other site)."""
        for site, peer in (("A", ADDR_B), ("B", ADDR_A)):
            self.in_site(self.sites[site], "iptables", "-t", "raw", "-I", "PREROUTING", "-s", peer, "-p", "udp",
                         "--sport", str(PORT), "-m", "comment", "--comment", "qn-answer-count", check=True)

    def frames_from_peer(self, site):
        r = self.in_site(site, "iptables", "-t", "raw", "-nvxL", "PREROUTING", check=True)
        for line in r.stdout.splitlines():
            if "qn-answer-count" in line:
                return int(line.split()[0])
        raise AssertionError(r.stdout)

    def flood(self, what, src, dst, payload, answers, counter=None):
        """FLOOD_SECS s of payload from src:PORT to dst:PORT at the sender's full rate, then the
        pings right after it: all answered but what the control lost, no notice of connection 5,
        UP at both sites; the flooded site sends the forged one at most answers frames meanwhile;
        counter (site, name): a counter the flood must raise."""
        a, b = self.sites["A"], self.sites["B"]
        self.step("%s for %d s, then %d pings right after it" % (what, FLOOD_SECS, PINGS))
        for site in (a, b):
            self.conn_notices_now(site)
        before = self.counter(*counter) if counter else 0
        forged = a if src == ADDR_A else b
        frames = self.frames_from_peer(forged)
        began = time.monotonic()
        sent = self.x_send(src, PORT, dst, payload, count=0, seconds=FLOOD_SECS)
        ended = time.monotonic()
        drawn = self.frames_from_peer(forged) - frames
        got = self.pings_after()
        notices = {site.name: self.conn_notices_now(site) for site in (a, b)}
        figures = {site.name: self.state(site) for site in (a, b)}
        states = {name: f[0] for name, f in figures.items()}
        raised = self.counter(*counter) - before if counter else 0
        print("%s: %d datagrams in %.1f s (%d a second), %d frames to %s meanwhile; %d of %d pings answered "
              "after it; notices %s; states and losses %s%s" % (
                  what, sent, ended - began, sent / max(ended - began, 0.1), drawn, forged.name, got, PINGS, notices,
                  figures, "; %s +%d" % (counter[1], raised) if counter else ""), flush=True)
        assert drawn <= answers, (what, drawn, answers)
        # A sample of forged counts reads the cap of a sample (25 %); the path loses nothing.
        assert all(rt < 250 for _, loss in figures.values() for _, rt in loss.values()), (what, figures)
        assert got >= self.control, (what, got, self.control, "\n".join(
            "%s:\n%s" % (s.name, self.text(s, 16)) for s in (a, b)))
        assert notices == {"A": [], "B": []}, (what, notices)
        assert states == {"A": "UP", "B": "UP"}, (what, states)
        if counter:
            assert raised > 0, (what, counter, raised)

    def echo_tick(self):
        """The second tick of the last keep-alive echo A believed."""
        text = self.text(self.sites["A"], 16)
        return text.split("Keepalive Ts(snd/rcv): ", 1)[1].split()[0].split(",")[1]

    def connection_up(self, version, stamp):
        self.step("connection 5 in version %d with ESP suite %d in both sites; CONN_UP from both; pings through it; "
                  "A believes echoes of its keep-alives" % (version, SUITE))
        self.add_conns(SUITE, stamp, version)
        self.both_up()
        self.wait("pings through connection 5", lambda: self.pings(5, "0.1") == 5, 20)
        # An echo of a later second than the one it came UP in: A carries B's cookie from then on.
        up = self.echo_tick()
        self.wait("an echo A believes after the connection came up", lambda: self.echo_tick() != up, 10)

    def scenario(self):
        a, b = self.sites["A"], self.sites["B"]
        started = time.monotonic()
        self.sites_ready()
        self.connection_up(2, STAMP)
        self.step("the control: %d pings without a flood" % PINGS)
        self.control = self.pings_after()
        print("control: %d of %d pings answered" % (self.control, PINGS), flush=True)
        assert self.control >= PINGS - 2, self.control

        self.count_answers()
        # What a flooded site sends meanwhile: its own few; nothing in answer to what comes without
        # the MAC of the connection's keys.
        own = 100
        self.flood("keep-alives of connection 5 forged from A's address and port toward B", ADDR_A, ADDR_B,
                   keepalive_v2(False), own, (b, "rx_conn_unbelieved_drop"))
        self.flood("echoes of connection 5 forged from B's address and port toward A", ADDR_B, ADDR_A,
                   keepalive_v2(True), own, (a, "rx_conn_unbelieved_drop"))
        self.flood("path-change requests of connection 5 forged from A toward B", ADDR_A, ADDR_B,
                   path_change_request(), own, (b, "rx_conn_unbelieved_drop"))

        self.step("connection 5 deleted in both sites")
        self.del_conns(STAMP + 500)
        self.wait("no pings through the deleted connection", lambda: self.pings(3, "0.1") == 0, 10)
        self.connection_up(1, STAMP + 1000)
        self.flood("version-1 keep-alives of connection 5 forged from A's address and port toward B", ADDR_A,
                   ADDR_B, keepalive_v1(), own, (b, "rx_conn_unbelieved_drop"))
        print("scenario: %.0f s" % (time.monotonic() - started), flush=True)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--driver", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        sys.exit(77)
    sys.exit(Scenario(args.quiltnet, args.driver).main())

#!/usr/bin/python3
"""End-to-end scenario of blind third parties against a responder link: the sites, bridge and third
host C (10.203.0.66) of wan_peer_e2e.py. C sees nothing the sites send each other; it is the
configured peer of B's link 8 (another site, at its port 4790), which keeps its address in B's
qn_whitelist, and speaks to A's link from other ports.

- A moves (no NAT): its WAN address changes from 10.203.0.1 to 10.203.0.11, the port stays 4790
  (its tunnel's datagrams leave from the new address, which B's qn_whitelist holds as the agent's
  list would, and nothing sent to the old address reaches A any more), while C forges a link
  request a second from A's old address and port: B's link 7 (no keys) takes A at its new address
  within its time-out (5 s) and 3 s, B and A's links are UP and A's link gets replies in two
  seconds; A moved back, B follows. Version 2, then link 7 anew in version 1.
- On link 7 with connection 5 (ESP suite 3, HMAC-SHA-256) in both sites, which A proves: C asks for
  link 7 from its own address and answers each challenge with a proof whose first 4 bytes are
  right (the HMAC that Python computes from the configured key, of "QNIR", the challenge's nonce
  and the link id) and whose last 4 are wrong: for 6 s B's link 7 stays A's. Then, as the control,
  the whole proof right with its echo's MAC under the key (A gives a MAC, so a proof without one
  takes nothing from it): C takes link 7 within 6 s; C silent, A proves and takes it back, and pings
  cross connection 5. Version 2, then link 7 and connection 5 anew in version 1.
Needs root; exits 77 (skipped) without it.

    wan_blind_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import re
import socket
import struct
import time

from datapath_e2e import ADDR_A, ADDR_B, LINK_A
from netns_scenario import run_scenario
from site_to_site_e2e import IMC_MOD_QNCONN, SUITES, WAN_ID
from tunnel_link_e2e import OP_ADD_LINK, OP_ADD_POPIP, OP_GET_LINK_ALL, pop_ip
from wan_nat_e2e import FORGER_SH
from wan_peer_e2e import C_LINK, C_SITE, OP_DEL_LINK, Scenario as PeerScenario, link_record
from wan_stranger_e2e import ADDR_X, LINK_ID, PORT

ADDR_NEW = "10.203.0.11"
KA_TIMEOUT = 5
C_PORT = 4792
GUESS_SECS = 6
KEYED_SUITE = 3

# C with the key of a connection over the link, or guessing: from its own address and port it asks
# for the link twice a second in the wire version and answers each challenge with an echo carrying
# the proof it computes (HMAC-SHA-256 under the key, given in hex, of "QNIR", the challenge's nonce
# and the link id), all 8 bytes right and the echo's trailer MAC under the key, as this build sends
# it ("right"; a proof alone takes no link from a peer that gives a MAC), or the first 4 right and
# the last 4 flipped ("wrong"). It prints how many challenges it answered when its time is up.
PROOF_SH = r"""
import hashlib, hmac, select, socket, sys, time
me, port, peer, dport, version, link, key, mode, seconds = (
    sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]),
    bytes.fromhex(sys.argv[7]), sys.argv[8], float(sys.argv[9]))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((me, port))
if version == 1:
    req = bytes([0x3A, 0, 0, 0, 0, 0, 0, 0, 0, 0x70]) + bytes(14) + link.to_bytes(4, "big") + bytes(8)
    # The challenge's type byte and nonce, the echo's type, where the proof's two halves go.
    kind_at, kind, nonce_at, echo_kind, first_at, second_at = 8, 7, 16, 8, 12, 28
else:
    req = bytes([0x40, 9, 0, 0, 33, 0, 0, link, 0, 0, 0, 0]) + bytes(24)
    kind_at, kind, nonce_at, echo_kind, first_at, second_at = 4, 35, 28, 36, 24, 16
answered = 0
end = time.monotonic() + seconds
next_req = 0.0
while time.monotonic() < end:
    now = time.monotonic()
    if now >= next_req:
        s.sendto(req, (peer, dport))
        next_req = now + 0.5
    if not select.select([s], [], [], 0.05)[0]:
        continue
    d = bytearray(s.recvfrom(2048)[0])
    if len(d) < 36 or d[kind_at] != kind or (version == 1 and d[0] != 0x3A):
        continue
    mac = hmac.new(key, b"QNIR" + bytes(d[nonce_at:nonce_at + 8]) + link.to_bytes(4, "big"), hashlib.sha256).digest()
    d[kind_at] = echo_kind
    d[first_at:first_at + 4] = mac[:4]
    d[second_at:second_at + 4] = mac[4:8] if mode == "right" else bytes(b ^ 0xFF for b in mac[4:8])
    if mode == "right":
        # The trailer of this build's echo with its MAC under the key: "QNCT", the kind (an echo),
        # the link id, the message with the fields a hop rewrites zeroed, and the trailer's head.
        canon = bytearray(d)
        if version == 2:
            canon[3] = 0
            canon[5:9] = bytes(4)
        else:
            canon[4] = 0
        head = bytes([0x51, 0x54, 0x11, 4]) + (0xC0C0).to_bytes(4, "big") + (answered + 1).to_bytes(4, "big") + bytes(8)
        d += head + hmac.new(key, b"QNCT" + bytes([4]) + link.to_bytes(4, "big") + bytes(canon) + head,
                             hashlib.sha256).digest()[:8]
    s.sendto(bytes(d), (peer, dport))
    answered += 1
print(answered, flush=True)
"""


def link_rec(responder, version):
    """QN_CONF_LINK of link 7 (C2P, WAN 2, port 4790 both ends) in the wire version, keep-alive 1 s,
    time-out KA_TIMEOUT."""
    flags = (1 << 2) | (1 if responder else 0)
    return struct.pack("<IB3xIBBBBIIHHIIBB2x", LINK_ID << 8, flags, 0, 0, version, WAN_ID, 0, 0, 0, PORT, PORT, 0, 0,
                       1, KA_TIMEOUT)


def request(version):
    """A link request of link 7 in the wire version, without the loss marker."""
    if version == 1:
        return bytes([0x3A, 0, 0, 0, 0, 0, 0, 0, 0, 0x70]) + bytes(14) + LINK_ID.to_bytes(4, "big") + bytes(8)
    return bytes([0x40, 9, 0, 0, 33, 0, 0, LINK_ID, 0, 0, 0, 0]) + bytes(24)


class Scenario(PeerScenario):
    def b_peer(self):
        """The source B's link 7 holds, as the link list the agent reads gives it."""
        code, data = self.site_imc(self.sites["B"], IMC_MOD_QNCONN, OP_GET_LINK_ALL)
        assert code == 0, code
        for i in range(struct.unpack_from("<I", data, 4)[0]):
            rec = 20 + 136 * i
            if struct.unpack_from("<I", data, rec + 44)[0] >> 8 == LINK_ID:
                ip = socket.inet_ntoa(struct.pack("!I", struct.unpack_from("<I", data, rec + 20)[0]))
                return "%s:%d" % (ip, struct.unpack_from("<H", data, rec + 44 + 26)[0])
        raise AssertionError("no link %d in B" % LINK_ID)

    def state(self, site):
        m = re.search(r"State: (\w+)", self.text(site, 12, "LinkId=%d" % LINK_ID))
        return m.group(1) if m else "?"

    def both_links_up(self, peer, what, timeout):
        """B's link 7 holds peer and is UP, and so is A's."""
        a, b = self.sites["A"], self.sites["B"]
        try:
            self.wait("B's link 7 UP toward %s and A's UP (%s)" % (peer, what),
                      lambda: self.b_peer() == peer and self.state(b) == "UP" and self.state(a) == "UP", timeout)
        except AssertionError:
            print("%s:\nB's link 7:\n%s\nA's link 7:\n%s\nB's counters:\n%s" % (
                what, self.text(b, 12, "LinkId=%d" % LINK_ID), self.text(a, 12, "LinkId=%d" % LINK_ID),
                self.text(b, 20)), flush=True)
            raise

    def answered(self, seconds):
        """The distinct seconds in which A's link 7 got a reply within the time given."""
        ticks = set()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ticks.add(self.reply_tick(self.sites["A"], LINK_ID))
            time.sleep(0.2)
        return len(ticks)

    def move(self, on):
        """A's tunnel datagrams leave from ADDR_NEW (same port), and nothing sent to its old address
        reaches it; or A as it was."""
        a = self.sites["A"]
        op = "-A" if on else "-D"
        self.in_site(a, "iptables", "-t", "nat", op, "POSTROUTING", "-o", LINK_A, "-s", ADDR_A, "-p", "udp", "--sport",
                     str(PORT), "-j", "SNAT", "--to-source", "%s:%d" % (ADDR_NEW, PORT), check=True)
        self.in_site(a, "iptables", "-t", "raw", op, "PREROUTING", "-i", LINK_A, "-d", ADDR_A, "-p", "udp", "--dport",
                     str(PORT), "-j", "DROP", check=True)
        self.flush_conntrack(a)

    # ---- a moved peer's old source forged --------------------------------------------------

    def moved(self, version):
        a, b = self.sites["A"], self.sites["B"]
        v = "version %d" % version
        old, new = "%s:%d" % (ADDR_A, PORT), "%s:%d" % (ADDR_NEW, PORT)
        self.both_links_up(old, v + ", before the move", 20)
        self.step("%s: C forges a request a second from A's address and port; A moves to %s: B's link 7 takes A "
                  "there within %d s, and A's link gets replies" % (v, ADDR_NEW, KA_TIMEOUT + 3))
        forger = self.spawn(["ip", "netns", "exec", self.ns_x], "/usr/bin/python3", "-c", FORGER_SH, ADDR_A, str(PORT),
                            ADDR_B, str(PORT), request(version).hex())
        assert forger.stdout.readline().strip() == "ready", "forger"
        try:
            time.sleep(1.5)
            moved = time.monotonic()
            self.move(True)
            try:
                self.wait("B's link 7 toward A at %s (%s)" % (new, v), lambda: self.b_peer() == new, KA_TIMEOUT + 3)
            except AssertionError:
                print("%s: B's link 7:\n%s\nB's counters:\n%s" % (v, self.text(b, 12, "LinkId=%d" % LINK_ID),
                                                                  self.text(b, 20)), flush=True)
                raise
            print("%s: B's link 7 took A at %s %.1f s after the move" % (v, new, time.monotonic() - moved), flush=True)
            self.both_links_up(new, v + ", moved", 5)
            got = self.answered(2.5)
            assert got >= 2, (v, "seconds with a reply in A", got, self.text(a, 12, "LinkId=%d" % LINK_ID))
        finally:
            forger.kill()
            forger.wait()
        self.step("%s: A back at its address: B follows" % v)
        self.move(False)
        self.both_links_up(old, v + ", moved back", 15)

    # ---- a proof half right ----------------------------------------------------------------

    def half_proof(self, stamp):
        a = self.sites["A"]
        v = "version %d" % self.version
        self.step("%s: connection 5 with ESP suite %d over link 7 in both sites; CONN_UP from both; pings" % (
            v, KEYED_SUITE))
        self.add_conns(KEYED_SUITE, stamp, self.version)
        self.both_up()
        self.wait("pings through connection 5 (%s)" % v, lambda: self.pings(3, "0.2") == 3, 20)
        # A proves within a second or two of B's next request for its proof.
        time.sleep(3)
        self.both_links_up("%s:%d" % (ADDR_A, PORT), v + ", keyed", 10)

        self.step("%s: C answers each challenge with the first 4 bytes of the proof right and the last 4 wrong: "
                  "for %d s B's link 7 stays A's" % (v, GUESS_SECS))
        proc = self.spawn(["ip", "netns", "exec", self.ns_x], "/usr/bin/python3", "-c", PROOF_SH, ADDR_X, str(C_PORT),
                          ADDR_B, str(PORT), str(self.version), str(LINK_ID), SUITES[KEYED_SUITE][1].hex(), "wrong",
                          str(GUESS_SECS))
        peers = []
        while proc.poll() is None:
            peers.append(self.b_peer())
            time.sleep(0.3)
        guesses = int(proc.stdout.read().split()[0])
        print("%s: C answered %d challenges with half a proof; B's link 7 held %s" % (v, guesses, sorted(set(peers))),
              flush=True)
        assert set(peers) == {"%s:%d" % (ADDR_A, PORT)}, (v, peers)
        assert guesses >= GUESS_SECS, (v, "challenges C answered", guesses)

        self.step("%s: the control: C answers with the whole proof right and takes link 7; silent again, A takes "
                  "it back and pings cross" % v)
        proc = self.spawn(["ip", "netns", "exec", self.ns_x], "/usr/bin/python3", "-c", PROOF_SH, ADDR_X, str(C_PORT),
                          ADDR_B, str(PORT), str(self.version), str(LINK_ID), SUITES[KEYED_SUITE][1].hex(), "right",
                          str(GUESS_SECS))
        try:
            self.wait("C taking link 7 with the whole proof (%s)" % v,
                      lambda: self.b_peer() == "%s:%d" % (ADDR_X, C_PORT), GUESS_SECS)
        finally:
            proc.wait(timeout=GUESS_SECS + 20)
        self.both_links_up("%s:%d" % (ADDR_A, PORT), v + ", after the control", 15)
        self.wait("pings through connection 5 after the control (%s)" % v, lambda: self.pings(3, "0.2") == 3, 20)
        self.del_conns(stamp + 500)

    def scenario(self):
        a, b = self.sites["A"], self.sites["B"]
        self.sites_ready()
        # C is the configured peer of B's link 8 (another site, at its port 4790), which keeps its
        # address in B's qn_whitelist; it guesses from another port.
        code, _ = self.site_imc(b, IMC_MOD_QNCONN, OP_ADD_POPIP, pop_ip(C_SITE, ADDR_X))
        assert code == 0, code
        self.link_imc(b, OP_ADD_LINK, link_record(C_LINK, True, C_SITE))
        self.in_site(b, "ipset", "-exist", "add", "qn_whitelist", ADDR_NEW, check=True)
        self.in_site(a, "ip", "addr", "add", ADDR_NEW + "/24", "dev", LINK_A, check=True)
        self.version = 2
        self.moved(2)
        self.half_proof(7000)

        self.step("link 7 anew in version 1 in both sites")
        for site in (a, b):
            self.link_imc(site, OP_DEL_LINK, link_rec(site is b, 2))
        self.version = 1
        for site in (a, b):
            self.link_imc(site, OP_ADD_LINK, link_rec(site is b, 1))
        self.in_site(b, "ipset", "-exist", "add", "qn_whitelist", ADDR_NEW, check=True)
        self.moved(1)
        self.half_proof(9000)


if __name__ == "__main__":
    run_scenario(Scenario, paths=("driver",))

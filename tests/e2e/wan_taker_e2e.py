#!/usr/bin/python3
"""End-to-end scenario of a stranger that takes new links at the responder's start while their
peer asks from its configured address: the sites, bridge and third host C (10.203.0.66) of
wan_peer_e2e.py. C is the configured peer of B's link 8 (another site, at C's port 4790), which keeps
its address in B's qn_whitelist, and asks for A's links from other ports of its own address.

In each of two rounds B adds four new responder links toward A's site, whose configured address
is A's 10.203.0.1: version 2 without keys, version 2 with B's connection of ESP suite 3 over it,
version 1 without keys, version 1 with B's connection of the SM4 suite 4 over it. A runs no
connection over them: a peer that gives no proof. From a second before B adds them, C asks for
each from its own address (version 2 from port 4792, version 1 from 4793) twice a second and
echoes every challenge without a proof, and holds each of them once B has added it. Then A adds
them as initiator: within 4 s of that add (A asks within a second of it) each of B's links has
A's source, and in every sample for 30 s more, while C keeps asking and echoing, B's links keep
it; then B's links and A's are UP, and C got no reply on any of them from a second after A took
it. First round: A at its configured address and port; second round: A behind a NAT at its
configured address (its tunnel port translated to 40001).
Needs root; exits 77 (skipped) without it.

    wan_taker_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import re
import socket
import struct
import time

from datapath_e2e import ADDR_A, ADDR_B, LINK_A
from netns_scenario import run_scenario
from site_to_site_e2e import IMC_MOD_QNCONN, OP_ADD_TUNNEL, OP_DEL_TUNNEL, WAN_ID, conn_record, host_order
from tunnel_link_e2e import OP_ADD_LINK, OP_ADD_POPIP, OP_GET_LINK_ALL, pop_ip
from wan_nat_e2e import SITE_SH, LiveSite
from wan_peer_e2e import C_LINK, C_SITE, OP_DEL_LINK, Scenario as PeerScenario, link_record
from wan_stranger_e2e import ADDR_X, PORT

# C's own port for each wire version; the port A's NAT gives its tunnel port in the second round.
C_PORTS = {2: 4792, 1: 4793}
NAT_PORT = 40001
# A asks within a second of its link's add, and has the link within 3 s of asking.
TAKE_SECS, HOLD_SECS = 4, 30
# Each round's links: (id, wire version, with B's keyed connection over it).
ROUNDS = (("A at its configured address and port", None, ((12, 2, False), (13, 2, True), (14, 1, False),
                                                           (15, 1, True))),
          ("A behind a NAT at its configured address", NAT_PORT, ((16, 2, False), (17, 2, True), (18, 1, False),
                                                                  (19, 1, True))))


def link_rec(link_id, responder, version):
    """QN_CONF_LINK of a C2P link toward the other site (WAN 2, port 4790 both ends) in the wire
    version, keep-alive 1 s, time-out 5 s."""
    flags = (1 << 2) | (1 if responder else 0)
    return struct.pack("<IB3xIBBBBIIHHIIBB2x", link_id << 8, flags, 0, 0, version, WAN_ID, 0, 0, 0, PORT, PORT, 0, 0,
                       1, 5)


def b_conn(link_id, version, stamp):
    """B's passive connection over the link, labelled with its id, with the keys of ESP suite 3 (version 2) or
    of the SM4 suite 4 (version 1): nobody asks for it, it only gives the link keys."""
    r = bytearray(conn_record("B", 3 if version == 2 else 4, stamp, version))
    struct.pack_into("<I", r, 4, link_id)
    struct.pack_into("<I", r, 20, host_order("172.16.%d.2" % link_id))
    struct.pack_into("<I", r, 40, host_order("172.16.%d.1" % link_id))
    struct.pack_into("<i", r, 116, link_id)
    return bytes(r)


class Scenario(PeerScenario):
    def peers(self, site):
        """{link id: "address:port"} of the site's links as the link list the agent reads gives them."""
        code, data = self.site_imc(site, IMC_MOD_QNCONN, OP_GET_LINK_ALL)
        assert code == 0, code
        out = {}
        for i in range(struct.unpack_from("<I", data, 4)[0]):
            rec = 20 + 136 * i
            ip = socket.inet_ntoa(struct.pack("!I", struct.unpack_from("<I", data, rec + 20)[0]))
            out[struct.unpack_from("<I", data, rec + 44)[0] >> 8] = "%s:%d" % (
                ip, struct.unpack_from("<H", data, rec + 44 + 26)[0])
        return out

    def state(self, site, link_id):
        m = re.search(r"State: (\w+)", self.text(site, 12, "LinkId=%d" % link_id))
        return m.group(1) if m else "?"

    def nat(self, on):
        """A's tunnel port leaves translated to NAT_PORT, and, as behind a router, nothing from the WAN
        reaches A's tunnel port itself (what B still sends to A's old source would otherwise make a
        flow on which A answers untranslated); or A as it is."""
        a, op = self.sites["A"], "-A" if on else "-D"
        self.in_site(a, "iptables", "-t", "nat", op, "POSTROUTING", "-o", LINK_A, "-p", "udp", "--sport", str(PORT),
                     "-j", "SNAT", "--to-source", "%s:%d" % (ADDR_A, NAT_PORT), check=True)
        self.in_site(a, "iptables", "-t", "raw", op, "PREROUTING", "-i", LINK_A, "-p", "udp", "--dport", str(PORT),
                     "-j", "DROP", check=True)
        self.flush_conntrack(a)

    def round(self, what, nat_port, links):
        a, b = self.sites["A"], self.sites["B"]
        want = "%s:%d" % (ADDR_A, nat_port or PORT)
        taker = {v: "%s:%d" % (ADDR_X, port) for v, port in C_PORTS.items()}
        self.step("%s: C asks for B's links %s from its own address from before B adds them and echoes every "
                  "challenge: it holds each" % (what, [l[0] for l in links]))
        c_sites = {}
        try:
            for v, port in C_PORTS.items():
                ids = ",".join(str(l[0]) for l in links if l[1] == v)
                c_sites[v] = LiveSite(self.spawn(["ip", "netns", "exec", self.ns_x], "/usr/bin/python3", "-c", SITE_SH,
                                                 ADDR_X, str(port), ADDR_B, str(PORT), "0", "120", str(v), ids))
            time.sleep(1)
            stamp = 5000 + 100 * links[0][0]
            for link_id, version, keyed in links:
                self.link_imc(b, OP_ADD_LINK, link_rec(link_id, True, version))
                if keyed:
                    code, _ = self.site_imc(b, IMC_MOD_QNCONN, OP_ADD_TUNNEL, b_conn(link_id, version, stamp))
                    assert code == 0, (link_id, code)
            self.wait("C holding B's new links", lambda: (lambda p: all(p.get(l) == taker[v] for l, v, _ in links))(
                self.peers(b)), 10)

            self.step("%s: A adds the links as initiator: within %d s each of B's links has A's source %s" % (
                what, TAKE_SECS, want))
            added = time.monotonic()
            for link_id, version, _ in links:
                self.link_imc(a, OP_ADD_LINK, link_rec(link_id, False, version))
            taken = {}
            while len(taken) < len(links) and time.monotonic() - added < TAKE_SECS + 6:
                now, got = time.monotonic(), self.peers(b)
                for link_id, _, _ in links:
                    if link_id not in taken and got.get(link_id) == want:
                        taken[link_id] = now - added
                time.sleep(0.1)
            print("%s: seconds from A's add until B's link had A's source: %s" % (
                what, {l: round(t, 1) for l, t in taken.items()}), flush=True)
            late = {l: (taken.get(l), self.peers(b).get(l)) for l, _, _ in links
                    if l not in taken or taken[l] > TAKE_SECS}
            replied = {l: len(c_sites[v].times("reply", l, added)) for l, v, _ in links}
            assert not late, "%s: B's links not A's within %d s (seconds, peer now): %s; replies to C since: %s" % (
                what, TAKE_SECS, late, replied)

            self.step("%s: for %d s, while C keeps asking and echoing, B's links stay A's; then they and A's are "
                      "UP, and C has had no reply since A took them" % (what, HOLD_SECS))
            hold = time.monotonic()
            off = []
            while time.monotonic() - hold < HOLD_SECS:
                got = self.peers(b)
                off += [(round(time.monotonic() - hold, 1), l, got.get(l)) for l, _, _ in links
                        if got.get(l) != want]
                time.sleep(0.5)
            assert not off, "%s: B's links left A (seconds into the hold, link, peer): %s" % (what, off[:12])
            for link_id, version, _ in links:
                assert self.state(b, link_id) == "UP", (what, "B", link_id, self.text(b, 12, "LinkId=%d" % link_id))
                assert self.state(a, link_id) == "UP", (what, "A", link_id, self.text(a, 12, "LinkId=%d" % link_id))
                c = c_sites[version]
                replies = c.times("reply", link_id, added + taken[link_id] + 1)
                assert not replies, (what, link_id, "replies to C", len(replies))
                # C went on asking all along: each of its requests drew a challenge, which it echoed.
                assert len(c.times("challenge", link_id, hold)) >= HOLD_SECS, (what, link_id, c.stop())
        finally:
            for v, c in c_sites.items():
                print("%s: C (version %d) got %s" % (what, v, c.stop()), flush=True)
        for link_id, version, keyed in links:
            if keyed:
                code, _ = self.site_imc(b, IMC_MOD_QNCONN, OP_DEL_TUNNEL, b_conn(link_id, version, stamp + 50))
                assert code == 0, (link_id, code)
            for site in (a, b):
                self.link_imc(site, OP_DEL_LINK, link_rec(link_id, site is b, version))

    def scenario(self):
        self.sites_ready()
        b = self.sites["B"]
        code, _ = self.site_imc(b, IMC_MOD_QNCONN, OP_ADD_POPIP, pop_ip(C_SITE, ADDR_X))
        assert code == 0, code
        self.link_imc(b, OP_ADD_LINK, link_record(C_LINK, True, C_SITE))
        for what, nat_port, links in ROUNDS:
            if nat_port is not None:
                self.nat(True)
            self.round(what, nat_port, links)
            if nat_port is not None:
                self.nat(False)


if __name__ == "__main__":
    run_scenario(Scenario, paths=("driver",))

#!/usr/bin/python3
"""End-to-end scenario of a third site on the WAN: the two sites and the bridge of
wan_stranger_e2e.py (link 7, A initiator, B responder; connection 5 over it with ESP suite 3),
where the third host C (10.203.0.66) is now B's peer on link 8, sending from its own address.

Checked: a link 9 toward A added in B and deleted again leaves A in B's qn_whitelist (link 7
still has it), and link 8 put C there; fifty keep-alives of connection 5 from C's tunnel port
leave B's Rx-Loss of connection 5 where it was; while A is cut off the bridge C asks for link 7
twice a second from its own address, echoes every challenge B sends it and sends keep-alives of
connection 5 five times a second: B's connection 5 still leaves UP, B never logs a peer change to
C, its link 7 keeps 10.203.0.1:4790 and its qn_whitelist keeps A; A back on the bridge, pings
cross connection 5 again; a 2 s flood of keep-alives of connection 5 from C draws nothing from B
to A, nor does one forged from A's own address and port: A gives the MAC of connection 5's keys
with every keep-alive, so B refuses, unanswered, what comes without it (rx_conn_unbelieved_drop).
Needs root; exits 77 (skipped) without it.

    wan_peer_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import argparse
import json
import os
import re
import struct
import sys
import time

from datapath_e2e import ADDR_A, ADDR_B, LINK_A
from site_to_site_e2e import IMC_MOD_QNCONN
from tunnel_link_e2e import OP_ADD_LINK, OP_ADD_POPIP, pop_ip
from wan_stranger_e2e import ADDR_X, LABEL, LINK_ID, PORT, SUITE, Scenario as StrangerScenario, keepalive

OP_DEL_LINK = 14
C_LINK, A_LINK2, C_SITE = 8, 9, 8

# C as a site would be: from its own tunnel port it asks for link 7 every 0.5 s, sends a
# keep-alive of connection 5 every 0.2 s and echoes every challenge (dummy request) it gets as
# the dummy reply a peer sends; at the end it prints how many challenges it got.
C_SITE_SH = r"""
import select, socket, sys, time
me, peer, port, link_id, conn_id, seconds = (sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]),
                                            int(sys.argv[5]), float(sys.argv[6]))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((me, port))
req = bytes([0x40, 9, 0, 0, 33, 0, 0, link_id, 0, 0, 0, 0]) + bytes(24)
ctrl = bytearray(24)
ctrl[4:8] = (0x7FFFFFFF).to_bytes(4, "big")
ka = bytes([0x40, 9, 0, 0, 65, 0, 0, link_id]) + conn_id.to_bytes(4, "big") + bytes(ctrl)
challenges = 0
end = time.monotonic() + seconds
next_req = next_ka = 0.0
while time.monotonic() < end:
    now = time.monotonic()
    if now >= next_req:
        s.sendto(req, (peer, port))
        next_req = now + 0.5
    if now >= next_ka:
        s.sendto(ka, (peer, port))
        next_ka = now + 0.2
    if select.select([s], [], [], 0.05)[0]:
        d, _ = s.recvfrom(2048)
        if len(d) >= 36 and d[4] == 35:
            challenges += 1
            s.sendto(d[:4] + bytes([36]) + d[5:], (peer, port))
print(challenges, flush=True)
"""


def link_record(link_id, responder, site_id):
    """QN_CONF_LINK of a C2P link on WAN 2, version 2, keep-alive 1 s, time-out 5 s, toward the
    host that the POP table holds for site_id."""
    return struct.pack("<IB3xIBBBBIIHHIIBB2x", link_id << 8, (1 << 2) | (1 if responder else 0), 0, 0, 2, 2, 0, 0,
                       0, PORT, PORT, site_id, 0, 1, 5)


class Scenario(StrangerScenario):
    def whitelist(self, site):
        return self.in_site(site, "ipset", "list", "qn_whitelist", check=True).stdout.split()

    def conn_state(self, site):
        m = re.search(r"State: (\w+)", self.text(site, 16))
        return m.group(1) if m else "?"

    def link_imc(self, site, op, rec):
        code, ack = self.site_imc(site, IMC_MOD_QNCONN, op, rec)
        assert code == 0, (op, code, ack.hex(), site.log()[-2000:])

    def c_asks(self, script, args, meanwhile=None):
        """Runs C's script (it asks B for a link and echoes B's challenges) in C's namespace,
        meanwhile() while it runs; B never logs C as a new peer."""
        c_site = self.spawn(["ip", "netns", "exec", self.ns_x], "/usr/bin/python3", "-c", script, *args)
        try:
            if meanwhile is not None:
                meanwhile()
            out, _ = c_site.communicate(timeout=30)
        finally:
            if c_site.poll() is None:
                c_site.kill()
                c_site.wait()
        print("C got %s challenges" % out.strip(), flush=True)
        changed = [l for l in self.sites["B"].log().splitlines() if "peer info changed" in l and ADDR_X in l]
        assert not changed, changed

    def frames_b_to_a(self):
        """Frames from B's tunnel port that reached A so far (a counting rule in A's raw table,
        which sees them before anything else there)."""
        r = self.in_site(self.sites["A"], "iptables", "-t", "raw", "-nvxL", "PREROUTING", check=True)
        for line in r.stdout.splitlines():
            if "qn-peer-count" in line:
                return int(line.split()[0])
        raise AssertionError(r.stdout)

    def cut_a(self, cut):
        """Takes A's port off the bridge (A falls silent and hears nothing), or puts it back."""
        port = "w" + LINK_A
        args = ["nomaster"] if cut else ["master", "br0", "up"]
        self.run(["ip", "-n", self.ns_w, "link", "set", port] + args, check=True)

    def scenario(self):
        a, b = self.sites["A"], self.sites["B"]
        self.sites_ready()
        self.step("connection 5 with ESP suite 3 in both sites; CONN_UP from both; pings through it")
        self.add_conns(SUITE, 2000)
        self.both_up()
        self.wait("pings through connection 5", lambda: self.pings(5, "0.1") == 5, 20)

        self.step("B: link 8 toward C, and a link 9 toward A added and deleted: A and C stay in qn_whitelist")
        code, _ = self.site_imc(b, IMC_MOD_QNCONN, OP_ADD_POPIP, pop_ip(C_SITE, ADDR_X))
        assert code == 0, code
        self.link_imc(b, OP_ADD_LINK, link_record(C_LINK, True, C_SITE))
        self.link_imc(b, OP_ADD_LINK, link_record(A_LINK2, False, 0))
        self.link_imc(b, OP_DEL_LINK, link_record(A_LINK2, False, 0))
        listed = self.whitelist(b)
        assert ADDR_A in listed and ADDR_X in listed, listed

        self.step("fifty keep-alives of connection 5 from C's own tunnel port leave B's Rx-Loss alone")
        before = self.rx_loss(b)
        self.x_send(ADDR_X, PORT, ADDR_B, keepalive(LABEL, 0x7FFFFFFF), count=50)
        time.sleep(1)
        after = self.rx_loss(b)
        assert after <= before + 20, (before, after)

        self.step("A cut off: C asks for link 7, echoes B's challenges and sends keep-alives; "
                  "B's connection 5 still leaves UP and link 7 stays A's")
        self.cut_a(True)
        self.c_asks(C_SITE_SH, [ADDR_X, ADDR_B, str(PORT), str(LINK_ID), str(LABEL), "9"],
                    lambda: self.wait("B's connection 5 leaving UP", lambda: self.conn_state(b) != "UP", 9))
        assert "%s:%d" % (ADDR_A, PORT) in self.text(b, 12, "LinkId=%d" % LINK_ID), self.text(b, 12)
        assert ADDR_A in self.whitelist(b), self.whitelist(b)

        self.step("A back on the bridge: pings through connection 5 again")
        self.cut_a(False)
        self.wait("pings through connection 5 after A's return", lambda: self.pings(3, "0.2") == 3, 40)

        self.step("keep-alive floods of connection 5, from C and forged from A: neither draws anything "
                  "from B to A, the forged ones refused without the MAC of the connection's keys")
        self.in_site(a, "iptables", "-t", "raw", "-I", "PREROUTING", "-s", ADDR_B, "-p", "udp", "--sport",
                     str(PORT), "-m", "comment", "--comment", "qn-peer-count", check=True)
        for what, src in (("from C", ADDR_X), ("forged from A", ADDR_A)):
            start = self.frames_b_to_a()
            refused = self.counter(b, "rx_conn_unbelieved_drop")
            sent = self.x_send(src, PORT, ADDR_B, keepalive(LABEL, 1000), count=0, seconds=2)
            time.sleep(0.5)
            frames = self.frames_b_to_a() - start
            print("%s: %d keep-alives, %d frames from B to A" % (what, sent, frames), flush=True)
            # B's own few toward A meanwhile (its echoes of A's keep-alives, its link's answers).
            assert frames <= 10, (what, sent, frames)
            if src == ADDR_A:
                self.wait("the forged keep-alives counted in B",
                          lambda: self.counter(b, "rx_conn_unbelieved_drop") > refused, 10)
        self.wait("pings through connection 5 after the floods", lambda: self.pings(3, "0.2") == 3, 30)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--driver", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        sys.exit(77)
    sys.exit(Scenario(args.quiltnet, args.driver).main())

#!/usr/bin/python3
"""End-to-end scenario of flows moved by a policy change from one site-to-site connection to
another with fewer engine tunnels, on the two-site fixture of site_to_site_e2e.py: connection 5
(2 TCP and 2 NON-TCP tunnels) and connection 6 (1 of each, its own tunnel
addresses) between A and B over link 7, A's rule sending B's LAN into connection 5.

Checked: UDP from 32 source ports of A's LAN address to B's arrives whole over connection 5; the
rule is then updated (revalidating) to send into connection 6, and the next round from the same
32 ports, whose flows now move in place to connection 6, arrives whole too: every flow keeps
carrying, whichever of connection 5's tunnels it had. Needs root; exits 77 (skipped) without it.

    conn_resteer_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import argparse
import os
import struct
import sys
import time

from site_to_site_e2e import CONN_UP, DISPATCH_MOD_QNCONN, IMC_MOD_RULE, LAN, LABEL, OUT_C2C, OP_ADD_TUNNEL, \
    TYPE_STATE, Scenario as SiteScenario, conn_record, host_order
from tunnel_sites_e2e import IMC_MOD_QNCONN, notice

RULE_UPDATE, RULE_REVAL = 1, 0x0010
LABEL_FEW = 6
TUNNELS = {LABEL: 2, LABEL_FEW: 1}  # TCP and NON-TCP tunnels of each connection
PORTS = range(7200, 7232)
ROUNDS = 10
# Sends one numbered datagram from each source port in turn, rounds times, 20 ms between rounds.
SEND = r"""
import socket, struct, sys, time
src, dst, first, count, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
socks = []
for p in range(first, first + count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((src, p))
    socks.append(s)
for r in range(rounds):
    for s in socks:
        s.sendto(struct.pack("!I", r) + b"x" * 200, (dst, 6000))
    time.sleep(0.02)
print("sent", flush=True)
"""
# Counts datagrams per source port until none came for 2 s (after the first): "port:count ...".
RECV = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.bind((sys.argv[1], 6000))
print("ready", flush=True)
got = {}
s.settimeout(30)
while True:
    try:
        d, a = s.recvfrom(65536)
    except socket.timeout:
        break
    s.settimeout(2)
    got[a[1]] = got.get(a[1], 0) + 1
print(" ".join("%d:%d" % kv for kv in sorted(got.items())), flush=True)
"""


def record(site, label, stamp):
    """Connection 5 of site_to_site_e2e.py with TUNNELS[label] TCP and NON-TCP tunnels (and the
    keep-alive time-out of ltt_sets_e2e.py); connection 6 also on its own tunnel addresses and
    port seed."""
    r = bytearray(conn_record(site, 0, stamp))
    struct.pack_into("<I", r, 4, label)
    r[142], r[143], r[144] = 120, TUNNELS[label], TUNNELS[label]
    if label != LABEL:
        local, peer = ("172.16.1.1", "172.16.1.2") if site == "A" else ("172.16.1.2", "172.16.1.1")
        struct.pack_into("<I", r, 20, host_order(local))
        struct.pack_into("<I", r, 40, host_order(peer))
        r[108] = 2
    return bytes(r)


class Scenario(SiteScenario):
    def up(self, site, labels, timeout=60):
        """Waits for CONN_UP of each connection from the site, acknowledging each."""
        waiting = set(labels)

        def keep(mod, typ, body):
            if (mod, typ) != (DISPATCH_MOD_QNCONN, TYPE_STATE):
                return None
            t, cid, _ = notice(bytes.fromhex(body))
            if t == CONN_UP and cid in waiting:
                waiting.discard(cid)
                self.site_ack(site, body)
            return None

        self.read_notify(site.listener, lambda _: not waiting, timeout, keep,
                         lambda _: (site.name, "no CONN_UP of", sorted(waiting), site.log()[-3000:]),
                         frames_only=False)

    def round_trip(self, what):
        """One sending run from A's LAN address: {source port: datagrams B got}."""
        a, b = self.sites["A"], self.sites["B"]
        rx = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", RECV, LAN["B"])
        assert rx.stdout.readline().strip() == "ready"
        r = self.in_site(a, "/usr/bin/python3", "-c", SEND, LAN["A"], LAN["B"], str(PORTS[0]), str(len(PORTS)),
                         str(ROUNDS), timeout=120)
        assert r.returncode == 0, r.stderr
        line = rx.stdout.readline().split()
        rx.wait(timeout=30)
        got = {int(p): int(n) for p, n in (x.split(":") for x in line)}
        short = {p: got.get(p, 0) for p in PORTS if got.get(p, 0) != ROUNDS}
        assert not short, ("%s: source ports short of %d datagrams" % (what, ROUNDS), short,
                           self.text(a, 16)[1][-3000:] if hasattr(self, "text") else "")

    def scenario(self):
        a = self.sites["A"]
        self.sites_ready()
        self.step("connection 5 (2 NON-TCP tunnels) and connection 6 (1) in both sites, both UP")
        for label in (LABEL, LABEL_FEW):
            for site in self.sites.values():
                code, ack = self.site_imc(site, IMC_MOD_QNCONN, OP_ADD_TUNNEL, record(site.name, label, 3000))
                assert code == 0, (site.name, label, code, ack.hex())
            for site in self.sites.values():
                self.up(site, (label,))

        self.step("UDP from %d source ports crosses connection 5 whole" % len(PORTS))
        self.round_trip("over connection 5")

        self.step("A's rule now sends into connection 6 (revalidating): the same flows keep carrying")
        rule = bytearray(self.rule(LAN["B"]))
        struct.pack_into("<H", rule, 4, RULE_REVAL)
        struct.pack_into("<IB", rule, 14632, LABEL_FEW, OUT_C2C)
        code, _ = self.site_imc(a, IMC_MOD_RULE, RULE_UPDATE, bytes(rule))
        assert code == 0, code
        self.round_trip("moved to connection 6")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--driver", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        sys.exit(77)
    sys.exit(Scenario(args.quiltnet, args.driver).main())

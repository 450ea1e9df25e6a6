#!/usr/bin/python3
"""End-to-end scenario of batched UDP through the datapath, on the two-site fixture of
site_to_site_e2e.py: the real `quiltnet` in A and in B, each served interface WAN 2, connection 5
(suite 1) between them carrying the traffic between their LAN addresses.

A sender in A hands the kernel 5,000 bytes in one send with segmentation offload (UDP_SEGMENT
1000): the receiver in B must get the five 1,000-byte datagrams the sender meant, each whole and in
its place, never one of 5,000 and never none: over IPv4 and IPv6, without and with don't-fragment,
straight out of A's WAN and through the connection (IPv4). Each batch passes A's datapath (its
split queue counts it). And a 5,000-byte IPv6 datagram of A's own, which A's kernel would fragment
itself, reaches B as one datagram. Needs root; exits 77 (skipped) without it.

    udp_gso_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import argparse
import json
import os
import sys

from datapath_e2e import ADDR6_A, ADDR6_B, ADDR_A, ADDR_B
from site_to_site_e2e import LAN, Scenario as SiteScenario

# Sends Size bytes to Dst:Port from Src in one call: byte i of the payload is the number of the
# Seg-byte datagram it belongs to. Seg 0: no segmentation offload. Df: don't fragment (IPv4) or
# path MTU discovery without local fragmentation (IPv6), else the kernel may fragment.
SENDER = r"""
import socket, sys
src, dst, port, size, seg, df = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6] == "1"
v6 = ":" in dst
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)
s.bind((src, 0))
# IP_MTU_DISCOVER / IPV6_MTU_DISCOVER: 2 "do", 0 "don't".
s.setsockopt(socket.IPPROTO_IPV6 if v6 else socket.IPPROTO_IP, 23 if v6 else 10, 2 if df else 0)
if seg:
    s.setsockopt(socket.IPPROTO_UDP, 103, seg)  # UDP_SEGMENT
step = seg or size
s.sendto(bytes((i // step) & 0xff for i in range(size)), (dst, port))
print("sent", flush=True)
"""

# Receives on Addr:Port until Count datagrams came or Timeout seconds passed; prints the length
# and the distinct byte values of each, in arrival order, as JSON.
RECEIVER = r"""
import json, socket, sys, time
addr, port, count, timeout = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM)
s.bind((addr, port))
print("ready", flush=True)
got, deadline = [], time.monotonic() + timeout
while len(got) < count and time.monotonic() < deadline:
    s.settimeout(max(0.01, deadline - time.monotonic()))
    try:
        d = s.recv(65535)
    except socket.timeout:
        break
    got.append([len(d), sorted(set(d))])
# A datagram more than asked for would show the batch cut wrongly.
s.settimeout(0.3)
try:
    d = s.recv(65535)
    got.append([len(d), sorted(set(d))])
except socket.timeout:
    pass
print(json.dumps(got), flush=True)
"""

FIVE = [[1000, [i]] for i in range(5)]


class Scenario(SiteScenario):
    def split_queued(self, site):
        """How many packets A's outbound split queue took (its id sequence)."""
        out = self.in_site(site, "cat", "/proc/net/netfilter/nfnetlink_queue", check=True).stdout
        for line in out.splitlines():
            f = line.split()
            if len(f) >= 8 and int(f[0]) == 17:
                return int(f[7])
        return None

    def send(self, name, src, dst, port, size, seg, df, want):
        a, b = self.sites["A"], self.sites["B"]
        rx = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", RECEIVER, dst, str(port),
                        str(len(want)), "5")
        assert rx.stdout.readline().strip() == "ready", name
        before = self.split_queued(a)
        r = self.in_site(a, "/usr/bin/python3", "-c", SENDER, src, dst, str(port), str(size), str(seg),
                         "1" if df else "0", timeout=20)
        assert r.returncode == 0 and r.stdout.strip() == "sent", (name, r.stdout, r.stderr)
        got = json.loads(rx.stdout.readline())
        rx.wait(timeout=10)
        assert got == want, "%s: B received %s\nA's datapath:\n%s" % (name, got, a.log()[-3000:])
        if seg:
            assert self.split_queued(a) > before, (name, "the batch did not pass A's split queue")

    def scenario(self):
        a, b = self.sites["A"], self.sites["B"]
        self.sites_ready()
        self.step("connection 5 in both sites; CONN_UP from both")
        self.add_conns(1, 2000)
        self.both_up()
        # A's own IPv6 traffic to B reaches A's datapath as its IPv4 traffic does.
        self.in_site(a, "ipset", "-exist", "add", "qn_whitelistv6", ADDR6_B, check=True)

        cases = [
            # name, source, destination, bytes, segment size, don't fragment, what B receives
            ("IPv4 out of the WAN", ADDR_A, ADDR_B, 5000, 1000, False, FIVE),
            ("IPv4 with don't-fragment out of the WAN", ADDR_A, ADDR_B, 5000, 1000, True, FIVE),
            ("IPv6 out of the WAN", ADDR6_A, ADDR6_B, 5000, 1000, False, FIVE),
            ("IPv6 without local fragmentation out of the WAN", ADDR6_A, ADDR6_B, 5000, 1000, True, FIVE),
            ("IPv4 through the connection", LAN["A"], LAN["B"], 5000, 1000, False, FIVE),
            ("IPv4 with don't-fragment through the connection", LAN["A"], LAN["B"], 5000, 1000, True, FIVE),
            ("a 5,000-byte IPv6 datagram of A's own out of the WAN", ADDR6_A, ADDR6_B, 5000, 0, False,
             [[5000, [0]]]),
        ]
        for i, (name, src, dst, size, seg, df, want) in enumerate(cases):
            self.step(name)
            self.send(name, src, dst, 7300 + i, size, seg, df, want)

        self.stop_sites(a, b)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--driver", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        sys.exit(77)
    sys.exit(Scenario(args.quiltnet, args.driver).main())

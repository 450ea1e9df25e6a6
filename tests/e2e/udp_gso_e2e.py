#!/usr/bin/python3
"""End-to-end scenario of batched UDP through the datapath, on the two-site fixture of
site_to_site_e2e.py: the real `quiltnet` in A and in B, each served interface WAN 2, connection 5
(suite 1) between them carrying the traffic between their LAN addresses.

A sender in A hands the kernel 5,000 bytes in one send with segmentation offload (UDP_SEGMENT
1000): the receiver in B must get the five 1,000-byte datagrams the sender meant, each whole and in
its place, never one of 5,000 and never none: over IPv4 and IPv6, without and with don't-fragment,
straight out of A's WAN and through the connection (IPv4). Each batch passes A's datapath (its
split queue counts it). And a 5,000-byte IPv6 datagram of A's own, which A's kernel would fragment
itself, reaches B as one datagram. A sender that alternates such batches with single datagrams
of the same flow has every datagram arrive in the order sent (IPv4 and IPv6 out of the WAN,
through the connection): a batch once went on through a second queue while the single ones
after it passed it by. With the WAN veths' default UDP segmentation offload (each site's merged
tunnel packets reach the other as whole frames), 200 MB of TCP go through the connection each
way, every byte, within a minute each. Needs root; exits 77 (skipped) without it.

    udp_gso_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import argparse
import json
import os
import sys

from datapath_e2e import ADDR6_A, ADDR6_B, ADDR_A, ADDR_B, LINK_A, LINK_B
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
# Room for every datagram a test sends at once: a receiver slowed by a loaded machine must not
# drop what arrived (SO_RCVBUFFORCE, 33: root may pass the host's limit).
s.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)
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

# Sends Rounds times, as fast as it can, five 1,000-byte datagrams in one send with segmentation
# offload and then a 300-byte datagram alone, all from one socket: byte i of each datagram is its
# number in the whole series.
SENDER_MIX = r"""
import socket, sys
src, dst, port, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
v6 = ":" in dst
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)
s.bind((src, 0))
s.setsockopt(socket.IPPROTO_IPV6 if v6 else socket.IPPROTO_IP, 23 if v6 else 10, 2)
for r in range(rounds):
    n = 6 * r
    s.sendmsg([b"".join(bytes([(n + i) & 0xff]) * 1000 for i in range(5))], [(socket.IPPROTO_UDP, 103, (1000).to_bytes(2, "little"))], 0, (dst, port))
    s.sendto(bytes([(n + 5) & 0xff]) * 300, (dst, port))
print("sent", flush=True)
"""
MIX_ROUNDS = 20
MIX = [[1000 if i % 6 < 5 else 300, [i]] for i in range(6 * MIX_ROUNDS)]

# A TCP sink on Addr:Port: prints "ready", takes one connection, reads it to its end and prints
# the bytes it got.
TCP_SINK = r"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
n = 0
while True:
    d = c.recv(1 << 20)
    if not d:
        break
    n += len(d)
print(n, flush=True)
"""

# Sends Size bytes over one TCP connection from Src to Dst:Port and closes it.
TCP_SOURCE = r"""
import socket, sys
src, dst, port, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
s = socket.create_connection((dst, port), timeout=60, source_address=(src, 0))
buf = bytes(1 << 20)
while size > 0:
    s.sendall(buf[:min(size, len(buf))])
    size -= min(size, len(buf))
s.shutdown(socket.SHUT_WR)
s.recv(1)
print("sent", flush=True)
"""
TCP_BYTES = 200 * 1024 * 1024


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

    def send_mix(self, name, src, dst, port):
        """A's sender alternates batches and single datagrams of one flow: B gets each datagram
        whole, in the order sent."""
        rx = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", RECEIVER, dst, str(port),
                        str(len(MIX)), "10")
        assert rx.stdout.readline().strip() == "ready", name
        r = self.in_site(self.sites["A"], "/usr/bin/python3", "-c", SENDER_MIX, src, dst, str(port), str(MIX_ROUNDS),
                         timeout=20)
        assert r.returncode == 0 and r.stdout.strip() == "sent", (name, r.stdout, r.stderr)
        got = json.loads(rx.stdout.readline())
        rx.wait(timeout=10)
        assert got == MIX, "%s: B received, in this order:\n%s" % (name, [g[1] for g in got])

    def engine_reorders(self, site):
        """RxReorderCnt of each of the site's engine tunnels (the engine text, dispatch module 2
        type 22): how many of its packets came in behind a later one."""
        from datapath_e2e import CHANNELS
        r = self.in_site(site, *(CHANNELS + ["dispatch", str(site.ports[0]), "2", "22"]), timeout=20)
        text = bytes.fromhex(json.loads(r.stdout)["reply"][3]).decode(errors="replace")
        return [int(line.split("\t")[5]) for line in text.splitlines() if line.count("\t") > 5 and
                line.split("\t")[5].strip().isdigit()]

    def transfer(self, name, src_site, dst_ns, src, dst, port):
        """TCP_BYTES from src to dst through the connection, within a minute, every byte."""
        sink = self.spawn(["ip", "netns", "exec", dst_ns], "/usr/bin/python3", "-c", TCP_SINK, dst, str(port))
        assert sink.stdout.readline().strip() == "ready", name
        r = self.in_site(src_site, "/usr/bin/python3", "-c", TCP_SOURCE, src, dst, str(port), str(TCP_BYTES),
                         timeout=60)
        assert r.returncode == 0 and r.stdout.strip() == "sent", (name, r.stdout, r.stderr)
        got = sink.stdout.readline().strip()
        sink.wait(timeout=10)
        assert got == str(TCP_BYTES), (name, got)

    def scenario(self):
        a, b = self.sites["A"], self.sites["B"]
        # The WAN veths hand a frame with UDP segmentation offload on whole, as their default
        # is: a site takes its peer's merged tunnel packets as frames.
        for site, link in ((a, LINK_A), (b, LINK_B)):
            k = self.in_site(site, "ethtool", "-k", link, check=True).stdout
            assert "tx-udp-segmentation: on" in k, (site.name, k)
        self.sites_ready()
        self.step("connection 5 in both sites; CONN_UP from both")
        self.add_conns(1, 2000)
        self.both_up()
        # A's own IPv6 traffic to B reaches A's datapath as its IPv4 traffic does.
        self.in_site(a, "ipset", "-exist", "add", "qn_whitelistv6", ADDR6_B, check=True)
        # B's IPv6 neighbour entry in A first: the datagrams of a batch leave the datapath one by
        # one, and while the kernel resolves a neighbour, the one it sends from its queue on the
        # answer can be overtaken by the next ones sent on another processor, as any sender's can.
        self.in_site(a, "ping", "-6", "-c", "1", "-W", "5", ADDR6_B, check=True)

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

        # A batch is cut in the kernel as it is queued, in its place among its flow's single
        # datagrams: none of those overtakes it.
        for i, (name, src, dst) in enumerate((
                ("batches and single datagrams of one flow, in order, IPv4 out of the WAN", ADDR_A, ADDR_B),
                ("batches and single datagrams of one flow, in order, IPv6 out of the WAN", ADDR6_A, ADDR6_B),
                ("batches and single datagrams of one flow, in order, through the connection", LAN["A"], LAN["B"]))):
            self.step(name)
            self.send_mix(name, src, dst, 7400 + i)

        # One TCP transfer each way through the connection. Each site merges the connection's
        # tunnel packets into frames that reach the other whole; a frame's packets once fell behind
        # the single ones after them, the engine tunnel took that for loss and one direction
        # crawled. Both must end, whole, in a bounded time.
        for i, (name, src_site, dst_ns, src, dst) in enumerate((
                ("200 MB of TCP from A's LAN to B's through the connection", a, self.ns_b, LAN["A"], LAN["B"]),
                ("200 MB of TCP from B's LAN to A's through the connection", b, self.ns_a, LAN["B"], LAN["A"]))):
            self.step(name)
            self.transfer(name, src_site, dst_ns, src, dst, 7500 + i)
        # Told, not asserted: a loss in a queue under load makes a gap too.
        print("engine tunnels' packets that came in behind a later one: A %s, B %s" % (
            self.engine_reorders(a), self.engine_reorders(b)), flush=True)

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

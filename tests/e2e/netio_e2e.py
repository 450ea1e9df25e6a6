#!/usr/bin/python3
"""End-to-end scenario of packet I/O: A runs the `quiltnet` daemon, B is its peer on a veth pair;
the bypass is removed and B is in qn_whitelist and qn_whitelistv6, so that A's traffic with B
runs through NFQUEUE, packet I/O (checks, reassembly, hash, worker) and tun99.

  - UDP, ping and TCP (sha256 equal) both ways; tun99's counters rise;
  - IPv6 ping without static neighbours (neighbour discovery is never taken);
  - jumbo veth MTU, no default route in A: A's SYN reaches B with MSS 1460 and a good checksum;
  - raw-socket fragments from A cross tun99 as one packet and reach B whole;
  - a malformed UDP packet from A reaches B unchanged, and a multicast datagram from B reaches
    A's socket, neither through tun99;
  - a 65,507-byte datagram arrives whole;
  - a flood of 100,000 datagrams (scaled down from 300,000 for the CI budget): the datapath
    keeps serving, the drops are counted, TCP and ping work right after;
  - a 64 MiB TCP transfer (scaled down from 1 GB) from B to A and back arrives whole with GSO on.

Needs root; exits 77 (skipped) without it.

    netio_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import os
import re
import subprocess
import time

from datapath_e2e import ADDR6_A, ADDR6_B, ADDR_A, ADDR_B, LINK_A, LINK_B, PING
from datapath_e2e import Scenario as DatapathScenario
from netns_scenario import run_scenario

# TCP: one side sends N bytes of a seeded stream and prints their sha256, the other prints the
# sha256 of what it received.
TCP_RX = r"""
import hashlib, socket, sys
fam = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(fam, socket.SOCK_STREAM); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1); print("ready", flush=True)
s.settimeout(120); c, _ = s.accept(); c.settimeout(60); h = hashlib.sha256(); n = 0
while True:
    b = c.recv(1 << 20)
    if not b: break
    h.update(b); n += len(b)
print(n, h.hexdigest(), flush=True)
"""
TCP_TX = r"""
import hashlib, random, socket, sys
fam = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
total = int(sys.argv[3]); rnd = random.Random(7); h = hashlib.sha256()
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
chunk = bytes(rnd.getrandbits(8) for _ in range(1 << 16))
sent = 0
while sent < total:
    b = chunk[: min(len(chunk), total - sent)]
    c.sendall(b); h.update(b); sent += len(b)
c.close(); print(sent, h.hexdigest(), flush=True)
"""
UDP_RX = r"""
import socket, struct, sys
fam = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
if len(sys.argv) > 3:
    s.bind(("", int(sys.argv[2])))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(sys.argv[3]) + socket.inet_aton(sys.argv[1]))
else:
    s.bind((sys.argv[1], int(sys.argv[2])))
s.settimeout(8); print("ready", flush=True)
try:
    d, a = s.recvfrom(70000); print(len(d), d[:16].hex(), a[0], flush=True)
except socket.timeout:
    print("timeout", flush=True)
"""
UDP_TX = r"""
import socket, sys
fam = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
if len(sys.argv) > 4:
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[4]))
n = int(sys.argv[3]); s.sendto(bytes((i * 7) & 0xff for i in range(n)), (sys.argv[1], int(sys.argv[2])))
"""
PING6 = r"""
import os, socket, struct, sys, time
dst, count = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
ident = os.getpid() & 0xffff
for seq in range(1, count + 1):
    s.sendto(struct.pack("!BBHHH", 128, 0, 0, ident, seq) + b"quiltnet-e2e", (dst, 0))
    deadline = time.monotonic() + 3; got = False
    while not got and time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            pkt, _ = s.recvfrom(2048)
        except socket.timeout:
            break
        t, _, _, i, q = struct.unpack("!BBHHH", pkt[:8])
        got = t == 129 and i == ident and q == seq
    print("reply" if got else "lost", flush=True)
"""
# IPv4 datagrams built by hand and sent from a raw socket: "frag" sends a UDP datagram in two
# fragments, "badudp" a datagram whose UDP length is one byte short of its IP payload.
RAW_TX = r"""
import socket, struct, sys
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
src, dst, port, kind = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
def ip(payload, ident, frag):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, frag, 64, 17, 0,
                    socket.inet_aton(src), socket.inet_aton(dst))
    return h[:10] + struct.pack("!H", csum(h)) + h[12:] + payload
data = bytes((i * 13) & 0xff for i in range(3000))
if kind == "frag":
    udp = struct.pack("!HHHH", 40000, port, 8 + len(data), 0) + data
    s.sendto(ip(udp[:1480], 0x4242, 0x2000), (dst, 0))
    s.sendto(ip(udp[1480:], 0x4242, 1480 // 8), (dst, 0))
else:
    udp = struct.pack("!HHHH", 40000, port, 8 + 20 - 1, 0) + data[:20]
    s.sendto(ip(udp, 0x4343, 0), (dst, 0))
"""
# Captures IPv4 packets on an interface (AF_PACKET; Ethernet frames, or bare IP on tun99) of a
# protocol to a port (TCP: with the flag bits set) and prints each, as hex, until the first one
# ("first") or for the given seconds, then "end".
SNIFF = r"""
import socket, sys, time
ifname, proto, port, flags, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003)); s.bind((ifname, 0))
s.settimeout(0.2); print("ready", flush=True)
deadline = time.monotonic() + (10 if mode == "first" else float(mode))
while time.monotonic() < deadline:
    try:
        f, a = s.recvfrom(70000)
    except socket.timeout:
        continue
    ip = f[14:] if a[3] == 1 else f
    if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != proto: continue
    l4 = ip[(ip[0] & 15) * 4:]
    if int.from_bytes(l4[2:4], "big") != port: continue
    if proto == 6 and (l4[13] & flags) != flags: continue
    print(ip.hex(), flush=True)
    if mode == "first": break
print("end", flush=True)
"""
FLOOD = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.setblocking(False)
dst = (sys.argv[1], int(sys.argv[2])); n = int(sys.argv[3]); p = b"x" * 18; sent = 0
while sent < n:
    try:
        s.sendto(p, dst); sent += 1
    except BlockingIOError:
        time.sleep(0.0005)
print(sent, flush=True)
"""


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(int.from_bytes(b[i:i + 2], "big") for i in range(0, len(b), 2))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return s


class Scenario(DatapathScenario):
    def __init__(self, quiltnet):
        super().__init__(quiltnet)
        tag = "%d" % os.getpid()
        self.ns_a = "qn_e2e_nioA_" + tag
        self.ns_b = "qn_e2e_nioB_" + tag
        self.namespaces = [self.ns_a, self.ns_b]
        self.work_prefix = "qn_e2e_nio."

    def py(self, ns, source, *args, timeout=60):
        return self.run(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", source] + [str(a) for a in args],
                        timeout=timeout)

    def spawn(self, ns, source, *args):
        p = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", source] + [str(a) for a in args],
                             stdout=subprocess.PIPE, text=True)
        self.helpers.append(p)
        assert p.stdout.readline().strip() == "ready"
        return p

    def tun(self):
        """tun99's packet counters in A: (rx, tx); rx counts what the datapath writes."""
        out = self.a("ip", "-s", "link", "show", "tun99", check=True).stdout.split("\n")
        rx = int(out[out.index(next(l for l in out if "RX:" in l)) + 1].split()[1])
        tx = int(out[out.index(next(l for l in out if "TX:" in l)) + 1].split()[1])
        return rx, tx

    def sniffed(self, p):
        """The packets a sniffer printed, as bytes."""
        out = []
        for line in p.stdout:
            line = line.strip()
            if line == "end":
                break
            out.append(bytes.fromhex(line))
        p.wait()
        return out

    def udp(self, src_ns, dst_ns, dst, size, port=7100):
        rx = self.spawn(dst_ns, UDP_RX, dst, port)
        self.py(src_ns, UDP_TX, dst, port, size)
        line = rx.stdout.readline().strip()
        rx.wait()
        return line

    def tcp(self, src_ns, dst_ns, dst, size, port=7200):
        rx = self.spawn(dst_ns, TCP_RX, dst, port)
        tx = self.py(src_ns, TCP_TX, dst, port, size, timeout=180)
        got = rx.stdout.readline().strip()
        rx.wait()
        assert tx.returncode == 0, tx.stderr
        assert got == tx.stdout.strip() and got.startswith("%d " % size), (got, tx.stdout)

    def ping(self, ns, dst, count=3):
        r = self.py(ns, PING6 if ":" in dst else PING, dst, count, timeout=30)
        return r.stdout.split().count("reply")

    def scenario(self):
        self.step("the daemon starts the datapath with packet I/O and the DNS relay")
        r = self.q("-p", self.work)
        assert r.returncode == 0, "daemon start: %d %s" % (r.returncode, r.stderr)
        self.wait("quiltnet_serviced", lambda: self.procs("quiltnet_servic"), 5)
        r = self.q("-S", "SN-nio-e2e", "-T", "token-nio-e2e", "-D", "start")
        assert r.returncode == 0, "start: %d %s %s" % (r.returncode, r.stdout, r.stderr)
        self.wait("the datapath's poll loop", lambda: "<Info>Datapath start to run" in self.log(), 30)
        log = self.log()
        assert "NetIO(6.1.0.1436) init OK." in log and "Userspace datapath init finished." in log, log[-3000:]
        self.wait("the rules of the served interface",
                  lambda: any(LINK_A in r for r in self.rules("iptables-save", "mangle")), 10)

        self.step("bypass removed, B in qn_whitelist and qn_whitelistv6")
        self.remove_bypass(ADDR_B)
        self.a("ipset", "add", "qn_whitelistv6", ADDR6_B, check=True)

        self.step("UDP, ping and TCP both ways through tun99")
        rx0, _ = self.tun()
        assert self.udp(self.ns_b, self.ns_a, ADDR_A, 100).startswith("100 "), "UDP B to A"
        assert self.udp(self.ns_a, self.ns_b, ADDR_B, 100).startswith("100 "), "UDP A to B"
        assert self.ping(self.ns_b, ADDR_A) == 3 and self.ping(self.ns_a, ADDR_B) == 3
        self.tcp(self.ns_b, self.ns_a, ADDR_A, 4 << 20)
        self.tcp(self.ns_a, self.ns_b, ADDR_B, 4 << 20)
        rx1, _ = self.tun()
        assert rx1 > rx0 + 100, ("tun99 carried the traffic", rx0, rx1)

        self.step("IPv6 ping without static neighbours")
        self.a("ip", "-6", "neigh", "flush", "all")
        self.b("ip", "-6", "neigh", "flush", "all")
        assert self.ping(self.ns_b, ADDR6_A) == 3 and self.ping(self.ns_a, ADDR6_B) == 3
        self.tcp(self.ns_b, self.ns_a, ADDR6_A, 1 << 20, port=7201)

        self.step("jumbo MTU, no default route in A: A's SYN reaches B with MSS 1460 and a good checksum")
        for ns, link in ((self.ns_a, LINK_A), (self.ns_b, LINK_B)):
            self.run(["ip", "-n", ns, "link", "set", link, "mtu", "9000"], check=True)
        assert "default" not in self.a("ip", "route", check=True).stdout
        sniff = self.spawn(self.ns_b, SNIFF, LINK_B, 6, 7300, 0x02, "first")
        self.py(self.ns_a, "import socket\ntry:\n socket.create_connection(('%s', 7300), timeout=2)\n"
                "except OSError:\n pass\n" % ADDR_B, timeout=10)
        got = self.sniffed(sniff)
        assert len(got) == 1, "no SYN seen on B"
        syn = got[0]
        hl = (syn[0] & 15) * 4
        tcp = syn[hl:]
        opts, mss = tcp[20:(tcp[12] >> 4) * 4], None
        i = 0
        while i < len(opts):
            if opts[i] in (0, 1):
                i += 1
                continue
            if opts[i] == 2:
                mss = int.from_bytes(opts[i + 2:i + 4], "big")
            i += max(opts[i + 1], 2)
        assert mss == 1460, mss
        pseudo = syn[12:20] + bytes([0, 6]) + len(tcp).to_bytes(2, "big")
        assert csum(pseudo + tcp) == 0xffff, "TCP checksum of the clamped SYN"

        self.step("raw fragments from A cross tun99 as one packet and reach B whole")
        rx = self.spawn(self.ns_b, UDP_RX, ADDR_B, 7400)
        on_tun = self.spawn(self.ns_a, SNIFF, "tun99", 17, 7400, 0, "3")
        self.py(self.ns_a, RAW_TX, ADDR_A, ADDR_B, 7400, "frag")
        line = rx.stdout.readline().strip()
        rx.wait()
        assert line.startswith("3000 "), line
        got = self.sniffed(on_tun)
        assert len(got) == 1 and len(got[0]) == 3028, [len(p) for p in got]

        self.step("a malformed UDP packet from A reaches B unchanged, not through tun99")
        sniff = self.spawn(self.ns_b, SNIFF, LINK_B, 17, 7500, 0, "first")
        on_tun = self.spawn(self.ns_a, SNIFF, "tun99", 17, 7500, 0, "3")
        self.py(self.ns_a, RAW_TX, ADDR_A, ADDR_B, 7500, "badudp")
        got = self.sniffed(sniff)
        assert len(got) == 1 and int.from_bytes(got[0][24:26], "big") == 27 and len(got[0]) == 48, got
        assert self.sniffed(on_tun) == [], "not written to tun99"

        self.step("a multicast datagram from B reaches A's socket, not through tun99")
        self.b("ip", "route", "add", "239.1.2.0/24", "dev", LINK_B, check=True)
        rx = self.spawn(self.ns_a, UDP_RX, ADDR_A, 7600, "239.1.2.3")
        on_tun = self.spawn(self.ns_a, SNIFF, "tun99", 17, 7600, 0, "3")
        self.py(self.ns_b, UDP_TX, "239.1.2.3", 7600, 50, ADDR_B)
        line = rx.stdout.readline().strip()
        rx.wait()
        assert line.startswith("50 "), line
        assert self.sniffed(on_tun) == [], "not written to tun99"

        self.step("a 65,507-byte datagram arrives whole")
        assert self.udp(self.ns_b, self.ns_a, ADDR_A, 65507, port=7700).startswith("65507 ")
        assert self.udp(self.ns_a, self.ns_b, ADDR_B, 65507, port=7701).startswith("65507 ")

        self.step("a flood of 100,000 datagrams: the datapath keeps serving, drops are counted")
        sink = subprocess.Popen(["ip", "netns", "exec", self.ns_a, "/usr/bin/python3", "-c",
                                 "import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                 "s.bind(('%s',7800));s.settimeout(3)\nn=0\ntry:\n while True:\n  s.recv(64);n+=1\n"
                                 "except socket.timeout:\n print(n,flush=True)\n" % ADDR_A],
                                stdout=subprocess.PIPE, text=True)
        self.helpers.append(sink)
        time.sleep(0.3)
        r = self.py(self.ns_b, FLOOD, ADDR_A, 7800, 100000, timeout=120)
        assert r.returncode == 0 and r.stdout.strip() == "100000", r.stdout + r.stderr
        got = int(sink.stdout.readline().strip() or 0)
        sink.wait()
        q = self.a("cat", "/proc/net/netfilter/nfnetlink_queue").stdout
        dropped = sum(int(f[5]) + int(f[6]) for f in (l.split() for l in q.splitlines()) if len(f) >= 7)
        print("flood: %d of 100000 delivered, %d counted dropped by the queues" % (got, dropped), flush=True)
        assert got > 0
        assert self.procs("quiltnet_datapa"), "the datapath still runs"
        assert self.ping(self.ns_b, ADDR_A) == 3
        self.tcp(self.ns_b, self.ns_a, ADDR_A, 1 << 20, port=7202)

        self.step("64 MiB over TCP from B to A and back, whole, with GSO on")
        self.tcp(self.ns_b, self.ns_a, ADDR_A, 64 << 20, port=7203)
        self.tcp(self.ns_a, self.ns_b, ADDR_B, 64 << 20, port=7204)

        self.step("exit leaves nothing behind")
        self.exit_daemon()
        self.expect_nothing_left()


if __name__ == "__main__":
    run_scenario(Scenario)

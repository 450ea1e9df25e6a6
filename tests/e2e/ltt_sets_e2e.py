#!/usr/bin/python3
"""End-to-end scenario of a connection's engine tunnels (its LTT set) between the real `quiltnet`
of two sites, with tests/stubs/wan_shim relaying between them in a middle namespace W (the
two-site fixture of site_to_site_e2e.py with bench/road_fixture.py's W). Connection 5 (port seed
1, A active, B passive, suite 0, keep-alive time-out 120 s) has 2 TCP and 2 NON-TCP tunnels, and
the rule sending the other LAN into it also accelerates its TCP.

Checked:
- a set of 1 TCP and 4 NON-TCP tunnels comes up in both sites, every tunnel Created (the NON-TCP
  half's first tunnel hands its state to the other three);
- on the wire in B (tshark): A opens the master of each half, on port 0x4100 (TCP half) and 0x4140
  (NON-TCP half), and B answers, each SYN and SYN-ACK with window 63473, the version 2 tunnel
  option and one MSS; CONN_UP comes from both sites only after B's SYN-ACKs; every tunnel segment
  carries a correct TCP checksum over the tunnel's addresses;
- the connection reports (dispatch module 2 type 16) of both sites: each tunnel on its ports (TCP
  0x4100 + i, NON-TCP 0x4140 + i, back ports with 0x20 flipped) with tunnel id connection id x 256
  + index byte (bit 6 on the NON-TCP ones), all Created;
- iperf3 both ways, counted on the TCP tunnels, each of its connections closed on both hosts
  within 10 s (none left in LAST-ACK, FIN-WAIT-1 or CLOSING); UDP from 16 ports on both NON-TCP
  tunnels, whole;
- with 1 % loss each way on the shim: a file fetched by curl has B's sha256, and numbered UDP
  datagrams all arrive once and whole (the tunnel hands on what follows a loss at once, so a
  datagram may overtake one the loss held up);
- B's datapath killed with data on every tunnel: each tunnel reports no response (event 6), A
  sends CONN_DOWN (notice 1) and no keep-alive time-out; once B's daemon has started its datapath
  again and B is configured again, the connection comes UP in both sites on the same tunnels;
- recovery on (global argument ltt_recover_timeout 5 s, connection 5 made again): nothing crosses
  on tcp[0]; that tunnel reports no response while the others answer, and is recreated in
  both sites on its back port 0x4120 with tunnel id 0x520 (bit 5 of the index byte flipped), the
  other tunnels untouched, traffic crossing again;
- an accelerated transfer and an idle session whose tunnels are made anew (anew): connection 5
  again with a keep-alive time-out of 3 s, a session from A's host to B's host that asked once and
  got its answer, then idle, and a transfer from B's host to A's host, the shim losing everything
  until both sites report the connection down, then carrying again until both report it UP on
  tunnels made anew: within 10 s of UP the transfer goes on, or both hosts' sockets have seen it
  reset (a transfer that gets no byte and no reset hangs until the application gives up); the idle
  session, which lost nothing, asks again and gets its answer, no reset at either host (every idle
  SSH, RDP or database session across a connection that goes down and up);
- a transparent road (both engines take version 1 tunnels on port 18000, A's rule sends B's second
  address 192.168.20.2 into a transparent connection over WAN 2): a version 1 tunnel between the
  hosts' own addresses on port 18000 (SYN and SYN-ACK with window 63463 and the version 1 option)
  carries a UDP datagram and a SIP INVITE; B's host gets them from A's address and port, the
  INVITE's Via, From and Contact end points and SDP o=/c= addresses rewritten to them, the m= port
  mapped (a free port keeps its number) and Content-Length grown by what the SDP grew; a version 1
  SYN a stranger sends A from B's second address on the road's own port pair changes nothing, and of
  300 more on other ports A answers at most 8, while the road keeps carrying; with A only opening
  tunnels itself, 21,000 more from new source ports leave no flow in A's engine and a new flow
  still crosses the road.
- a long transfer under loss with BBR senders (bbr): 25 ms each way and 1 % loss on the shim,
  A's host and B's host each send the other a numbered stream for 15 s from a socket whose
  congestion control is BBR (which does not back off on random loss), accelerated and so carried
  by the TCP engine tunnel; each receiver gets every byte the sender wrote, in order;
- a long closed window (zerowin): with UDP both ways on the NON-TCP tunnels, the shim makes B's
  tunnel segments announce a zero window for 10 s, as a receiver whose window stays closed would
  (the engine itself never keeps a tunnel's window closed: its connections are held one by one);
  after more than 5 s the tunnel of A that holds data reports the long zero window once (event
  7), and once the window opens again its end once (event 15).
The phases run in the order sets, traffic, loss, bbr, zerowin, recovery, kill, anew, transparent;
QN_LTT_PHASES (comma-separated names) runs some of them alone.
Needs root; exits 77 (skipped) without it.
"""

import argparse
import hashlib
import json
import os
import re
import select
import signal
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The shim fixture of the benchmarks; a copy of tests/ run elsewhere is told where it lies.
sys.path.insert(0, os.environ.get("QN_BENCH_DIR") or os.path.join(HERE, "..", "..", "bench"))

from conn_text_sites_e2e import Scenario as TextScenario  # noqa: E402
from datapath_e2e import ADDR_A, ADDR_B, CHANNELS, LINK_B  # noqa: E402
from road_fixture import RoadSites  # noqa: E402
from datapath_e2e import LINK_A  # noqa: E402
from site_conn_e2e import tcp_options  # noqa: E402
from site_to_site_e2e import CONN_UP, LAN, LABEL, PORT, WAN_ID, conn_record, conn_rule  # noqa: E402

TCP_TUNS, UDP_TUNS = 2, 2
PORT_BASE = 1 * 256 + 0x4000  # the record's port seed 1
LTT_ADDR = {"A": "172.16.0.1", "B": "172.16.0.2"}
SYN_WINDOW_V2 = 63473
LTT_OPTION_V2 = bytes([254, 6, 0x4F, 0x56, 0x80, 0x00])
SHIM_DELAY_MS = 2
SYN, ACK = 0x02, 0x10
CONN_DOWN, CONN_KEEPALIVE_TIMEOUT = 1, 2
KEEPALIVE_TIMEOUT = 120
FILE_SIZE = 8 << 20
# The BBR transfer: 50 ms RTT, 1 % loss, each sender writes for this long.
BBR_DELAY_MS, BBR_SECONDS, BBR_PORT = 25, 15, 7330
# Writes a numbered stream (each 8-byte word its own index, big-endian) for argv[4] seconds from a
# socket with BBR, then closes; prints "sent N", or "nobbr" when the kernel has no BBR.
NUMBERED_SOURCE = r"""
import socket, struct, sys, time
s = socket.socket()
try:
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, b"bbr")
except OSError:
    print("nobbr", flush=True)
    sys.exit(0)
s.bind((sys.argv[1], 0))
s.connect((sys.argv[2], int(sys.argv[3])))
assert s.getsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, 16).rstrip(b"\0") == b"bbr"
end, n, words = time.monotonic() + float(sys.argv[4]), 0, 8192
while time.monotonic() < end:
    s.sendall(struct.pack(">%dQ" % words, *range(n, n + words)))
    n += words
s.shutdown(socket.SHUT_WR)
s.recv(1)
print("sent", n * 8, flush=True)
"""
# Takes one connection and checks that it carries the numbered stream whole and in order; prints
# "got N" (bytes) or "bad at OFFSET".
NUMBERED_SINK = r"""
import socket, struct, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
buf, n, words = b"", 0, 8192
while True:
    d = c.recv(1 << 16)
    if not d:
        break
    buf += d
    while len(buf) >= words * 8:
        if buf[:words * 8] != struct.pack(">%dQ" % words, *range(n, n + words)):
            print("bad at", n * 8, flush=True)
            sys.exit(1)
        buf, n = buf[words * 8:], n + words
print("got", n * 8 if not buf else "bad tail %d" % len(buf), flush=True)
c.close()
"""

# The transparent road: version 1 tunnels on the engines' tunnel port, B's second address on its
# lo reached through one, the rule's output type for a transparent connection over WAN 2.
LTT_PORT = 18000
TCP_FLAGS_V1 = 0x800 | 0x1000 | 0x2000 | 0x40000 | 0x80000 | 0x100000  # bypasses, no probe, tunnels v1 and v2
TRANS_B = "192.168.20.2"
OUT_TRANSCONN, OUT_LOCAL = 5, 6
RECOVER_S = 5
SYN_WINDOW_V1 = 63463
SIP_FROM_PORT = 5070
SDP = (b"v=0\r\n"
       b"o=alice 2890844526 2890844526 IN IP4 10.9.9.9\r\n"
       b"s=-\r\n"
       b"c=IN IP4 10.9.9.9\r\n"
       b"t=0 0\r\n"
       b"m=audio 49170 RTP/AVP 0\r\n")
# A's phone writes the private address it believes it has (10.9.9.9) into its headers and SDP.
INVITE = (b"INVITE sip:bob@192.168.20.2 SIP/2.0\r\n"
          b"Via: SIP/2.0/UDP 10.9.9.9:5070;branch=z9hG4bK776asdhds\r\n"
          b"From: <sip:alice@10.9.9.9:5070>;tag=1928301774\r\n"
          b"To: <sip:bob@192.168.20.2>\r\n"
          b"Call-ID: a84b4c76e66710@10.9.9.9\r\n"
          b"CSeq: 314159 INVITE\r\n"
          b"Contact: <sip:alice@10.9.9.9:5070>\r\n"
          b"Content-Type: application/sdp\r\n"
          b"Content-Length: %d\r\n"
          b"\r\n" % len(SDP)) + SDP
# One datagram from src:sport to dst:port with the payload given in hex.
SEND_ONE = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.sendto(bytes.fromhex(sys.argv[5]), (sys.argv[3], int(sys.argv[4])))
"""
# Version 1 tunnel SYNs a stranger puts on B's link toward A, as if from src: one from each source
# port of the comma-separated list (or "first-last") to port 18000, with the option bytes given in
# hex and the version 1 window. Ethernet toward dst_mac; prints "sent N".
SPOOF_SYNS = r"""
import socket, struct, sys
link, dst_mac, src, dst = sys.argv[1], bytes.fromhex(sys.argv[2].replace(":", "")), sys.argv[3], sys.argv[4]
opts = bytes.fromhex(sys.argv[5])
if "-" in sys.argv[6]:
    first, last = map(int, sys.argv[6].split("-"))
    ports = range(first, last + 1)
else:
    ports = [int(p) for p in sys.argv[6].split(",")]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((link, 0))
src_mac = s.getsockname()[4]

def csum(b):
    if len(b) % 2:
        b += b"\0"
    t = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while t >> 16:
        t = (t & 0xffff) + (t >> 16)
    return ~t & 0xffff

for i, sport in enumerate(ports):
    tcp = struct.pack("!HHIIBBHHH", sport, 18000, 0x5000 + i, 0, ((20 + len(opts)) // 4) << 4, 0x02, 63463, 0, 0) + opts
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", csum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), i & 0xffff, 0x4000, 64, 6, 0, socket.inet_aton(src),
                     socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    s.send(dst_mac + src_mac + b"\x08\x00" + ip + tcp)
print("sent", len(ports), flush=True)
"""
# An accelerated transfer whose connection goes down and up: the keep-alive time-out of the
# connection for it (s), the port, how long the source writes (s), and how long after both sites
# are UP again the transfer must go on or both hosts must have seen it reset.
ANEW_KA_TIMEOUT, ANEW_PORT, ANEW_SECONDS, ANEW_DEADLINE = 3, 7340, 90, 10
# Writes to argv[2]:argv[3] from argv[1] for argv[4] seconds, then closes; prints "end done N T" or
# "end reset N T" (N bytes written, T the monotonic time it ended).
STREAM_SOURCE = r"""
import socket, sys, time
s = socket.socket()
s.bind((sys.argv[1], 0))
s.connect((sys.argv[2], int(sys.argv[3])))
s.settimeout(0.5)
end, n, buf = time.monotonic() + float(sys.argv[4]), 0, b"x" * 65536
try:
    while time.monotonic() < end:
        try:
            n += s.send(buf)
        except socket.timeout:
            pass
    s.shutdown(socket.SHUT_WR)
    print("end done %d %.3f" % (n, time.monotonic()), flush=True)
except OSError:
    print("end reset %d %.3f" % (n, time.monotonic()), flush=True)
"""
# Takes one connection on argv[1]:argv[2] and reads it; prints "ready", "bytes N" every half
# second, and "end eof N T" or "end reset N T" when it ends.
STREAM_SINK = r"""
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
c.settimeout(0.5)
n, told = 0, time.monotonic()
while True:
    try:
        d = c.recv(1 << 16)
    except socket.timeout:
        d = None
    except OSError:
        print("end reset %d %.3f" % (n, time.monotonic()), flush=True)
        break
    if d == b"":
        print("end eof %d %.3f" % (n, time.monotonic()), flush=True)
        break
    n += len(d or b"")
    if time.monotonic() - told >= 0.5:
        print("bytes %d" % n, flush=True)
        told = time.monotonic()
"""
# An idle accelerated session beside the transfer: A's host asks B's host, gets its answer, and
# the session stays idle while the connection goes down and up; then it asks again and must get
# the answer (within this many seconds of asking), never a reset.
ANEW_IDLE_PORT, ANEW_IDLE_ANSWER = 7341, 10
# Takes one session on argv[1]:argv[2]; answers each line "ask N" with "answer N"; prints "ready",
# "asked N" for each, and "end eof" or "end reset" when it ends.
IDLE_SERVER = r"""
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
f = c.makefile("rb")
try:
    for line in f:
        w = line.split()
        if len(w) == 2 and w[0] == b"ask":
            c.sendall(b"answer " + w[1] + b"\n")
            print("asked", w[1].decode(), flush=True)
    print("end eof", flush=True)
except OSError:
    print("end reset", flush=True)
"""
# From argv[1] to argv[2]:argv[3]: asks once, then waits for the file argv[4] and asks again, each
# time waiting up to argv[5] seconds for the answer; prints "answered N T" for each, or "end reset
# T" or "end timeout T" (T the monotonic time).
IDLE_CLIENT = r"""
import os, socket, sys, time
s = socket.socket()
s.bind((sys.argv[1], 0))
s.connect((sys.argv[2], int(sys.argv[3])))
s.settimeout(float(sys.argv[5]))
f = s.makefile("rb")
try:
    for n in (1, 2):
        if n == 2:
            while not os.path.exists(sys.argv[4]):
                time.sleep(0.05)
        s.sendall(b"ask %d\n" % n)
        if f.readline().strip() != b"answer %d" % n:
            print("end reset %.3f" % time.monotonic(), flush=True)
            break
        print("answered %d %.3f" % (n, time.monotonic()), flush=True)
except socket.timeout:
    print("end timeout %.3f" % time.monotonic(), flush=True)
except OSError:
    print("end reset %.3f" % time.monotonic(), flush=True)
"""
FLOOD_PORTS = range(20000, 20300)
HALF_OPEN_PER_PEER = 8
# A flood from new source ports, more than an engine's flow table holds (16384), sent while A only
# opens tunnels itself (the engines' default).
REFUSED_FLOOD_PORTS = (30000, 50999)
LTT_CLIENT = 0x400000
DISPATCH_MOD_ENGINE, ENGINE_STATS = 7, 307
# Listens on addr at the given ports; prints "<port> <source address> <source port> <payload hex>"
# for each datagram.
RECV_TEXT = r"""
import select, socket, sys
socks = []
for p in sys.argv[2:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[1], int(p)))
    socks.append(s)
print("ready", flush=True)
while True:
    for s in select.select(socks, [], [])[0]:
        d, a = s.recvfrom(65536)
        print(s.getsockname()[1], a[0], a[1], d.hex(), flush=True)
"""
# Sends count numbered datagrams of size bytes (4-byte number, then the number's byte repeated)
# from src:sport to dst:port, pausing after every 20 (10 ms, or the seconds given), and prints "sent".
UDP_SEND = r"""
import socket, struct, sys, time
src, sport, dst, port = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
count, size = int(sys.argv[5]), int(sys.argv[6])
pause = float(sys.argv[7]) if len(sys.argv) > 7 else 0.01
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((src, sport))
for i in range(count):
    s.sendto(struct.pack("!I", i) + bytes([i & 0xFF]) * (size - 4), (dst, port))
    if i % 20 == 19:
        time.sleep(pause)
print("sent", flush=True)
"""
# Receives datagrams on addr:port until none came for 3 s (after the first), then prints the
# numbers in arrival order and the count of damaged ones: "got n1,n2,... bad k".
UDP_RECV = r"""
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
got, bad = [], 0
s.settimeout(60)
while True:
    try:
        d = s.recv(65536)
    except socket.timeout:
        break
    s.settimeout(3)
    n = struct.unpack("!I", d[:4])[0]
    if d[4:] != bytes([n & 0xFF]) * (len(d) - 4) or len(d) != int(sys.argv[3]):
        bad += 1
    got.append(n)
print("got %s bad %d" % (",".join(map(str, got)), bad), flush=True)
"""


def csum(data):
    if len(data) % 2:
        data += b"\0"
    t = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while t >> 16:
        t = (t & 0xFFFF) + (t >> 16)
    return t


def set_record(site, suite, stamp, tcp=TCP_TUNS, udp=UDP_TUNS, keepalive_timeout=KEEPALIVE_TIMEOUT):
    """The connection record of site_to_site_e2e.py with 2 TCP and 2 NON-TCP engine tunnels (or
    the counts given) and a keep-alive time-out long enough that the tunnels, not the keep-alives,
    notice a silent peer (or the time-out given, in seconds)."""
    r = bytearray(conn_record(site, suite, stamp))
    r[142], r[143], r[144] = keepalive_timeout, tcp, udp
    return bytes(r)


def expected_tunnels(tcp=TCP_TUNS, udp=UDP_TUNS):
    """(half, index, source port, back port, tunnel id) of each tunnel of connection 5."""
    out = []
    for i in range(tcp):
        out.append(("tcp", i, PORT_BASE + i, (PORT_BASE + i) ^ 0x20, LABEL * 256 + i))
    for i in range(udp):
        p = (PORT_BASE + i) | 0x40
        out.append(("udp", i, p, p ^ 0x20, LABEL * 256 + (i | 0x40)))
    return out


# One tunnel's row of the connection report: half, index, ports, engine, tunnel id, state.
TUNNEL_ROW = re.compile(r"\s(tcp|udp)\[(\d+)\]: (\d+)->(\d+)\((\d+)\)\s+(\d+)\s+(\d+)\s+\[(\w+)\]\((\d)(\d)(\d)\)")
COUNTER_ROW = re.compile(r"ltt\(inbytes/outbytes/inpkts/outpkts\):(\d+),(\d+),(\d+),(\d+)")


class Scenario(RoadSites):
    text = TextScenario.text
    code = TextScenario.code
    accelerate = True

    def tunnels(self, site):
        """{(half, index): (source port, destination port, back port, engine, tunnel id, state,
        (inbytes, outbytes, inpkts, outpkts))} from the site's connection report."""
        rows = {}
        last = None
        for line in self.text(site, 16)[1].splitlines():
            m = TUNNEL_ROW.search(line)
            if m:
                last = (m.group(1), int(m.group(2)))
                rows[last] = [int(m.group(3)), int(m.group(4)), int(m.group(5)), int(m.group(6)), int(m.group(7)),
                              m.group(8), None]
                continue
            m = COUNTER_ROW.search(line)
            if m and last is not None:
                rows[last][6] = tuple(int(x) for x in m.groups())
        return {k: tuple(v) for k, v in rows.items()}

    def report_text(self):
        return "\n".join("%s:\n%s" % (s.name, self.text(s, 16)[1]) for s in self.sites.values())

    def capture(self, name, bpf="udp port %d" % PORT):
        """tshark in B on its underlay link, the connection's port unless told otherwise: (process, file)."""
        pcap = os.path.join(self.work_b, name)
        cap = self.spawn(["ip", "netns", "exec", self.ns_b], "tshark", "-n", "-q", "-i", LINK_B, "-f", bpf, "-w", pcap)
        self.wait("the capture in B", lambda: os.path.exists(pcap), 15)
        time.sleep(1)
        return cap, pcap

    def segments(self, cap, pcap):
        """Stops the capture and reads the tunnel segments it holds: (epoch time, sender site,
        source port, destination port, flags, window, options, checksum good)."""
        cap.send_signal(signal.SIGINT)
        cap.wait(timeout=30)
        r = self.run(["tshark", "-n", "-r", pcap, "-T", "fields", "-e", "frame.time_epoch", "-e", "ip.src", "-e",
                      "udp.payload"], timeout=120)
        os.unlink(pcap)
        out = []
        for line in r.stdout.splitlines():
            cols = line.split("\t")
            if len(cols) < 3 or not cols[2]:
                continue
            d = bytes.fromhex(cols[2].replace(":", ""))
            # Link header: header length in 4-byte words at byte 1, next header at byte 4; a
            # plain payload (1) of an engine tunnel is its TCP segment without IP header.
            if len(d) < 12 or d[4] != 1:
                continue
            seg = d[d[1] * 4:]
            if len(seg) < 20:
                continue
            sport, dport, _, _, off, flags, win = struct.unpack_from("!HHIIBBH", seg)
            sender = "A" if cols[1] == ADDR_A else "B"
            peer = "B" if sender == "A" else "A"
            pseudo = (bytes(map(int, LTT_ADDR[sender].split("."))) + bytes(map(int, LTT_ADDR[peer].split("."))) +
                      struct.pack("!BBH", 0, 6, len(seg)))
            good = csum(pseudo + seg) == 0xFFFF
            out.append((float(cols[0]), sender, sport, dport, flags, win, seg[20:(off >> 4) * 4], good))
        return out

    def tcp_segments(self, cap, pcap):
        """Stops the capture: (source, destination, source port, destination port, flags, window,
        options hex) of each TCP segment."""
        cap.send_signal(signal.SIGINT)
        cap.wait(timeout=30)
        r = self.run(["tshark", "-n", "-r", pcap, "-T", "fields", "-e", "ip.src", "-e", "ip.dst", "-e",
                      "tcp.srcport", "-e", "tcp.dstport", "-e", "tcp.flags", "-e", "tcp.window_size_value", "-e",
                      "tcp.options"], timeout=120)
        os.unlink(pcap)
        out = []
        for line in r.stdout.splitlines():
            c = line.split("\t")
            if len(c) >= 6 and c[2]:
                out.append((c[0], c[1], int(c[2]), int(c[3]), int(c[4], 16), int(c[5]),
                            c[6].replace(":", "") if len(c) > 6 else ""))
        return out

    def conn_up_epoch(self, site, timeout=60):
        """Waits for CONN_UP of connection 5 from the site (acknowledging it): its epoch time."""
        offset = time.time() - time.monotonic()
        seen = self.conn_notices(site, lambda s: any(n[1] == CONN_UP for n in s), timeout)
        up = [n for n in seen if n[1] == CONN_UP][0]
        self.site_ack(site, [n for n in seen if n[1] == CONN_UP][-1][3])
        return up[0] + offset

    def add_set(self, suite, stamp, tcp=TCP_TUNS, udp=UDP_TUNS):
        for site in self.sites.values():
            code, ack = self.site_imc(site, 3, 18, set_record(site.name, suite, stamp, tcp, udp))
            assert code == 0, (site.name, code, ack.hex())

    def iperf(self, reverse):
        a = self.sites["A"]
        args = ["iperf3", "-c", LAN["B"], "-B", LAN["A"], "-p", "5201", "-t", "3", "-J"]
        if reverse:
            args.append("-R")
        r = self.in_site(a, *args, timeout=60)
        try:
            data = json.loads(r.stdout)
        except ValueError:
            raise AssertionError("iperf3: %s %s" % (r.stdout[-500:], r.stderr[-500:]))
        assert "error" not in data, (data.get("error"), self.report_text())
        got = data["end"]["sum_received"]
        return got["bytes"], got["bits_per_second"] / 1e6

    # ---- the scenario ---------------------------------------------------------------------

    def scenario(self):
        a, b = self.sites["A"], self.sites["B"]
        self.step("W relays through wan_shim (%d ms each way, no loss)" % SHIM_DELAY_MS)
        self.shim(SHIM_DELAY_MS, 0)
        self.sites_ready()
        self.spawn(["ip", "netns", "exec", self.ns_b], "iperf3", "-s", "-B", LAN["B"], "-p", "5201")
        self.wait("iperf3 in B", lambda: self.in_site(b, "ss", "-ltn").stdout.count(":5201") > 0, 10)
        phases = os.environ.get("QN_LTT_PHASES",
                                "sets,traffic,loss,bbr,zerowin,recovery,kill,anew,transparent").split(",")
        if "sets" in phases:
            self.sets_come_up()
        if "traffic" in phases:
            self.traffic_both_halves()
        if "loss" in phases:
            self.loss_loses_nothing()
        if "bbr" in phases:
            self.bbr_under_loss()
        if "zerowin" in phases:
            self.long_zero_window()
        if "recovery" in phases:
            self.recovery()
        if "kill" in phases:
            self.datapath_killed()
        if "anew" in phases:
            self.transfer_across_tunnels_made_anew()
        if "transparent" in phases:
            self.transparent()

    def expect_tunnels(self, tcp=TCP_TUNS, udp=UDP_TUNS):
        """Each site's report lists connection 5's tunnels on their ports and ids, all Created."""
        for site in self.sites.values():
            rows = self.tunnels(site)
            want = expected_tunnels(tcp, udp)
            assert sorted(rows) == sorted((h, i) for h, i, _, _, _ in want), (site.name, rows)
            for half, i, port, back, tid in want:
                sport, dport, alt, _, got_tid, state, _ = rows[(half, i)]
                assert (sport, dport, alt, got_tid, state) == (port, port, back, tid, "Created"), (
                    site.name, half, i, rows[(half, i)], (port, back, tid))

    def sets_come_up(self):
        a, b = self.sites["A"], self.sites["B"]
        self.step("a set of 1 TCP and 4 NON-TCP tunnels comes up in both sites, every tunnel Created")
        self.add_set(0, 1000, 1, 4)
        for s in (a, b):
            self.conn_up_epoch(s)
        self.expect_tunnels(1, 4)
        self.del_conns(1500)
        self.step("connection 5 with 2 TCP and 2 NON-TCP tunnels: A opens each half's master (window 63473, "
                  "the tunnel option) and both sites report CONN_UP only after the handshakes")
        cap, pcap = self.capture("sets.pcapng")
        self.add_set(0, 2000)
        up = {s.name: self.conn_up_epoch(s) for s in (a, b)}
        time.sleep(1)
        segs = self.segments(cap, pcap)
        masters = {PORT_BASE, PORT_BASE | 0x40}
        for sender, flags in (("A", SYN), ("B", SYN | ACK)):
            shakes = [g for g in segs if g[1] == sender and g[4] & (SYN | ACK) == flags]
            assert {(g[2], g[3]) for g in shakes} == {(p, p) for p in masters}, (sender, shakes)
            for g in shakes:
                opts = tcp_options(g[6])
                assert g[5] == SYN_WINDOW_V2, (sender, g)
                assert opts is not None and (254, LTT_OPTION_V2[2:]) in opts, (sender, g[6].hex())
                assert [k for k, _ in opts].count(2) == 1, (sender, g[6].hex())
        last_synack = max(g[0] for g in segs if g[4] & (SYN | ACK) == SYN | ACK)
        for name, t in up.items():
            assert t >= last_synack, (name, "UP before the tunnels' handshakes", t, last_synack)
        bad = [g for g in segs if not g[7]]
        assert not bad, ("tunnel segments with a wrong TCP checksum", len(bad), len(segs))

        self.step("the reports of both sites: tunnel ids connection id x 256 + index byte, ports from the bases")
        self.expect_tunnels()

    def half_bytes(self, site, half, which):
        """Sum of one counter (0 in, 1 out bytes) over the tunnels of a half."""
        return sum(t[6][which] for k, t in self.tunnels(site).items() if k[0] == half)

    def udp_across(self, count, size, ports, pause="0.01"):
        """count numbered datagrams of size bytes from A's LAN address to B's port 6000, from
        each of the given source ports in turn: (numbers in arrival order, damaged ones) per port."""
        a = self.sites["A"]
        out = {}
        for port in ports:
            rx = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", UDP_RECV, LAN["B"], "6000",
                            str(size))
            assert rx.stdout.readline().strip() == "ready"
            r = self.in_site(a, "/usr/bin/python3", "-c", UDP_SEND, LAN["A"], str(port), LAN["B"], "6000", str(count),
                             str(size), pause, timeout=300)
            assert r.returncode == 0, r.stderr
            line = rx.stdout.readline().split()
            rx.wait(timeout=30)
            got = [int(x) for x in line[1].split(",")] if line[1] else []
            out[port] = (got, int(line[3]))
        return out

    def traffic_both_halves(self):
        a = self.sites["A"]
        self.step("iperf3 both ways: the TCP split by the engines rides the TCP tunnels")
        for reverse, which in ((False, 1), (True, 0)):
            was = self.half_bytes(a, "tcp", which)
            got, mbit = self.iperf(reverse)
            print("iperf3 %s: %.1f Mbit/s" % ("B to A" if reverse else "A to B", mbit))
            assert got > 1 << 20, (reverse, got)
            assert self.half_bytes(a, "tcp", which) - was >= got, (reverse, got, self.report_text())
        # Every connection the engines split ends on both hosts: each FIN is acknowledged, and
        # the last ACK of each close crosses (a host left in LAST-ACK, FIN-WAIT-1 or CLOSING waits
        # for an acknowledgement the engines dropped).
        closing = ["ss", "-tanH", "state", "last-ack", "state", "fin-wait-1", "state", "closing", "( sport = :5201 or "
                   "dport = :5201 )"]
        self.wait("iperf3's connections closed on both hosts",
                  lambda: all(not self.in_site(s, *closing).stdout.strip() for s in self.sites.values()), 10)

        self.step("UDP from 16 ports rides the NON-TCP tunnels, both of them, every datagram whole")
        before = self.tunnels(a)
        res = self.udp_across(100, 1000, range(7000, 7016))
        for port, (got, bad) in res.items():
            assert sorted(got) == list(range(100)) and bad == 0, (port, len(got), bad)
        after = self.tunnels(a)
        for i in range(UDP_TUNS):
            assert after[("udp", i)][6][1] > before[("udp", i)][6][1], ("udp", i, self.report_text())

    def shim_counts(self):
        """Stops the shim: (forwarded, dropped) over both directions."""
        self.shim_proc.terminate()
        out = self.shim_proc.stdout.read()
        self.shim_proc.wait(timeout=10)
        self.shim_proc = None
        nums = [int(x) for x in re.findall(r"(?:forwarded|dropped)=(\d+)", out)]
        assert len(nums) == 4, out
        return nums[0] + nums[2], nums[1] + nums[3]

    def loss_loses_nothing(self):
        a, b = self.sites["A"], self.sites["B"]
        self.step("1 percent loss each way on the shim: a file by curl arrives with B's sha256; numbered UDP "
                  "datagrams through the NON-TCP tunnels all arrive, once, whole")
        self.served = os.path.join(self.work_b, "served.bin")
        with open(self.served, "wb") as f:
            f.write(os.urandom(FILE_SIZE))
        with open(self.served, "rb") as f:
            want = hashlib.sha256(f.read()).hexdigest()
        self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-m", "http.server", "-b", LAN["B"],
                   "-d", self.work_b, "8080")
        self.wait("the HTTP server in B", lambda: self.in_site(b, "ss", "-ltn").stdout.count(":8080") > 0, 10)
        self.shim(SHIM_DELAY_MS, 10)
        out = os.path.join(self.work, "fetched.bin")
        r = self.in_site(a, "curl", "-s", "-S", "--max-time", "240", "--interface", LAN["A"], "-o", out,
                         "http://%s:8080/%s" % (LAN["B"], os.path.basename(self.served)), timeout=260)
        assert r.returncode == 0, (r.returncode, r.stderr, self.report_text())
        with open(out, "rb") as f:
            got = hashlib.sha256(f.read()).hexdigest()
        os.unlink(out)
        assert got == want, (got, want)
        res = self.udp_across(1000, 1200, (7100, 7101))
        for port, (nums, bad) in res.items():
            # A datagram behind a lost segment may come before the one the loss held up: the
            # tunnel hands on what it holds at once, and the resent data when it comes.
            late = sum(1 for x, y in zip(nums, nums[1:]) if y < x)
            print("UDP from port %d: %d of 1000, %d damaged, %d overtaken" % (port, len(nums), bad, late))
            assert sorted(nums) == list(range(1000)) and bad == 0, (port, len(nums), bad)
        forwarded, dropped = self.shim_counts()
        print("shim: %d forwarded, %d dropped" % (forwarded, dropped))
        assert dropped * 200 > forwarded, ("the shim lost too little to matter", forwarded, dropped)
        self.shim(SHIM_DELAY_MS, 0)

    def bbr_under_loss(self):
        a, b = self.sites["A"], self.sites["B"]
        self.step("%d ms each way and 1 percent loss: BBR senders in A's and B's hosts write numbered streams "
                  "for %d s through the TCP engine tunnel; each arrives whole and in order"
                  % (BBR_DELAY_MS, BBR_SECONDS))
        self.shim(BBR_DELAY_MS, 10)
        sinks, sources = [], []
        try:
            # A to B and B to A at once, each sender's socket with BBR.
            for src, dst in ((a, b), (b, a)):
                sink = self.spawn(["ip", "netns", "exec", dst.ns], "/usr/bin/python3", "-c", NUMBERED_SINK,
                                  LAN[dst.name], str(BBR_PORT))
                assert sink.stdout.readline().strip() == "ready", "the numbered sink did not start"
                sinks.append(sink)
                sources.append(self.spawn(["ip", "netns", "exec", src.ns], "/usr/bin/python3", "-c",
                                          NUMBERED_SOURCE, LAN[src.name], LAN[dst.name], str(BBR_PORT),
                                          str(BBR_SECONDS)))
            deadline = time.monotonic() + BBR_SECONDS + 120

            def line(p):
                # A stalled transfer fails here rather than at the test's time-out.
                ready, _, _ = select.select([p.stdout], [], [], max(0.0, deadline - time.monotonic()))
                return p.stdout.readline().split() if ready else ["stalled"]

            for (src, dst), source, sink in zip(((a, b), (b, a)), sources, sinks):
                sent = line(source)
                if sent == ["nobbr"]:
                    print("skipped: this kernel has no BBR congestion control", flush=True)
                    return
                got = line(sink)
                assert len(sent) == 2 and sent[0] == "sent", ("the sender in %s ended early" % src.name, sent,
                                                              self.report_text())
                assert got == ["got", sent[1]], ("%s to %s" % (src.name, dst.name), sent, got)
                print("%s to %s: %.1f MB whole and in order (%.1f Mbit/s)"
                      % (src.name, dst.name, int(sent[1]) / 1e6, int(sent[1]) * 8 / 1e6 / BBR_SECONDS), flush=True)
        finally:
            for p in sources + sinks:
                if p.poll() is None:
                    p.kill()
        self.shim(SHIM_DELAY_MS, 0)

    def long_zero_window(self):
        a = self.sites["A"]
        self.step("B's tunnel segments announce a zero window for 10 s (the shim closes it) under UDP both ways: "
                  "A's tunnel reports the long zero window once (event 7), and its end once (event 15)")
        self.shim(SHIM_DELAY_MS, 0, extra=("--close-win-ba", str(PORT)))
        # A's datagrams wait behind the closed window (A probes it); B's keep coming, each segment
        # announcing the window: a probe is not answered by a tunnel, which has no host to ask.
        load = []
        for port in (7300, 7301, 7302, 7303):
            load.append(self.spawn(["ip", "netns", "exec", self.ns_a], "/usr/bin/python3", "-c", UDP_SEND, LAN["A"],
                                   str(port), LAN["B"], "6000", "100000", "1000", "0.1"))
            load.append(self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", UDP_SEND, LAN["B"],
                                   str(port), LAN["A"], "6000", "100000", "1000", "0.1"))
        udp_tids = [tid for half, _, _, _, tid in expected_tunnels() if half == "udp"]
        try:
            before = self.tunnels(a)
            self.wait("data both ways on the NON-TCP tunnels of A", lambda: all(
                t[6][0] > before[k][6][0] + 100000 and t[6][1] > before[k][6][1] + 100000
                for k, t in self.tunnels(a).items() if k[0] == "udp"), 30)
            start = len(a.log())

            def reported(status):
                log = a.log()[start:]
                return [tid for tid in udp_tids if re.search(r"tid %d Engine-Event %d," % (tid, status), log)]

            def events():
                return [l for l in a.log()[start:].splitlines() if "Engine-Event" in l][-20:]

            self.shim_proc.send_signal(signal.SIGUSR1)
            closed_at = time.monotonic()
            try:
                self.wait("a long zero window reported by A", lambda: reported(7), 30)
            except AssertionError:
                raise AssertionError(("no long zero window", events()))
            waited = time.monotonic() - closed_at
            assert waited > 5, ("reported before the window was closed 5 s", waited, events())
            while time.monotonic() < closed_at + 10:
                time.sleep(0.2)
            long0 = reported(7)
            self.shim_proc.send_signal(signal.SIGUSR1)
            try:
                self.wait("the window's reopening reported by A", lambda: set(long0) <= set(reported(15)), 30)
            except AssertionError:
                raise AssertionError(("no reopening", long0, events()))
            log = a.log()[start:]
            for tid in long0:
                assert len(re.findall(r"tid %d Engine-Event 7," % tid, log)) == 1, (tid, events())
                assert len(re.findall(r"tid %d Engine-Event 15," % tid, log)) == 1, (tid, events())
        finally:
            for p in load:
                p.kill()
        self.shim_proc.terminate()
        out = self.shim_proc.stdout.read()
        self.shim_proc.wait(timeout=10)
        self.shim_proc = None
        closed = re.search(r"ba closed=(\d+)", out)
        assert closed and int(closed.group(1)) > 0, out
        print("long zero window on tunnels %s after %.1f s; %s segments closed" % (long0, waited, closed.group(1)))
        self.shim(SHIM_DELAY_MS, 0)
        self.wait("pings through the connection", lambda: self.pings(3, "0.2") == 3, 30)

    def datapath_killed(self):
        a, b = self.sites["A"], self.sites["B"]
        self.step("B's datapath killed: no answer on any tunnel, A reports the connection DOWN (notice 1)")
        runs = b.log().count("<Info>Datapath start to run")
        pids = self.site_procs(b, "quiltnet_datapa")
        assert len(pids) == 1, pids
        # Every tunnel has data on its way when B goes, at a rate B's side keeps up with: TCP
        # streams on the TCP half, UDP from several ports on the NON-TCP half.
        load = [self.spawn(["ip", "netns", "exec", self.ns_a], "iperf3", "-c", LAN["B"], "-B", LAN["A"], "-p", "5201",
                           "-P", "8", "-b", "1M", "-t", "300", "--logfile", os.path.join(self.work, "iperf3.log"))]
        for port in range(7200, 7208):
            load.append(self.spawn(["ip", "netns", "exec", self.ns_a], "/usr/bin/python3", "-c", UDP_SEND, LAN["A"],
                                   str(port), LAN["B"], "6000", "10000000", "1000", "0.1"))
        before = self.tunnels(a)
        self.wait("data on every tunnel of A", lambda: all(
            t[6][1] > before[k][6][1] + 100000 for k, t in self.tunnels(a).items()), 30)
        # A tunnel gives up after 3 doubled time-outs instead of 6, so that it reports within
        # seconds rather than minutes.
        rc, out = a.driver.call("QN_RTCEngineCmdSet EngineId=0 Cmd=rtoLimit:%203%200")
        assert rc == 0, (rc, out)
        os.kill(pids[0], signal.SIGKILL)
        try:
            seen = self.conn_notices(a, lambda s: any(n[1] == CONN_DOWN for n in s), 180)
        finally:
            for p in load:
                p.kill()
        assert CONN_KEEPALIVE_TIMEOUT not in [n[1] for n in seen], seen
        log = a.log()
        for _, _, _, _, tid in expected_tunnels():
            assert re.search(r"tid %d Engine-Event 6," % tid, log), (tid, "no NoRsp event")
        assert "all ltt no rsp, destroy QNConn" in log

        self.step("B's daemon starts its datapath again; configured again, the connection comes UP in both")
        b.listener.kill()
        b.driver.close()
        b.driver = None
        self.serve_wan(b, LINK_B, ADDR_B, runs=runs + 1)
        self.site_link(b)
        self.site_rule(b)
        code, ack = self.site_imc(b, 3, 18, set_record("B", 0, 2000))
        assert code == 0, (code, ack.hex())
        for site in (a, b):
            self.conn_up_epoch(site, 120)
        self.expect_tunnels()
        assert self.pings(5, "0.2") == 5


    def recovery(self):
        a, b = self.sites["A"], self.sites["B"]
        self.step("recovery on (%d s): connection 5 again; nothing crosses on its first TCP tunnel" % RECOVER_S)
        for site in (a, b):
            assert self.code(site, 17, "ltt_recover_timeout:%d" % RECOVER_S) == 0, site.name
        self.del_conns(3000)
        self.add_set(0, 4000)
        for site in (a, b):
            self.conn_up_epoch(site)
        self.expect_tunnels()
        rc, out = a.driver.call("QN_RTCEngineCmdSet EngineId=0 Cmd=rtoLimit:%203%200")
        assert rc == 0, (rc, out)
        # Each end's segments of tcp[0] (source port 0x4100 behind the 12-byte link header of their
        # datagrams) are lost before the other end's datapath sees them.
        drops = {site: ["PREROUTING", "-i", link, "-p", "udp", "--dport", str(PORT), "-m", "u32", "--u32",
                        "0>>22&0x3C@20>>16=%#x" % PORT_BASE, "-j", "DROP"] for site, link in ((a, LINK_A), (b, LINK_B))}
        for site, drop in drops.items():
            self.in_site(site, "iptables", "-t", "raw", "-I", *drop, check=True)
        def start_load():
            return self.spawn(["ip", "netns", "exec", self.ns_a], "iperf3", "-c", LAN["B"], "-B", LAN["A"], "-p",
                              "5201", "-P", "8", "-b", "1M", "-t", "120", "--logfile",
                              os.path.join(self.work, "iperf3r.log"))

        def on_tcp0():
            row = self.tunnels(a).get(("tcp", 0))
            return row is not None and (row[0] != PORT_BASE or (row[6] or (0, 0))[1] > 0)
        load = start_load()
        try:
            # A flow rides the tunnel its hash picks, and a client's ports often share their low
            # bits: new streams (new ports) until one rides tcp[0], or it is already recreated.
            for _ in range(5):
                deadline = time.monotonic() + 8
                while time.monotonic() < deadline and not on_tcp0():
                    time.sleep(0.5)
                if on_tcp0():
                    break
                print("    no stream rode tcp[0]: new streams", flush=True)
                load.kill()
                load.wait()
                load = start_load()
            self.step("the unanswered tunnel is recreated on its back port with bit 5 of its id flipped, in both "
                      "sites; the others stay as they were")
            moved = {("tcp", 0): (PORT_BASE ^ 0x20, PORT_BASE, LABEL * 256 + 0x20)}

            def recreated():
                for site in (a, b):
                    rows = self.tunnels(site)
                    if rows.get(("tcp", 0), (0,) * 6)[5] != "Created" or rows[("tcp", 0)][0] != PORT_BASE ^ 0x20:
                        return False
                return True

            try:
                self.wait("tcp[0] recreated in both sites", recreated, 240)
            except AssertionError:
                raise AssertionError(("tcp[0] not recreated", {s.name: self.tunnels(s) for s in (a, b)}, "\n".join(
                    "%s: %s" % (s.name, l) for s in (a, b) for l in s.log().splitlines()
                    if "tid 1280" in l or "recover" in l.lower() or "new ltt" in l)[-6000:]))
        finally:
            load.kill()
            for site, drop in drops.items():
                self.in_site(site, "iptables", "-t", "raw", "-D", *drop)
        for site in (a, b):
            rows = self.tunnels(site)
            for half, i, port, back, tid in expected_tunnels():
                sport, dport, alt, _, got_tid, state, _ = rows[(half, i)]
                port, back, tid = moved.get((half, i), (port, back, tid))
                assert (sport, dport, alt, got_tid, state) == (port, port, back, tid, "Created"), (
                    site.name, half, i, rows[(half, i)])
        log = a.log()
        assert re.search(r"tid %d Engine-Event 6," % (LABEL * 256), log), "no NoRsp of tcp[0]"
        assert "tcp-lttindex=0 added to Ltt recover list" in log
        assert "new ltt srcport=%d backport=%d tid=%d" % (PORT_BASE ^ 0x20, PORT_BASE, LABEL * 256 + 0x20) in log
        self.wait("pings through the connection", lambda: self.pings(3, "0.2") == 3, 30)

        self.step("recovery off again; connection 5 made again on its own ports")
        for site in (a, b):
            assert self.code(site, 17, "ltt_recover_timeout:0") == 0, site.name
        self.del_conns(5000)
        self.add_set(0, 6000)
        for site in (a, b):
            self.conn_up_epoch(site)
        self.expect_tunnels()

    def transfer_across_tunnels_made_anew(self):
        a, b = self.sites["A"], self.sites["B"]
        self.step("connection 5 with a keep-alive time-out of %d s; an idle session from A's host to B's host "
                  "(asked and answered once), and an accelerated transfer from B's host to A's host" % ANEW_KA_TIMEOUT)
        self.del_conns(7000)
        for site in (a, b):
            code, ack = self.site_imc(site, 3, 18, set_record(site.name, 0, 7500, keepalive_timeout=ANEW_KA_TIMEOUT))
            assert code == 0, (site.name, code, ack.hex())
        for site in (a, b):
            self.conn_up_epoch(site)
        sink = self.spawn(["ip", "netns", "exec", self.ns_a], "/usr/bin/python3", "-c", STREAM_SINK, LAN["A"],
                          str(ANEW_PORT))
        assert sink.stdout.readline().strip() == "ready"
        # The idle session: asked and answered once before the transfer starts, then left alone.
        go = os.path.join(self.work, "ask-again")
        if os.path.exists(go):
            os.unlink(go)
        server = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", IDLE_SERVER, LAN["B"],
                            str(ANEW_IDLE_PORT))
        assert server.stdout.readline().strip() == "ready"
        client = self.spawn(["ip", "netns", "exec", self.ns_a], "/usr/bin/python3", "-c", IDLE_CLIENT, LAN["A"],
                            LAN["B"], str(ANEW_IDLE_PORT), go, str(ANEW_IDLE_ANSWER))
        first = client.stdout.readline().split()
        assert first[:2] == ["answered", "1"], ("the idle session's first answer", first)
        source = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", STREAM_SOURCE, LAN["B"],
                            LAN["A"], str(ANEW_PORT), str(ANEW_SECONDS))
        # Each program's lines are read as they come: (bytes the sink has, how and when each ended).
        state = {"bytes": 0, "at": time.monotonic(), "sink": None, "source": None}

        def follow(proc, who):
            for line in proc.stdout:
                w = line.split()
                if w and w[0] == "bytes" and int(w[1]) > state["bytes"]:
                    state["bytes"], state["at"] = int(w[1]), time.monotonic()
                elif w and w[0] == "end":
                    state[who] = (w[1], int(w[2]), float(w[3]))
                    return
            state[who] = ("gone", 0, time.monotonic())
        for proc, who in ((sink, "sink"), (source, "source")):
            threading.Thread(target=follow, args=(proc, who), daemon=True).start()
        idle = {"client": [], "server": []}

        def follow_idle(proc, who):
            for line in proc.stdout:
                idle[who].append((line.split(), time.monotonic()))
            idle[who].append((["gone"], time.monotonic()))
        for proc, who in ((client, "client"), (server, "server")):
            threading.Thread(target=follow_idle, args=(proc, who), daemon=True).start()

        def read(deadline, until):
            while time.monotonic() < deadline and not until():
                time.sleep(0.1)
            return until()
        assert read(time.monotonic() + 30, lambda: state["bytes"] >= 8 << 20), ("the transfer does not run", state)
        accelerated = self.engine_text(a, "NumOfAccFlows")
        assert accelerated >= 1, ("the transfer is not accelerated", accelerated)

        self.step("the WAN loses everything until both sites take the connection for down, then carries again: "
                  "both sites report it UP on tunnels made anew")
        since = time.monotonic()
        self.shim(SHIM_DELAY_MS, 1000)
        for site in (a, b):
            seen = self.conn_notices(site, lambda s: any(n[1] in (CONN_DOWN, CONN_KEEPALIVE_TIMEOUT) and n[0] > since
                                                         for n in s), 30)
        at_down = state["bytes"]
        # Each site keeps the idle session (it lost nothing), and resets the transfer where its
        # engine lost data it had taken from its host.
        kept = [self.engine_text(site, "Ltt.TunnelInnerWaits") for site in (a, b)]
        self.shim(SHIM_DELAY_MS, 0)
        for site in (a, b):
            self.conn_up_epoch(site, 60)
        up, at_up = time.monotonic(), state["bytes"]

        self.step("within %d s of UP the transfer goes on, or both hosts have seen it reset (never a hang)"
                  % ANEW_DEADLINE)
        # Going on is a megabyte more after UP, not what the engine held for the host before.
        went_on = lambda: state["bytes"] > at_up + (1 << 20) and state["sink"] is None
        both_reset = lambda: state["sink"] is not None and state["source"] is not None
        read(up + ANEW_DEADLINE, lambda: went_on() or both_reset())
        resets = [self.engine_text(site, "Ltt.TunnelInnerResets") for site in (a, b)]
        print("transfer: %d bytes when the connection went down, %d at UP, %d when checked (%.1f s after UP); "
              "sink %s, source %s (times after UP); connections reset by their tunnels' end: A %d, B %d" % (
                  at_down, at_up, state["bytes"], time.monotonic() - up,
                  state["sink"] and state["sink"][:2] + (round(state["sink"][2] - up, 2),),
                  state["source"] and state["source"][:2] + (round(state["source"][2] - up, 2),), resets[0],
                  resets[1]), flush=True)
        for p in (sink, source):
            p.kill()
        transfer_ok = went_on() or both_reset()
        self.step("the idle session asks again: it gets its answer, no reset at either host")
        asked = time.monotonic()
        with open(go, "w"):
            pass
        answered = lambda: any(w[:2] == ["answered", "2"] for w, _ in idle["client"])
        ended = lambda: any(w[0] in ("end", "gone") for w, _ in idle["client"])
        read(asked + ANEW_IDLE_ANSWER + 5, lambda: answered() or ended())
        resumed = [self.engine_text(site, "Ltt.TunnelInnerResumes") for site in (a, b)]
        print("idle session: client %s, server %s (times after asking again); kept when the connection went "
              "down: A %d, B %d; went on in the tunnels made anew: A %d, B %d" % (
                  [(w, round(t - asked, 2)) for w, t in idle["client"]],
                  [(w, round(t - asked, 2)) for w, t in idle["server"]], kept[0], kept[1], resumed[0], resumed[1]),
              flush=True)
        for p in (client, server):
            p.kill()
        assert answered(), ("the idle session did not go on across the connection down and up", idle)
        assert not any(w[:2] == ["end", "reset"] for w, _ in idle["server"]), ("the idle server was reset", idle)
        assert transfer_ok, ("the transfer hangs: no byte and no reset %d s after UP" % ANEW_DEADLINE, state)
        if went_on():
            return
        for who in ("sink", "source"):
            how, _, when = state[who]
            assert how == "reset", (who, state[who])
            assert when - up < ANEW_DEADLINE, (who, "reset %.1f s after UP" % (when - up))

    def engine_text(self, site, name):
        """A figure of the site's engine 0 statistics (0 when the text leaves it out)."""
        r = self.in_site(site, *(CHANNELS + ["dispatch", str(site.ports[0]), str(DISPATCH_MOD_ENGINE),
                                             str(ENGINE_STATS), b"engine=0\0".hex()]), timeout=20)
        assert r.returncode == 0, r.stderr
        reply = json.loads(r.stdout)["reply"]
        assert reply is not None, site.name
        m = re.search(r"^%s\s*=\s*(\d+)" % re.escape(name), bytes.fromhex(reply[3]).decode(errors="replace"), re.M)
        return int(m.group(1)) if m else 0

    def transparent_road(self):
        """Both engines take version 1 tunnels on the tunnel port; A's rule sends B's second
        address into a transparent connection, B's delivers what comes out to that address."""
        a, b = self.sites["A"], self.sites["B"]
        for site in (a, b):
            assert self.code(site, 17, "lttv1_port:%d" % LTT_PORT) == 0, site.name
            rc, out = site.driver.call("QN_RTCEngineCmdSet EngineId=0 Cmd=tcpFlags:%%20%#x" % TCP_FLAGS_V1)
            assert rc == 0, (site.name, rc, out)
        self.in_site(b, "ip", "addr", "add", TRANS_B + "/32", "dev", "lo", check=True)
        self.in_site(a, "ip", "route", "add", TRANS_B + "/32", "via", ADDR_B, "dev", LINK_A, "src", LAN["A"],
                     check=True)
        self.in_site(a, "ipset", "-exist", "add", "qn_whitelist", TRANS_B, check=True)
        # The tunnel's segments run bare between the two hosts' addresses.
        self.in_site(b, "iptables", "-t", "raw", "-I", "PREROUTING", "1", "-i", LINK_B, "-p", "tcp", "--dport",
                     str(LTT_PORT), "-j", "ACCEPT", check=True)
        rule = bytearray(conn_rule(501, TRANS_B))
        struct.pack_into("<IB", rule, 14632, WAN_ID, OUT_TRANSCONN)
        code, _ = self.site_imc(a, 4, 0, bytes(rule))
        assert code == 0, code
        # B's policy delivers what comes out of a transparent tunnel to its own address.
        rule = bytearray(conn_rule(502, TRANS_B))
        struct.pack_into("<IB", rule, 14632, 0, OUT_LOCAL)
        code, _ = self.site_imc(b, 4, 0, bytes(rule))
        assert code == 0, code

    def transparent(self):
        a, b = self.sites["A"], self.sites["B"]
        self.step("a transparent road: both engines take version 1 tunnels on port %d; A's rule sends B's "
                  "second address into one" % LTT_PORT)
        self.transparent_road()
        cap, pcap = self.capture("transparent.pcapng", "tcp port %d" % LTT_PORT)

        self.step("UDP and a SIP INVITE from A reach B's second address through the tunnel; B's engine "
                  "rewrites the INVITE's Via, From, Contact, SDP addresses and m= port and its Content-Length")
        rx = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", RECV_TEXT, TRANS_B, "6000",
                        "5060")
        assert rx.stdout.readline().strip() == "ready"
        got = {}
        deadline = time.monotonic() + 30
        while len(got) < 2 and time.monotonic() < deadline:
            for port, payload in ((6000, b"plain datagram through the tunnel"), (5060, INVITE)):
                if port not in got:
                    r = self.in_site(a, "/usr/bin/python3", "-c", SEND_ONE, LAN["A"], str(SIP_FROM_PORT),
                                     TRANS_B, str(port), payload.hex())
                    assert r.returncode == 0, r.stderr
            ready = select.select([rx.stdout], [], [], 2)[0]
            while ready:
                line = rx.stdout.readline().split()
                got[int(line[0])] = (line[1], int(line[2]), bytes.fromhex(line[3]))
                ready = select.select([rx.stdout], [], [], 0.5)[0]
        segs = self.tcp_segments(cap, pcap)
        assert set(got) == {6000, 5060}, (got, segs[:8], "\n".join(
            l for l in b.log().splitlines() if "ltt" in l.lower() or "trans" in l.lower())[-4000:])
        shakes = [g for g in segs if g[4] & (SYN | ACK) in (SYN, SYN | ACK)]
        assert [(g[0], g[4] & (SYN | ACK)) for g in shakes[:2]] == [(LAN["A"], SYN), (TRANS_B, SYN | ACK)], segs[:4]
        for g in shakes:
            assert g[2] == g[3] == LTT_PORT and g[5] == SYN_WINDOW_V1, g
            opts = tcp_options(bytes.fromhex(g[6]))
            assert opts is not None and (254, b"OV") in opts, g
        assert any(g[0] == LAN["A"] and g[4] & 0x08 for g in segs), "no data segment from A"
        # Seen at B: the datagrams came out of the tunnel from A's address and port (a free port
        # keeps its number), the INVITE rewritten to that end point.
        assert got[6000] == (LAN["A"], SIP_FROM_PORT, b"plain datagram through the tunnel"), got[6000]
        src, sport, invite = got[5060]
        assert (src, sport) == (LAN["A"], SIP_FROM_PORT), got[5060]
        end = "%s:%d" % (LAN["A"], SIP_FROM_PORT)
        sdp = SDP.replace(b"10.9.9.9", LAN["A"].encode())
        want = INVITE.replace(b"UDP 10.9.9.9:5070", b"UDP " + end.encode()).replace(
            b"alice@10.9.9.9:5070", b"alice@" + end.encode()).replace(
            b"Content-Length: %d" % len(SDP), b"Content-Length: %d" % len(sdp)).replace(SDP, sdp)
        assert invite == want, (invite, want)

        self.step("a stranger on B's link sends A a version 1 SYN from B's second address on the road's own "
                  "ports, then %d on other ports: the road keeps carrying, A answers at most %d of them"
                  % (len(FLOOD_PORTS), HALF_OPEN_PER_PEER))
        syn_opts = shakes[0][6]
        a_mac = self.in_site(a, "cat", "/sys/class/net/%s/address" % LINK_A, check=True).stdout.strip()
        cap, pcap = self.capture("spoof.pcapng", "tcp port %d" % LTT_PORT)
        for ports in ([LTT_PORT], FLOOD_PORTS):
            r = self.in_site(b, "/usr/bin/python3", "-c", SPOOF_SYNS, LINK_B, a_mac, TRANS_B, LAN["A"], syn_opts,
                             ",".join(map(str, ports)), check=True)
            assert r.stdout.strip() == "sent %d" % len(ports), r.stdout
        payload = b"after the spoofed SYNs"
        deadline = time.monotonic() + 30
        after = None
        while after is None and time.monotonic() < deadline:
            r = self.in_site(a, "/usr/bin/python3", "-c", SEND_ONE, LAN["A"], str(SIP_FROM_PORT), TRANS_B, "6000",
                             payload.hex())
            assert r.returncode == 0, r.stderr
            if select.select([rx.stdout], [], [], 1)[0]:
                line = rx.stdout.readline().split()
                if bytes.fromhex(line[3]) == payload:
                    after = line
        time.sleep(1)
        segs = self.tcp_segments(cap, pcap)
        assert after is not None, ("the road stopped carrying", segs[:20])
        answers = [g for g in segs if g[0] == LAN["A"] and g[4] & (SYN | ACK) == SYN | ACK]
        assert not [g for g in answers if g[3] == LTT_PORT], ("the road's own tunnel took the SYN", answers)
        assert len(answers) <= HALF_OPEN_PER_PEER, ("SYN-ACKs to the flood", len(answers), answers[:10])

        first, last = REFUSED_FLOOD_PORTS
        self.step("A only opens tunnels itself; %d version 1 SYNs from B's second address, each from a new "
                  "port: A keeps no flow of them, and a new flow still crosses the road" % (last - first + 1))
        rc, out = a.driver.call("QN_RTCEngineCmdSet EngineId=0 Cmd=tcpFlags:%%20%#x" % (TCP_FLAGS_V1 | LTT_CLIENT))
        assert rc == 0, (rc, out)
        flows_before = self.engine_flows(a)
        r = self.in_site(b, "/usr/bin/python3", "-c", SPOOF_SYNS, LINK_B, a_mac, TRANS_B, LAN["A"], syn_opts,
                         "%d-%d" % (first, last), check=True)
        assert r.stdout.strip() == "sent %d" % (last - first + 1), r.stdout
        flows_after = self.engine_flows(a)
        assert flows_after <= flows_before + HALF_OPEN_PER_PEER, ("flows left by the refused SYNs", flows_before,
                                                                  flows_after)
        payload = b"a new flow after the refused SYNs"
        deadline = time.monotonic() + 10
        after = None
        while after is None and time.monotonic() < deadline:
            r = self.in_site(a, "/usr/bin/python3", "-c", SEND_ONE, LAN["A"], str(SIP_FROM_PORT + 1), TRANS_B,
                             "6000", payload.hex())
            assert r.returncode == 0, r.stderr
            if select.select([rx.stdout], [], [], 1)[0]:
                line = rx.stdout.readline().split()
                if bytes.fromhex(line[3]) == payload:
                    after = line
        assert after is not None, ("the road stopped carrying new flows", self.engine_flows(a))
        rc, out = a.driver.call("QN_RTCEngineCmdSet EngineId=0 Cmd=tcpFlags:%%20%#x" % TCP_FLAGS_V1)
        assert rc == 0, (rc, out)

    def engine_flows(self, site):
        """The number of flows in the site's engine 0."""
        r = self.in_site(site, *(CHANNELS + ["dispatch", str(site.ports[0]), str(DISPATCH_MOD_ENGINE),
                                             str(ENGINE_STATS), b"engine=0\0".hex()]), timeout=20)
        assert r.returncode == 0, r.stderr
        reply = json.loads(r.stdout)["reply"]
        assert reply is not None, site.name
        m = re.search(r"^NumOfFlows\s*=\s*(\d+)", bytes.fromhex(reply[3]).decode(errors="replace"), re.M)
        assert m, reply
        return int(m.group(1))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--shim", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        sys.exit(77)
    sys.exit(Scenario(args.quiltnet, args.driver, args.shim).main())

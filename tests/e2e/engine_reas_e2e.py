#!/usr/bin/python3
"""End-to-end scenario of IPv4 fragments through quiltnet: the desktop A (where the real
`quiltnet` runs) reaches B through W, where wan_shim relays frames with 25 ms of delay each way,
as in the split-TCP scenario. A TCP client made of raw sockets in B opens a connection to A with a
SYN that carries data and is cut into IPv4 fragments, then sends its data as full-sized segments
each cut into three fragments (every other one sent last fragment first, one fragment sent
twice). A's server gets exactly the bytes sent (sha256) and answers with their count; tshark in W
sees the fragments pass. A fragment set missing its middle piece never reaches A's socket and
stops nothing: the connection goes on. Needs root; exits 77 (skipped) without it.

    engine_reas_e2e.py --quiltnet build/quiltnet/quiltnet --shim build/tests/stubs/wan_shim
"""

import os
import re
import time

from datapath_e2e import ADDR_A, ADDR_B, LINK_A, LINK_B
from split_tcp_e2e import SHIM_A
from split_tcp_e2e import Scenario as SplitTcpScenario
from netns_scenario import run_scenario

PORT = 7400
DATA = 60 * 1400

# Reads until the peer closes, answers with the count, prints the count and sha256.
SERVER = """
import hashlib, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
c.settimeout(120)
h, n = hashlib.sha256(), 0
while True:
    d = c.recv(1 << 16)
    if not d:
        break
    h.update(d); n += len(d)
c.sendall(b"got %d" % n)
c.close()
print(n, h.hexdigest(), flush=True)
"""

# A TCP client of raw sockets: frames go out on B's link by AF_PACKET, A's segments come back
# through a raw TCP socket (B's own stack is kept from resetting the connection by a rule in B).
RAW_CLIENT = r"""
import hashlib, random, socket, struct, sys, time
link, dst_mac, src, dst, port, size = (sys.argv[1], bytes.fromhex(sys.argv[2].replace(":", "")), sys.argv[3],
                                       sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
out = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
out.bind((link, 0))
src_mac = out.getsockname()[4]
inp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
inp.settimeout(0.2)
sport = 40000 + random.Random().randrange(20000)
ident = random.Random().randrange(65536)
data = random.Random(7).randbytes(size)
MSS, FRAG = 1400, 480  # each data segment leaves as three fragments

def csum(b):
    if len(b) % 2:
        b += b"\0"
    t = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while t >> 16:
        t = (t & 0xffff) + (t >> 16)
    return ~t & 0xffff

def tcp(seq, ack, flags, payload=b"", opts=b""):
    h = struct.pack("!HHIIBBHHH", sport, port, seq & 0xffffffff, ack & 0xffffffff, (20 + len(opts)) // 4 << 4,
                    flags, 65535, 0, 0) + opts
    seg = h + payload
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 6, len(seg))
    return seg[:16] + struct.pack("!H", csum(pseudo + seg)) + seg[18:]

def fragments(seg, size):
    # IPv4 fragments of one TCP segment, payload pieces of `size` bytes (a multiple of 8); one
    # whole packet when it fits.
    global ident
    ident = (ident + 1) & 0xffff
    out_frags = []
    for off in range(0, len(seg), size):
        piece = seg[off:off + size]
        more = 0x2000 if off + size < len(seg) else 0
        h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(piece), ident, more | off // 8, 64, 6, 0,
                        socket.inet_aton(src), socket.inet_aton(dst))
        h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
        out_frags.append(h + piece)
    return out_frags

def send(frags):
    for f in frags:
        out.send(dst_mac + src_mac + b"\x08\x00" + f)

def recv_from_a(deadline):
    while time.time() < deadline:
        try:
            p = inp.recv(65535)
        except socket.timeout:
            continue
        hl = (p[0] & 15) * 4
        if p[12:16] != socket.inet_aton(dst):
            continue
        sp, dp, seq, ack, off, flags = struct.unpack("!HHIIBB", p[hl:hl + 14])
        if sp == port and dp == sport:
            return seq, ack, flags, p[hl + (off >> 4) * 4:]
    return None

isn = random.Random().randrange(1 << 32)
# The SYN carries the first 200 bytes (a stack without fast open ignores them) and the usual
# options; it leaves as four fragments, every other try last fragment first.
opts = struct.pack("!BBH", 2, 4, MSS) + b"\x01\x01\x04\x02" + b"\x01\x03\x03\x07"
syn = tcp(isn, 0, 0x02, data[:200], opts)
synack = None
for attempt in range(10):
    send(fragments(syn, 64)[::-1] if attempt % 2 else fragments(syn, 64))
    synack = recv_from_a(time.time() + 1.0)
    if synack and synack[2] & 0x12 == 0x12:
        break
assert synack and synack[2] & 0x12 == 0x12, "no SYN-ACK"
peer = synack[0] + 1
sent = (synack[1] - isn - 1) & 0xffffffff  # what A took of the SYN's data, if anything
print("connected", sent, flush=True)
n = 0
while sent < size:
    seg = tcp(isn + 1 + sent, peer, 0x18, data[sent:sent + MSS])
    frags = fragments(seg, FRAG)
    if n % 2:
        frags = frags[::-1]
    if n == 5:
        frags = frags[:1] + frags  # one fragment twice
    if n == 9:
        send(frags[:1] + frags[2:])  # the middle is missing: this copy never completes
        frags = fragments(seg, FRAG)
    n += 1
    deadline = time.time() + 30
    while time.time() < deadline:
        send(frags)
        got = recv_from_a(time.time() + 1.0)
        if got and ((got[1] - isn - 1) & 0xffffffff) > sent:
            sent = (got[1] - isn - 1) & 0xffffffff
            break
    else:
        raise SystemExit("no ACK for %d" % sent)
send(fragments(tcp(isn + 1 + size, peer, 0x11), 1 << 15))
reply = b""
deadline = time.time() + 30
while time.time() < deadline and not reply.startswith(b"got"):
    got = recv_from_a(time.time() + 1.0)
    if got and got[3]:
        reply += got[3]
        peer = got[0] + len(got[3])
        send(fragments(tcp(isn + 2 + size, peer, 0x10), 1 << 15))
print(reply.decode(errors="replace"), hashlib.sha256(data).hexdigest(), flush=True)
"""


class Scenario(SplitTcpScenario):
    def scenario(self):
        self.start()

        cap = os.path.join(self.work, "w_frags.pcap")
        tw = self.tshark("-q", "-i", SHIM_A, "-w", cap, "-f", "ip[6:2] & 0x3fff != 0")
        time.sleep(2)

        self.step("B's own stack stays out of the raw connection")
        self.b("iptables", "-A", "OUTPUT", "-p", "tcp", "--sport", "40000:59999", "--tcp-flags", "RST", "RST",
               "-j", "DROP", check=True)

        self.step("a fragmented SYN with data and fragmented segments from B reach A's socket whole")
        server = self.spawn(self.netns_exec(self.ns_a), "/usr/bin/python3", "-c", SERVER, ADDR_A, str(PORT))
        assert server.stdout.readline().strip() == "ready"
        mac_a = re.search(r"link/ether ([0-9a-f:]+)", self.a("ip", "link", "show", LINK_A, check=True).stdout)
        assert mac_a is not None
        r = self.b("/usr/bin/python3", "-c", RAW_CLIENT, LINK_B, mac_a.group(1), ADDR_B, ADDR_A, str(PORT),
                   str(DATA), timeout=300)
        assert r.returncode == 0, (r.stdout, r.stderr)
        lines = r.stdout.splitlines()
        assert lines and lines[0].startswith("connected"), r.stdout
        reply, digest = lines[-1].rsplit(" ", 1)
        assert reply == "got %d" % DATA, r.stdout
        server_out = server.stdout.readline().split()
        assert server_out == [str(DATA), digest], (server_out, digest)

        self.step("tshark in W saw the fragments pass")
        time.sleep(1)
        tw.terminate()
        tw.wait(timeout=20)
        frags = self.read_capture(cap, ["ip.id", "ip.frag_offset", "ip.flags.mf"], "ip.src == %s" % ADDR_B)
        # The SYN's two pieces and three per data segment, each at least once.
        assert len(frags) >= 2 + 3 * (DATA // 1400), len(frags)
        assert any(f[1] != "0" for f in frags) and any(f[2] == "1" for f in frags), frags[:5]

        self.step("the datapath still runs; stop leaves nothing behind")
        assert self.procs("quiltnet_datapa"), "the datapath still runs"
        self.stop()
        self.expect_nothing_left()


if __name__ == "__main__":
    run_scenario(Scenario, paths=("shim",))

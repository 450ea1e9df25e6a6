#!/usr/bin/python3
"""End-to-end scenario of split TCP: the desktop A (where the real `quiltnet` runs) reaches B
through W, where wan_shim relays frames with 25 ms of delay each way. A Policy rule with the
accelerate action makes TCP to B's ports 7300-7399 an accelerated flow of the engine.

50 MB go each way and arrive with the sha256 they were sent with; tshark in W sees the SYN
toward B with the engine's window 63443 and an MSS that fits A's link; while a connection is
open, `ss -ti` in A shows an RTT below 5 ms (the engine answers at once) and B's socket one of
50 ms or more; the transfers end with FINs and no RST on either side; a RST from B reaches A;
100 parallel connections open and close; a SYN with MSS 60 still connects (the flow is
downgraded). Needs root; exits 77 (skipped) without it.

    split_tcp_e2e.py --quiltnet build/quiltnet/quiltnet --shim build/tests/stubs/wan_shim
"""

import os
import re
import socket
import struct
import subprocess
import threading
import time

from datapath_e2e import ADDR_A, ADDR_B, ADDR6_A, ADDR6_B, LINK_A, LINK_B
from engine_e2e import BULK, SINK, SINK_CONNECT, SOURCE_CONNECT, SOURCE_LISTEN
from engine_e2e import Scenario as EngineScenario
from rule_e2e import CUSTOMER, IMC_MOD_RULE, INSERT, RULE_LEN
from netns_scenario import run_scenario

SHIM_A, SHIM_B = "qnWa", "qnWb"
PORT_UP, PORT_DOWN, PORT_HOLD, PORT_RST, PORT_MANY, PORT_MSS = 7300, 7301, 7302, 7303, 7304, 7305
PORT_LOSSY_UP, PORT_LOSSY_DOWN = 7310, 7311
LOSSY = 5 * 1000 * 1000
DELAY_MS = 25

# The sink of engine_e2e with a longer wait: through the impaired relay a lost segment may wait
# for the sender's backed-off retransmission.
SINK_CONNECT_PATIENT = SINK_CONNECT.replace("timeout=60", "timeout=180")
assert SINK_CONNECT_PATIENT != SINK_CONNECT

# Keeps one connection open: sends a line, waits for its echo, ten times a second, until stdin ends.
HOLD_SERVER = """
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
while True:
    d = c.recv(4096)
    if not d:
        break
    c.sendall(d)
"""
HOLD_CLIENT = """
import socket, sys, time
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
print("open", flush=True)
for line in sys.stdin:
    for _ in range(20):
        c.sendall(b"x" * 100); got = 0
        while got < 100:
            got += len(c.recv(4096))
        time.sleep(0.05)
    print("done", flush=True)
c.close()
"""
# Accepts and resets at once (linger 0).
RST_SERVER = """
import socket, struct, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
c.recv(100)
c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
c.close()
time.sleep(1)
"""
RST_CLIENT = """
import socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
c.sendall(b"hello")
try:
    while c.recv(100):
        pass
    print("closed", flush=True)
except ConnectionResetError:
    print("reset", flush=True)
"""
# Echoes one message per connection, for any number of connections.
MANY_SERVER = """
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(256)
print("ready", flush=True)
def serve(c):
    with c:
        d = c.recv(100)
        c.sendall(d)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""
MANY_CLIENT = """
import socket, sys, threading
ok = []
def one(i):
    try:
        c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20)
        c.sendall(b"n%d" % i)
        if c.recv(100) == b"n%d" % i:
            ok.append(i)
        c.close()
    except OSError:
        pass
ts = [threading.Thread(target=one, args=(i,)) for i in range(int(sys.argv[3]))]
[t.start() for t in ts]
[t.join() for t in ts]
print(len(ok), flush=True)
"""


def accelerate_rule(rule_id, lo, hi):
    """A Policy rule of zone 1: TCP to B's ports lo..hi over WAN 1, accelerated."""
    r = bytearray(RULE_LEN)
    r[2] = 1
    struct.pack_into("<IIII", r, 12, 0xFFFFFFFF, rule_id, 1, CUSTOMER)
    r[41] = 1  # DstIpNum
    struct.pack_into("<H", r, 44, 1)  # DstPortNum
    r[47] = 1  # ProtoNum
    struct.pack_into("<IBB", r, 2376, struct.unpack("!I", socket.inet_aton(ADDR_B))[0], 0, 32)
    struct.pack_into("<HH", r, 8840, lo, hi)
    r[12936] = 6
    r[14600] = 0x04  # accelerate
    r[14602] = 1
    struct.pack_into("<IB", r, 14632, 1, 2)
    return bytes(r)


class Scenario(EngineScenario):
    def __init__(self, quiltnet, shim):
        super().__init__(quiltnet)
        self.shim = os.path.abspath(shim)
        self.ns_w = "qn_e2e_dpW_%d" % os.getpid()
        self.namespaces = self.namespaces + [self.ns_w]

    def w(self, *args, **kw):
        return self.run(["ip", "netns", "exec", self.ns_w] + list(args), **kw)

    def setup_links(self):
        self.run(["ip", "-n", self.ns_a, "link", "add", LINK_A, "type", "veth", "peer", "name", SHIM_A,
                  "netns", self.ns_w], check=True)
        self.run(["ip", "-n", self.ns_b, "link", "add", LINK_B, "type", "veth", "peer", "name", SHIM_B,
                  "netns", self.ns_w], check=True)
        for link in (SHIM_A, SHIM_B):
            self.w("sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % link, check=True)
            self.run(["ip", "-n", self.ns_w, "link", "set", link, "up"], check=True)
        for ns, link, a4, a6 in ((self.ns_a, LINK_A, ADDR_A, ADDR6_A), (self.ns_b, LINK_B, ADDR_B, ADDR6_B)):
            self.run(["ip", "-n", ns, "addr", "add", a4 + "/24", "dev", link], check=True)
            self.run(["ip", "-n", ns, "-6", "addr", "add", a6 + "/64", "dev", link, "nodad"], check=True)
            self.run(["ip", "-n", ns, "link", "set", link, "up"], check=True)
            # A frame on the relay is one segment, as on a wire: the datapath hands the kernel
            # offload frames of up to 64 KiB, which the shim would otherwise drop or delay whole.
            self.run(["ip", "netns", "exec", ns, "ethtool", "-K", link, "tso", "off", "gso", "off"], check=True)
        self.start_shim()

    def start_shim(self, *extra):
        shim = self.spawn(["ip", "netns", "exec", self.ns_w], self.shim, "--if-a", SHIM_A, "--if-b", SHIM_B,
                          "--delay-ab", str(DELAY_MS), "--delay-ba", str(DELAY_MS), *extra)
        assert shim.stdout.readline().strip() == "ready", "wan_shim"
        self.shim_proc = shim

    def transfer(self, what, server_code, port, client_code, size, seed):
        server = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", server_code, ADDR_B,
                            str(port), str(size), str(seed))
        assert server.stdout.readline().strip() == "ready", what
        client = self.a("/usr/bin/python3", "-c", client_code, ADDR_B, str(port), str(size), str(seed),
                        timeout=400)
        assert client.returncode == 0, "%s: %s" % (what, client.stderr)
        server_out = server.stdout.readline().split()
        assert server_out == client.stdout.split() and server_out[0] == str(size), (what, server_out,
                                                                                    client.stdout)

    def rtt(self, ns_cmd, state_filter):
        r = self.run(ns_cmd + ["ss", "-tin", "state", "established"] + state_filter, check=True)
        m = re.search(r"\brtt:([0-9.]+)/", r.stdout)
        return float(m.group(1)) if m else None

    def tshark(self, *args):
        """tshark in W, returned once it captures: on a busy machine it takes seconds to start,
        and what passes before would be missing from its file."""
        p = subprocess.Popen(["ip", "netns", "exec", self.ns_w, "tshark"] + list(args), stdout=subprocess.PIPE,
                             stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.helpers.append(p)
        capturing = threading.Event()

        def drain():
            for line in p.stderr:
                if "Capturing on" in line:
                    capturing.set()
        threading.Thread(target=drain, daemon=True).start()
        assert capturing.wait(60), "tshark in W did not start capturing"
        return p

    def capture(self, link, path):
        # Only what opens and ends connections: the bulk's data would make the files large.
        return self.tshark("-q", "-i", link, "-w", path, "-f", "tcp[tcpflags] & (tcp-syn|tcp-fin|tcp-rst) != 0")

    def read_capture(self, path, fields, filt):
        args = ["tshark", "-r", path, "-Y", filt, "-T", "fields"]
        for f in fields:
            args += ["-e", f]
        r = self.run(args, check=True, timeout=60)
        return [line.split("\t") for line in r.stdout.splitlines() if line]

    def scenario(self):
        dport, iport = self.start()

        self.step("a Policy rule accelerates TCP to B's ports 7300-7399")
        code, _ = self.imc(iport, IMC_MOD_RULE, 0 * 256 + INSERT, accelerate_rule(3001, 7300, 7399))
        assert code == 0, code

        cap_b = os.path.join(self.work, "w_to_b.pcap")
        cap_a = os.path.join(self.work, "w_to_a.pcap")
        tb = self.capture(SHIM_B, cap_b)
        ta = self.capture(SHIM_A, cap_a)
        time.sleep(2)

        self.step("a first small transfer")
        small = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", SOURCE_LISTEN, ADDR_B,
                           "7399", "200000", "3")
        assert small.stdout.readline().strip() == "ready"
        r = self.a("/usr/bin/python3", "-c", SINK_CONNECT, ADDR_B, "7399", timeout=60)
        if r.returncode != 0 or os.environ.get("QN_SPLIT_TCP_DUMP"):
            time.sleep(1)
            for path in (cap_a, cap_b):
                print("====", path)
                print(self.run(["tshark", "-r", path, "-n"], timeout=60).stdout[:3000])
            print(self.a("nstat", "-az").stdout)
        assert r.returncode == 0, r.stderr

        self.step("50 MB of TCP each way arrive whole")
        self.bulk("A to B", self.ns_b, SINK, ADDR_B, PORT_UP, SOURCE_CONNECT, 1)
        self.bulk("B to A", self.ns_b, SOURCE_LISTEN, ADDR_B, PORT_DOWN, SINK_CONNECT, 2)

        self.step("A sees the engine's RTT, B the WAN's")
        server = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", HOLD_SERVER, ADDR_B,
                            str(PORT_HOLD))
        assert server.stdout.readline().strip() == "ready"
        client = subprocess.Popen(self.netns_exec(self.ns_a) + ["/usr/bin/python3", "-c", HOLD_CLIENT, ADDR_B,
                                                                str(PORT_HOLD)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.helpers.append(client)
        assert client.stdout.readline().strip() == "open"
        client.stdin.write("go\n")
        client.stdin.flush()
        assert client.stdout.readline().strip() == "done"
        rtt_a = self.rtt(self.netns_exec(self.ns_a), ["dport", "=", ":%d" % PORT_HOLD])
        rtt_b = self.rtt(["ip", "netns", "exec", self.ns_b], ["sport", "=", ":%d" % PORT_HOLD])
        assert rtt_a is not None and rtt_a < 5, "A's RTT %s" % rtt_a
        assert rtt_b is not None and rtt_b >= 2 * DELAY_MS, "B's RTT %s" % rtt_b
        client.stdin.close()
        client.wait(timeout=20)

        self.step("a RST from B reaches A")
        server = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", RST_SERVER, ADDR_B,
                            str(PORT_RST))
        assert server.stdout.readline().strip() == "ready"
        r = self.a("/usr/bin/python3", "-c", RST_CLIENT, ADDR_B, str(PORT_RST), timeout=30)
        assert r.stdout.strip() == "reset", (r.stdout, r.stderr)

        self.step("100 parallel connections open and close")
        server = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", MANY_SERVER, ADDR_B,
                            str(PORT_MANY))
        assert server.stdout.readline().strip() == "ready"
        r = self.a("/usr/bin/python3", "-c", MANY_CLIENT, ADDR_B, str(PORT_MANY), "100", timeout=120)
        assert r.stdout.strip() == "100", (r.stdout, r.stderr)

        self.step("a SYN with MSS 60 still connects")
        # The stack will not announce less than 88 itself: A's mangle table rewrites the option
        # before the datapath takes the SYN.
        mss60 = ["OUTPUT", "1", "-p", "tcp", "--dport", str(PORT_MSS), "--tcp-flags", "SYN,RST", "SYN", "-j",
                 "TCPMSS", "--set-mss", "60"]
        self.a("iptables", "-t", "mangle", "-I", *mss60, check=True)
        server = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", MANY_SERVER, ADDR_B,
                            str(PORT_MSS))
        assert server.stdout.readline().strip() == "ready"
        r = self.a("/usr/bin/python3", "-c", MANY_CLIENT, ADDR_B, str(PORT_MSS), "1", timeout=60)
        assert r.stdout.strip() == "1", (r.stdout, r.stderr)
        self.a("iptables", "-t", "mangle", "-D", mss60[0], *mss60[2:], check=True)

        self.step("tshark in W: the relayed SYN carries the engine's window and a fitting MSS; no RST in the bulk")
        time.sleep(1)
        for t in (ta, tb):
            t.terminate()
            t.wait(timeout=20)
        syns = self.read_capture(cap_b, ["tcp.dstport", "tcp.window_size_value", "tcp.options.mss_val"],
                                 "tcp.flags.syn == 1 && tcp.flags.ack == 0 && tcp.dstport == %d" % PORT_UP)
        assert syns, "the SYN toward B"
        port, win, mss = syns[0]
        assert int(win) == 63443, syns
        assert 536 <= int(mss) <= 1460, syns
        small = self.read_capture(cap_a, ["tcp.window_size_value", "tcp.options.mss_val"],
                                  "tcp.flags.syn == 1 && tcp.flags.ack == 0 && tcp.dstport == %d" % PORT_MSS)
        assert small and small[0][1] == "60" and small[0][0] != "63443", "relayed as it came: %s" % small
        for path in (cap_a, cap_b):
            rsts = self.read_capture(path, ["tcp.srcport", "tcp.dstport"],
                                     "tcp.flags.reset == 1 && (tcp.port == %d || tcp.port == %d)"
                                     % (PORT_UP, PORT_DOWN))
            assert not rsts, (path, rsts)

        self.step("through a relay that drops listed segments, reorders and duplicates: 5 MB each way")
        self.shim_proc.terminate()
        self.shim_proc.wait(timeout=10)
        # Toward B two segments in a row are lost (the engine resends them), toward A one (B resends
        # it on the engine's duplicate ACKs); one frame in 50 arrives 3 late, one in 70 twice.
        self.start_shim("--drop-seg-ab", "port=%d,seg=30" % PORT_LOSSY_UP, "--drop-seg-ab",
                        "port=%d,seg=31" % PORT_LOSSY_UP, "--drop-seg-ba", "port=%d,seg=30" % PORT_LOSSY_DOWN,
                        "--reorder-ab", "3,50", "--reorder-ba", "3,50", "--dup-ab", "70", "--dup-ba", "70")
        self.transfer("A to B, impaired", SINK, PORT_LOSSY_UP, SOURCE_CONNECT, LOSSY, 4)
        self.transfer("B to A, impaired", SOURCE_LISTEN, PORT_LOSSY_DOWN, SINK_CONNECT_PATIENT, LOSSY, 5)
        self.shim_proc.terminate()
        out, _ = self.shim_proc.communicate(timeout=10)
        dropped = dict(re.findall(r"(ab|ba) forwarded=\d+ dropped=(\d+)", out))
        assert dropped == {"ab": "2", "ba": "1"}, out

        self.step("stop leaves nothing behind")
        self.stop()
        self.expect_nothing_left()


if __name__ == "__main__":
    run_scenario(Scenario, paths=("shim",))

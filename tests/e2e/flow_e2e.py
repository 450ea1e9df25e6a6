#!/usr/bin/python3
"""End-to-end scenario of the flow pipeline: every packet between the desktop (namespace A, where
the real `quiltnet` runs) and its peer B goes through the datapath's key, flow table and actions.

With the bypass removed and B whitelisted: 10 UDP datagrams from B to A's port 7000 are echoed
back; ping works both ways; a TCP connection from A to a listener in B is made and used; a DNS
query from A is answered by a resolver stand-in in B. IMC module 11 finds the one UDP dual flow by
a partial key with 10 packets, counts the dual flows and deletes one by id; IMC module 13's
DpProcessPkts rises; the TCP flow's time-out reads 1200 after the handshake. A SYN that B drops
leaves a flow that is gone within 70 s; the UDP flow is still listed 50 s after its last packet
and gone within 130 s. Needs root; exits 77 (skipped) without it.

    flow_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import json
import os
import struct
import subprocess
import time

from datapath_e2e import ADDR_A, ADDR_B, CHANNELS, OWNER_UID, PING
from datapath_e2e import Scenario as DatapathScenario
from netns_scenario import run_scenario

HERE = os.path.dirname(os.path.abspath(__file__))
RESOLVER = os.path.join(HERE, "..", "stubs", "dns_resolver_standin.py")
IMC_MOD_FLOW, IMC_MOD_STATS = 11, 13
OP_COUNT, OP_QUERY, OP_DELETE = 1, 2, 3
STATS_TOTAL, DP_PROCESS_PKTS = 24, 177
TCP_PORT, DROP_PORT = 7100, 7101
UDP_ECHO = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 7000))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(2048)
    s.sendto(d, a)
"""
UDP_SEND = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 40123))
s.settimeout(2)
got = 0
for i in range(10):
    # At least 12 bytes of payload: the TUN device marks partial checksums only from 40 bytes on.
    s.sendto(b"flow datagram %d" % i, (sys.argv[1], 7000))
    try:
        d, _ = s.recvfrom(2048)
        got += d == b"flow datagram %d" % i
    except socket.timeout:
        pass
print(got, flush=True)
"""
TCP_SERVER = """
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
c.sendall(c.recv(100).upper())
c.recv(100)
"""
TCP_CLIENT = """
import socket, sys, time
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
c.sendall(b"hello")
print(c.recv(100).decode(), flush=True)
sys.stdin.readline()
"""
SYN_ONLY = """
import socket, sys
c = socket.socket(); c.settimeout(0.5)
try:
    c.connect((sys.argv[1], int(sys.argv[2])))
    print("connected")
except OSError:
    print("no answer")
c.close()
"""
DNS_QUERY = """
import socket, struct, sys
q = struct.pack("!HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + b"\\x04test\\x07example\\x00" + struct.pack("!HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3)
s.sendto(q, (sys.argv[1], 53))
try:
    r, _ = s.recvfrom(2048)
    print(socket.inet_ntoa(r[-4:]) if r[:2] == q[:2] else "bad id", flush=True)
except socket.timeout:
    print("timeout", flush=True)
"""


def query_param(proto=0, sport=0, dport=0, count=64):
    """QN_FLOW_QUERY_PARAM: a partial key (zero fields match anything) and the most dual flows."""
    key = struct.pack("<I32sHHBBHI", 0, b"", sport, dport, proto, 0, 0, 0)
    return key + struct.pack("<I", count)


def dual_flows(data):
    """The QN_CONF_DUAL_FLOW records of a query's reply: (forward flow id, packets, time-out)."""
    n = struct.unpack_from("<I", data)[0]
    out = []
    for i in range(n):
        rec = data[8 + i * 528:8 + (i + 1) * 528]
        flow_id, = struct.unpack_from("<I", rec, 68)
        packets, = struct.unpack_from("<Q", rec, 88)
        timeout, = struct.unpack_from("<Q", rec, 264)
        out.append((flow_id, packets, timeout))
    return out


def describe(data):
    """Both directions of each QN_CONF_DUAL_FLOW record: key and the two actions."""
    n = struct.unpack_from("<I", data)[0]
    out = []
    for i in range(n):
        for d in range(2):
            f = data[8 + i * 528 + d * 128:8 + i * 528 + (d + 1) * 128]
            src, dst = f[12:16], f[16:20]
            sport, dport = struct.unpack_from("<HH", f, 44)
            acts = [struct.unpack_from("<IIB", f, 104 + 12 * a) for a in range(2)]
            out.append("%d.%d.%d.%d:%d>%d.%d.%d.%d:%d acts=%s pkts=%d" % (
                *src, sport, *dst, dport, [(a[2], a[0]) for a in acts], struct.unpack_from("<Q", f, 88)[0]))
    return out


class Scenario(DatapathScenario):
    def imc(self, port, module, op, payload=b""):
        r = self.a(*(CHANNELS + ["imc", str(port), str(module), str(op), payload.hex()]), timeout=20)
        assert r.returncode == 0, "channel client: %d %s" % (r.returncode, r.stderr)
        got = json.loads(r.stdout)["reply"]
        assert got is not None, (module, op)
        return got[0], bytes.fromhex(got[1])

    def flows(self, port, **key):
        code, data = self.imc(port, IMC_MOD_FLOW, OP_QUERY, query_param(**key))
        assert code == 0, code
        return dual_flows(data)

    def process_pkts(self, port):
        code, data = self.imc(port, IMC_MOD_STATS, 1)
        assert code == 0 and len(data) == 5304, (code, len(data))
        return struct.unpack_from("<Q", data, STATS_TOTAL + DP_PROCESS_PKTS * 8)[0]

    def counters(self, port):
        """The datapath counters that are not zero, by index (for failure messages)."""
        code, data = self.imc(port, IMC_MOD_STATS, 1)
        values = struct.unpack_from("<330Q", data, STATS_TOTAL)
        return {i: v for i, v in enumerate(values) if v}

    def spawn(self, ns_cmd, *args):
        p = subprocess.Popen(ns_cmd + list(args), stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
        self.helpers.append(p)
        return p

    def scenario(self):
        self.step("the daemon starts in A and starts the datapath")
        port = self.start_daemon_datapath(
            "SN-flow-e2e", "token-flow-e2e", owner=OWNER_UID,
            imc_ready=lambda p: self.imc(p, IMC_MOD_FLOW, OP_COUNT)[0] == 0)[2]

        self.step("bypass removed, B whitelisted")
        self.remove_bypass(ADDR_B)
        before = self.process_pkts(port)

        self.step("10 UDP datagrams from B to A's port 7000 come back")
        echo = self.spawn(self.netns_exec(self.ns_a), "/usr/bin/python3", "-c", UDP_ECHO, ADDR_A)
        assert echo.stdout.readline().strip() == "ready"
        r = self.b("/usr/bin/python3", "-c", UDP_SEND, ADDR_A, timeout=40)
        assert r.stdout.strip() == "10", "echoed: %s %s\ncounters %s\nflows %s" % (
            r.stdout, r.stderr, self.counters(port),
            describe(self.imc(port, IMC_MOD_FLOW, OP_QUERY, query_param())[1]))
        udp_done = time.monotonic()
        got = self.flows(port, proto=17, dport=7000)
        assert len(got) == 1 and got[0][1] == 10, got
        assert self.process_pkts(port) >= before + 20, "DpProcessPkts rises"

        self.step("ping both ways")
        r = self.b("/usr/bin/python3", "-c", PING, ADDR_A, "3", timeout=20)
        assert r.returncode == 0 and r.stdout.split() == ["reply"] * 3, "ping B->A: %s %s" % (r.stdout, r.stderr)
        r = self.a("/usr/bin/python3", "-c", PING, ADDR_B, "3", timeout=20)
        assert r.returncode == 0 and r.stdout.split() == ["reply"] * 3, "ping A->B: %s %s" % (r.stdout, r.stderr)

        self.step("a TCP connection from A to B; its flow's time-out is 1200 after the handshake")
        server = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", TCP_SERVER, ADDR_B,
                            str(TCP_PORT))
        assert server.stdout.readline().strip() == "ready"
        client = self.spawn(self.netns_exec(self.ns_a), "/usr/bin/python3", "-c", TCP_CLIENT, ADDR_B, str(TCP_PORT))
        assert client.stdout.readline().strip() == "HELLO"
        got = self.flows(port, proto=6, dport=TCP_PORT)
        assert len(got) == 1 and got[0][2] == 1200, got
        client.stdin.write("\n")
        client.stdin.flush()

        self.step("a DNS query from A is answered by the resolver in B")
        resolver = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", RESOLVER, ADDR_B,
                              "192.0.2.77")
        assert resolver.stdout.readline().strip() == "ready"
        r = self.a("/usr/bin/python3", "-c", DNS_QUERY, ADDR_B, timeout=20)
        assert r.stdout.strip() == "192.0.2.77", "resolved: %s %s" % (r.stdout, r.stderr)

        self.step("IMC 11 counts dual flows and deletes one by id")
        code, data = self.imc(port, IMC_MOD_FLOW, OP_COUNT)
        assert code == 0 and struct.unpack("<I", data)[0] >= 3, (code, data)
        tcp = self.flows(port, proto=6, dport=TCP_PORT)
        assert len(tcp) == 1, tcp
        assert self.imc(port, IMC_MOD_FLOW, OP_DELETE, struct.pack("<I", tcp[0][0] >> 1))[0] == 0
        assert self.flows(port, proto=6, dport=TCP_PORT) == []
        assert self.imc(port, IMC_MOD_FLOW, OP_DELETE, struct.pack("<I", tcp[0][0] >> 1))[0] == -2

        self.step("a SYN that B drops leaves a flow that goes within 70 s")
        self.b("iptables", "-A", "INPUT", "-p", "tcp", "--dport", str(DROP_PORT), "-j", "DROP", check=True)
        r = self.a("/usr/bin/python3", "-c", SYN_ONLY, ADDR_B, str(DROP_PORT), timeout=20)
        assert r.stdout.strip() == "no answer", r.stdout
        syn_sent = time.monotonic()
        assert len(self.flows(port, proto=6, dport=DROP_PORT)) == 1

        self.step("the UDP flow is listed 50 s after its last packet and gone within 130 s")
        # Asked at 50 s whatever the SYN's flow does meanwhile; on a machine so loaded that the
        # earlier steps took longer than that, the question says nothing and is skipped.
        left = 50 - (time.monotonic() - udp_done)
        if left > 0:
            time.sleep(left)
        asked = time.monotonic() - udp_done
        listed = self.flows(port, proto=17, dport=7000)
        if asked < 55:
            assert len(listed) == 1, "listed 50 s after the last datagram"
        self.wait("the unanswered SYN's flow gone", lambda: self.flows(port, proto=6, dport=DROP_PORT) == [],
                  max(1, 70 - (time.monotonic() - syn_sent)))
        self.wait("the UDP flow gone", lambda: self.flows(port, proto=17, dport=7000) == [],
                  max(1, 130 - (time.monotonic() - udp_done)))

        self.stop_and_exit()


if __name__ == "__main__":
    run_scenario(Scenario)

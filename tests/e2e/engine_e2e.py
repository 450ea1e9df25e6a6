#!/usr/bin/python3
"""End-to-end scenario of the engine behind the datapath: every packet between the desktop
(namespace A, where the real `quiltnet` runs) and its peer B passes an engine instance on its way
to the WAN and back.

With the bypass removed and B whitelisted: UDP datagrams from B are echoed by A; ping works both
ways; 50 MB of TCP go from A to B and 50 MB from B to A, each arriving with the sha256 it was
sent with; the engine worker's counters (dispatch module 16) show the packets taken from both
rings. Raw packets from B (SYN with FIN, an IPv4 total length off by one, fragments) are taken
without stopping anything: traffic flows on afterwards. "-D stop" leaves no datapath process and
so no engine. Needs root; exits 77 (skipped) without it.

    engine_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import re
import subprocess

from datapath_e2e import ADDR_A, ADDR_B, LINK_A, LINK_B, OWNER_UID, PING
from flow_e2e import IMC_MOD_FLOW, OP_COUNT, UDP_ECHO, UDP_SEND
from flow_e2e import Scenario as FlowScenario
from netns_scenario import run_scenario

DISPATCH_MOD_PROCESSOR, DISPATCH_ENGINE_STATS = 16, 3
TCP_PORT_UP, TCP_PORT_DOWN = 7200, 7201
BULK = 50 * 1000 * 1000

# Receives until the peer closes; prints the byte count and sha256.
SINK = """
import hashlib, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
h, n = hashlib.sha256(), 0
while True:
    d = c.recv(1 << 16)
    if not d:
        break
    h.update(d); n += len(d)
print(n, h.hexdigest(), flush=True)
"""
# Sends N pseudo-random bytes (seeded) and prints their count and sha256.
SOURCE_CONNECT = """
import hashlib, random, socket, sys
r = random.Random(int(sys.argv[4])); h = hashlib.sha256(); left = int(sys.argv[3])
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
while left:
    d = r.randbytes(min(left, 1 << 16)); h.update(d); c.sendall(d); left -= len(d)
c.close()
print(int(sys.argv[3]), h.hexdigest(), flush=True)
"""
SOURCE_LISTEN = """
import hashlib, random, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
r = random.Random(int(sys.argv[4])); h = hashlib.sha256(); left = int(sys.argv[3])
while left:
    d = r.randbytes(min(left, 1 << 16)); h.update(d); c.sendall(d); left -= len(d)
c.close()
print(int(sys.argv[3]), h.hexdigest(), flush=True)
"""
SINK_CONNECT = """
import hashlib, socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
h, n = hashlib.sha256(), 0
while True:
    d = c.recv(1 << 16)
    if not d:
        break
    h.update(d); n += len(d)
print(n, h.hexdigest(), flush=True)
"""
# Frames from B's link to A's: a SYN with FIN, a UDP datagram whose IPv4 total length is one
# more than the frame holds, and the two halves of a fragmented UDP datagram.
RAW = r"""
import socket, struct, sys
link, dst_mac, src, dst = sys.argv[1], bytes.fromhex(sys.argv[2].replace(":", "")), sys.argv[3], sys.argv[4]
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

def ip(proto, payload, ident, frag=0, total_delta=0):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload) + total_delta, ident, frag, 64, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst))
    h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
    return h + payload

def frame(packet):
    return dst_mac + src_mac + b"\x08\x00" + packet

pseudo = lambda proto, l4: socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, proto, len(l4))
tcp = struct.pack("!HHIIBBHHH", 40999, 7300, 1, 0, 0x50, 0x03, 1000, 0, 0)
tcp = tcp[:16] + struct.pack("!H", csum(pseudo(6, tcp) + tcp)) + tcp[18:]
udp_payload = b"x" * 64
udp = struct.pack("!HHHH", 40998, 7000, 8 + len(udp_payload), 0) + udp_payload
big = struct.pack("!HHHH", 40997, 7000, 8 + 1600, 0) + b"y" * 1600
for f in (ip(6, tcp, 1), ip(17, udp, 2, total_delta=1), ip(17, udp, 3, total_delta=-1),
          ip(17, big[:1000], 4, frag=0x2000), ip(17, big[1000:], 4, frag=1000 // 8)):
    s.send(frame(f))
print("sent", flush=True)
"""


class Scenario(FlowScenario):
    def engine_stats(self, port):
        got = self.channel("dispatch", port, DISPATCH_MOD_PROCESSOR, DISPATCH_ENGINE_STATS, payload=b"id=0")
        text = bytes.fromhex(got["reply"][3]).decode(errors="replace")
        return {k: int(v) for k, v in re.findall(r"(Engine\w+): (\d+)", text)}

    def bulk(self, what, server_ns, server_code, server_addr, port, client_code, seed):
        server = self.spawn(self.netns_exec(server_ns), "/usr/bin/python3", "-c", server_code, server_addr,
                            str(port), str(BULK), str(seed))
        assert server.stdout.readline().strip() == "ready", what
        client_ns = self.ns_b if server_ns == self.ns_a else self.ns_a
        client = self.run(self.netns_exec(client_ns) + ["/usr/bin/python3", "-c", client_code, server_addr,
                                                        str(port), str(BULK), str(seed)], timeout=300)
        assert client.returncode == 0, "%s: %s" % (what, client.stderr)
        server_out = server.stdout.readline().split()
        client_out = client.stdout.split()
        assert server_out == client_out and server_out[0] == str(BULK), (what, server_out, client_out)

    def start(self):
        """Starts the daemon and the datapath in A, removes the bypass and whitelists B; the
        dispatch and IMC ports."""
        self.step("the daemon starts in A and starts the datapath")
        dport, _, iport = self.start_daemon_datapath(
            "SN-engine-e2e", "token-engine-e2e", owner=OWNER_UID,
            imc_ready=lambda p: self.imc(p, IMC_MOD_FLOW, OP_COUNT)[0] == 0)
        assert "Processor Engine inited. Engine number 1" in self.log(), "one engine"

        self.step("bypass removed, B whitelisted")
        self.remove_bypass(ADDR_B)
        return dport, iport

    def stop(self):
        self.stop_datapath()
        assert "Engine Mod Exited..." in self.log(), "the engines were released"
        self.exit_daemon()

    def scenario(self):
        dport, iport = self.start()
        before = self.engine_stats(dport)
        processed = self.process_pkts(iport)

        self.step("UDP datagrams from B come back, ping works both ways")
        echo = self.spawn(self.netns_exec(self.ns_a), "/usr/bin/python3", "-c", UDP_ECHO, ADDR_A)
        assert echo.stdout.readline().strip() == "ready"
        r = self.b("/usr/bin/python3", "-c", UDP_SEND, ADDR_A, timeout=40)
        assert r.stdout.strip() == "10", "echoed: %s %s" % (r.stdout, r.stderr)
        for side, addr in ((self.b, ADDR_A), (self.a, ADDR_B)):
            r = side("/usr/bin/python3", "-c", PING, addr, "3", timeout=20)
            assert r.returncode == 0 and r.stdout.split() == ["reply"] * 3, "ping %s: %s" % (addr, r.stdout)

        self.step("the engine took the packets from both of its rings")
        after = self.engine_stats(dport)
        for ring in ("EngineLanEnqueuePkt", "EngineWanEnqueuePkt", "EngineLanQProcessPkt", "EngineWanQProcessPkt"):
            assert after.get(ring, 0) >= before.get(ring, 0) + 10, (ring, before, after)
        # IMC 13: the datapath processed each packet on its way into the engine and back out.
        assert self.process_pkts(iport) >= processed + 2 * 20, "DpProcessPkts rises"

        self.step("50 MB of TCP each way arrive whole")
        self.bulk("A to B", self.ns_b, SINK, ADDR_B, TCP_PORT_UP, SOURCE_CONNECT, 1)
        self.bulk("B to A", self.ns_b, SOURCE_LISTEN, ADDR_B, TCP_PORT_DOWN, SINK_CONNECT, 2)

        self.step("raw packets from B are taken and nothing stops")
        mac_a = re.search(r"link/ether ([0-9a-f:]+)", self.a("ip", "link", "show", LINK_A, check=True).stdout)
        assert mac_a is not None
        r = self.b("/usr/bin/python3", "-c", RAW, LINK_B, mac_a.group(1), ADDR_B, ADDR_A, timeout=20)
        assert r.stdout.strip() == "sent", r.stderr
        r = self.b("/usr/bin/python3", "-c", UDP_SEND, ADDR_A, timeout=40)
        assert r.stdout.strip() == "10", "echoed after the raw packets: %s %s" % (r.stdout, r.stderr)
        r = self.a("/usr/bin/python3", "-c", PING, ADDR_B, "3", timeout=20)
        assert r.returncode == 0 and r.stdout.split() == ["reply"] * 3, r.stdout
        assert self.procs("quiltnet_datapa"), "the datapath still runs"

        self.step("stop leaves no datapath and so no engine; exit leaves nothing behind")
        self.stop()
        self.expect_nothing_left()


if __name__ == "__main__":
    run_scenario(Scenario)

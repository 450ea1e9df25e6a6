#!/usr/bin/python3
"""End-to-end scenario of the checksums the datapath's rewrites leave on real traffic. The real
`quiltnet` daemon runs in namespace A (the desktop; bypass removed, B whitelisted), B is the
server behind a veth pair. The desktop's own stack and B's leave their TCP checksums partial
(the veth takes checksum offload), the datapath keeps them so and its TUN writes ask A's kernel
to complete them; A's veth completes in software what it forwards (its checksum offload is
off), so B's kernel checks every checksum it receives. Two captures see every packet: one on the
TUN device in A (all the datapath writes, both ways, a partial sum completed as the kernel
completes it) and one on B's veth (what the server receives); each checks the IPv4 and TCP
checksum of every packet of the scenario's ports:

  - a download held at a 4 Mbit/s limit of a Policy rule (inbound), whose desktop ACKs the
    engine closes to window 0, completes, and B's kernel counts no checksum error; so does one
    over IPv6;
  - an upload held at the limit (outbound), whose server ACKs reach the desktop at window 0;
  - connections whose SYN and SYN-ACK offer an MSS of 1480 (the routes' advmss), clamped to 1460
    on the way (the desktop's SYN by the datapath, the server's SYN-ACK by the engine), carry
    data both ways, one of them through a SNAT-table rule (A's source becomes 10.99.0.1);
  - every captured packet's checksums are right, and the rewrites were seen: windows of 0 both
    ways, the clamped MSS both ways, the translated source at B, and partial sums among the
    datapath's writes.

Needs root; exits 77 (skipped) without it.

    checksums_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import json
import signal
import socket
import struct
import subprocess
import time

from datapath_e2e import ADDR_A, ADDR_B, LINK_A, LINK_B
from netns_scenario import run_scenario
from ratelimit_e2e import IMC_RL, OP_ADD, Scenario as RateLimitScenario, conf
from rule_e2e import CUSTOMER, IMC_MOD_RULE, INSERT, rule, snat_rule

TUN = "qntun7"
DOWN_PORT, UP_PORT, MSS_PORT, NAT_PORT, DOWN6_PORT = 5301, 5302, 5303, 5304, 5305
PORTS = (DOWN_PORT, UP_PORT, MSS_PORT, NAT_PORT, DOWN6_PORT)
LIMIT_ID = 21
RATE = 500000  # bytes per second: 4 Mbit/s
CBS = RATE // 4
DOWN_BYTES, UP_BYTES, DOWN6_BYTES, SMALL_BYTES = 2000000, 1000000, 1000000, 300000
SNAT_ADDR, SNAT_PORTS = "10.99.0.1", (21000, 21009)
ADVMSS, CLAMPED = 1480, 1460
# Global IPv6 addresses of A and B: the engine passes flows to unique-local addresses by, with no
# flow and so no rate limit of its own.
GLOBAL6_A, GLOBAL6_B = "2001:db8:3::1", "2001:db8:3::2"
ACTIONS = 14600
PROTO_AT = 12936
DST_AT = 2376  # the first destination address (QN_CONF_IP_MASK)

# Reads every TCP packet (IPv4, or IPv6 without extension headers) of the given ports that arrives
# on an interface (AF_PACKET, with the kernel's auxiliary data: a packet whose checksum is still
# partial is completed first, summed from its TCP header on with the field as it stands, as the
# kernel completes it), checks its IPv4 header and TCP checksums, and on SIGTERM prints a JSON
# summary per direction ("server" for packets to one of the ports, "desktop" for packets from
# one) and the number of packets the capture lost.
CAPTURE = r'''
import json, signal, socket, struct, sys
ifname, ports = sys.argv[1], {int(p) for p in sys.argv[2].split(",")}
SOL_PACKET, PACKET_AUXDATA, PACKET_STATISTICS, TP_STATUS_CSUMNOTREADY = 263, 8, 6, 8
SO_RCVBUFFORCE = 33
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(3))
s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
s.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
s.bind((ifname, 3))
s.settimeout(0.2)
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))

def ones(b, acc=0):
    if len(b) % 2:
        b += b"\0"
    acc += sum(memoryview(b).cast("H"))
    while acc >> 16:
        acc = (acc & 0xffff) + (acc >> 16)
    return acc

summary = {}
def side(name):
    return summary.setdefault(name, {"packets": 0, "bad": 0, "partial": 0, "zero_windows": 0, "truncated": 0,
                                     "syn_mss": [], "sources": [], "examples": []})
print("ready", flush=True)
while not stop:
    try:
        data, anc, flags, addr = s.recvmsg(70000, socket.CMSG_SPACE(20))
    except socket.timeout:
        continue
    except InterruptedError:
        continue
    if addr[2] == socket.PACKET_OUTGOING or len(data) < 40:
        continue
    if data[0] == 0x45 and data[9] == 6:
        ihl, total = 20, struct.unpack("!H", data[2:4])[0]
    elif data[0] >> 4 == 6 and data[6] == 6 and len(data) >= 60:
        ihl, total = 40, 40 + struct.unpack("!H", data[4:6])[0]
    else:
        continue
    sport, dport = struct.unpack("!HH", data[ihl:ihl + 4])
    if dport in ports:
        d = side("server")
    elif sport in ports:
        d = side("desktop")
    else:
        continue
    d["packets"] += 1
    if flags & socket.MSG_TRUNC or total > len(data):
        d["truncated"] += 1
        continue
    status = 0
    for level, kind, value in anc:
        if level == SOL_PACKET and kind == PACKET_AUXDATA:
            status = struct.unpack_from("I", value)[0]
    pkt = bytearray(data[:total])
    tcp = pkt[ihl:]
    partial = bool(status & TP_STATUS_CSUMNOTREADY)
    if partial:
        d["partial"] += 1
        tcp[16:18] = struct.pack("H", ~ones(bytes(tcp)) & 0xffff)
    if ihl == 20:
        pseudo = ones(bytes(pkt[12:20]) + struct.pack("!HH", 6, len(tcp)))
        ip_ok = ones(bytes(pkt[:ihl])) == 0xffff
    else:
        pseudo = ones(bytes(pkt[8:40]) + struct.pack("!IHH", len(tcp), 0, 6))
        ip_ok = True
    tcp_ok = ones(bytes(tcp), pseudo) == 0xffff
    fl = tcp[13]
    win = struct.unpack("!H", tcp[14:16])[0]
    if not (ip_ok and tcp_ok):
        d["bad"] += 1
        if len(d["examples"]) < 5:
            d["examples"].append({"flags": fl, "seq": struct.unpack("!I", tcp[4:8])[0], "window": win,
                                  "length": total, "partial": partial, "ip_ok": ip_ok})
    if win == 0 and not fl & 0x06:
        d["zero_windows"] += 1
    if fl & 0x02:
        hl, i = (tcp[12] >> 4) * 4, 20
        while i + 1 < hl and tcp[i] != 0:
            if tcp[i] == 1:
                i += 1
                continue
            if tcp[i] == 2 and i + 3 < hl:
                d["syn_mss"].append([dport if dport in ports else sport, struct.unpack("!H", tcp[i + 2:i + 4])[0]])
            i += max(tcp[i + 1], 2)
    src = socket.inet_ntop(socket.AF_INET if ihl == 20 else socket.AF_INET6, bytes(pkt[12:16] if ihl == 20 else pkt[8:24]))
    if src not in d["sources"]:
        d["sources"].append(src)
received, dropped = struct.unpack("II", s.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
summary["capture_drops"] = dropped
print(json.dumps(summary), flush=True)
'''

# B's server: on each connection a line "get N" is answered with N bytes, "put N" by reading N
# bytes and answering "ok".
SERVER = r'''
import socket, sys, threading
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", int(sys.argv[1])))
s.listen(8)
print("ready", flush=True)
def serve(c):
    c.settimeout(60)
    f = c.makefile("rb")
    op, n = f.readline().split()
    n = int(n)
    if op == b"get":
        block = bytes(range(256)) * 256
        while n > 0:
            c.sendall(block[:min(n, len(block))])
            n -= min(n, len(block))
    else:
        while n > 0:
            got = f.read(min(n, 65536))
            if not got:
                break
            n -= len(got)
        c.sendall(b"ok\n")
    c.shutdown(socket.SHUT_WR)
    c.recv(1)
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
'''

# A's client: "get" or "put" of N bytes with B's server; prints the bytes moved and the seconds.
CLIENT = r'''
import json, socket, sys, time
op, host, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
c = socket.create_connection((host, port), timeout=40)  # either family
t0 = time.monotonic()
c.sendall(("%s %d\n" % (op, n)).encode())
moved = 0
if op == "get":
    while True:
        b = c.recv(65536)
        if not b:
            break
        moved += len(b)
else:
    block = bytes(65536)
    while moved < n:
        moved += c.send(block[:min(65536, n - moved)])
    c.shutdown(socket.SHUT_WR)
    moved = n if c.makefile().readline().strip() == "ok" else 0
print(json.dumps({"bytes": moved, "seconds": time.monotonic() - t0}), flush=True)
'''


def limited_rule(rule_id, port, pre_id, inbound, outbound, v6=False):
    """A Policy rule for TCP to B's port (B's IPv6 address with v6) over WAN 1 that names rate
    limits for each direction."""
    r = bytearray(rule(rule_id, port=port, pre_id=pre_id, outputs=((2, 1),)))
    r[PROTO_AT] = 6
    if v6:
        r[DST_AT:DST_AT + 20] = socket.inet_pton(socket.AF_INET6, GLOBAL6_B) + bytes([1, 128, 0, 0])
    struct.pack_into("<II", r, ACTIONS + 20, inbound, outbound)
    return bytes(r)


def tcp_snat_rule(rule_id, port):
    r = bytearray(snat_rule(rule_id, port, SNAT_ADDR, SNAT_PORTS))
    r[PROTO_AT] = 6
    return bytes(r)


def csum_errors(snmp):
    """The TCP InCsumErrors counter of a /proc/net/snmp text."""
    rows = [line.split() for line in snmp.splitlines() if line.startswith("Tcp:")]
    return int(rows[1][rows[0].index("InCsumErrors")])


class Scenario(RateLimitScenario):
    def spawn(self, ns, *args):
        p = subprocess.Popen(self.netns_exec(ns) + list(args), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                             text=True)
        self.helpers.append(p)
        return p

    def ready(self, p, what):
        line = p.stdout.readline().strip()
        assert line == "ready", "%s: %r" % (what, line)

    def transfer(self, op, port, n, host=ADDR_B, seconds=45):
        r = self.a("/usr/bin/python3", "-c", CLIENT, op, host, str(port), str(n), timeout=seconds)
        assert r.returncode == 0, "%s of %d bytes to port %d: %s" % (op, n, port, r.stderr)
        out = json.loads(r.stdout)
        assert out["bytes"] == n, out
        print("%s of %d bytes on port %d: %.2f s, %.2f Mbit/s" % (
            op, n, port, out["seconds"], 8 * n / out["seconds"] / 1e6), flush=True)
        return out

    def b_csum_errors(self):
        """TCP segments B's kernel dropped for their checksums, both families (IPv6 counts them
        in the same counter)."""
        r = self.b("cat", "/proc/net/snmp", check=True)
        return csum_errors(r.stdout)

    def scenario(self):
        self.step("A's veth completes what it forwards in software; B checks every checksum it receives")
        self.a("ethtool", "-K", LINK_A, "tx", "off", check=True)
        self.b("ethtool", "-K", LINK_B, "rx", "off", check=True)

        self.step("the daemon starts in A and starts the datapath with TUN offload")
        self.start_datapath(TUN)
        assert "TUNSETOFFLOAD" not in self.log("quiltnet_serviced.log") + self.log(), "TUN offload refused"

        self.step("bypass removed, B whitelisted")
        self.remove_bypass(ADDR_B)

        self.step("captures on A's TUN device and on B's veth, and B's server")
        cap_a = self.spawn(self.ns_a, "/usr/bin/python3", "-c", CAPTURE, TUN, ",".join(map(str, PORTS)))
        cap_b = self.spawn(self.ns_b, "/usr/bin/python3", "-c", CAPTURE, LINK_B, ",".join(map(str, PORTS)))
        self.ready(cap_a, "capture in A")
        self.ready(cap_b, "capture in B")
        for port in PORTS:
            self.ready(self.spawn(self.ns_b, "/usr/bin/python3", "-c", SERVER, str(port)), "server %d" % port)
        errors_before = self.b_csum_errors()

        self.step("a 4 Mbit/s limit, and Policy rules that hold port %d's download and port %d's upload"
                  % (DOWN_PORT, UP_PORT))
        code, ack = self.imc(OP_ADD, conf(CUSTOMER, LIMIT_ID, RATE, CBS), IMC_RL)
        assert code == 0, (code, ack)
        assert self.imc(INSERT, limited_rule(311, DOWN_PORT, 1, LIMIT_ID, 0), IMC_MOD_RULE)[0] == 0
        assert self.imc(INSERT, limited_rule(312, UP_PORT, 311, 0, LIMIT_ID), IMC_MOD_RULE)[0] == 0
        assert self.imc(INSERT, limited_rule(313, DOWN6_PORT, 312, LIMIT_ID, 0, v6=True), IMC_MOD_RULE)[0] == 0

        self.step("the held download completes, B's kernel counting no checksum error")
        self.transfer("get", DOWN_PORT, DOWN_BYTES)
        assert self.b_csum_errors() == errors_before, "B dropped segments for their checksums"

        self.step("the held upload completes")
        self.transfer("put", UP_PORT, UP_BYTES)

        self.step("a held download over IPv6 completes")
        for ns, link, addr in ((self.ns_a, LINK_A, GLOBAL6_A), (self.ns_b, LINK_B, GLOBAL6_B)):
            self.run(["ip", "-n", ns, "-6", "addr", "add", addr + "/64", "dev", link, "nodad"], check=True)
        self.a("ipset", "add", "qn_whitelistv6", GLOBAL6_B, check=True)
        self.transfer("get", DOWN6_PORT, DOWN6_BYTES, host=GLOBAL6_B)
        assert self.b_csum_errors() == errors_before, "B dropped segments for their checksums"

        self.step("routes that offer an MSS of %d both ways: a connection's SYNs are clamped" % ADVMSS)
        self.a("ip", "route", "replace", ADDR_B + "/32", "dev", LINK_A, "advmss", str(ADVMSS), check=True)
        self.b("ip", "route", "replace", ADDR_A + "/32", "dev", LINK_B, "advmss", str(ADVMSS), check=True)
        self.transfer("get", MSS_PORT, SMALL_BYTES)
        self.transfer("put", MSS_PORT, SMALL_BYTES)

        self.step("a SNAT-table rule translates the desktop's source, the SYNs clamped as well")
        self.b("ip", "route", "add", SNAT_ADDR + "/32", "via", ADDR_A, "advmss", str(ADVMSS), check=True)
        self.a("ip", "addr", "add", SNAT_ADDR + "/32", "dev", "lo", check=True)
        assert self.imc(1 * 256 + INSERT, tcp_snat_rule(411, NAT_PORT), IMC_MOD_RULE)[0] == 0
        self.transfer("get", NAT_PORT, SMALL_BYTES)
        self.transfer("put", NAT_PORT, SMALL_BYTES)
        assert self.b_csum_errors() == errors_before, "B dropped segments for their checksums"

        self.step("every packet both captures saw has right checksums, and every rewrite was seen")
        seen = {}
        for name, cap in (("tun", cap_a), ("b", cap_b)):
            cap.send_signal(signal.SIGTERM)
            out, _ = cap.communicate(timeout=30)
            seen[name] = json.loads(out.strip().splitlines()[-1])
            print("%s capture: %s" % (name, json.dumps(seen[name])), flush=True)
        for name, sides in seen.items():
            assert sides.pop("capture_drops") == 0, "the %s capture lost packets: not every one was checked" % name
            for who, d in sides.items():
                assert d["packets"] > 0 and d["truncated"] == 0, (name, who, d)
                assert d["bad"] == 0, "%s capture, packets to the %s: %d of %d wrong: %s" % (
                    name, who, d["bad"], d["packets"], d["examples"])
        tun, b = seen["tun"], seen["b"]
        assert tun["server"]["partial"] > 0 and tun["desktop"]["partial"] > 0, "the writes kept partial sums"
        assert b["server"]["zero_windows"] > 0, "the held download's ACKs reached B at window 0"
        assert GLOBAL6_B in tun["desktop"]["sources"], "the IPv6 download went through the datapath"
        assert tun["desktop"]["zero_windows"] > 0, "the held upload's ACKs reached the desktop at window 0"
        for who, d in (("B", b["server"]), ("the desktop", tun["desktop"])):
            for port in (MSS_PORT, NAT_PORT):
                offered = {mss for p, mss in d["syn_mss"] if p == port}
                assert offered == {CLAMPED}, "MSS options of the SYNs that reached %s: %s" % (who, d["syn_mss"])
        assert SNAT_ADDR in b["server"]["sources"], b["server"]["sources"]

        self.step("exit leaves nothing behind")
        for p in self.helpers:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.exit_daemon()


if __name__ == "__main__":
    run_scenario(Scenario)

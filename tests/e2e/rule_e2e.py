#!/usr/bin/python3
"""End-to-end scenario of the rule engine on the fixture of the flow scenario (A runs the real
`quiltnet`, B its peer; bypass removed, B whitelisted), driving IMC module 4 over the loopback
channel: GET_STATS_ALL shows the three built-in policies; a Policy rule (zone 1, UDP to B port
7000, outputs [WAN 9 absent, WAN 1], failover) carries 10 datagrams and their replies and its
record then shows the dual flow (ActiveFlows 2) and its packets; a rule with output drop for port
7001 stops its traffic; ORDER swaps two rules; an unknown pre-id answers -57 and appends; a delete
answers 0, again -2; operations 0x0600 and 0x0006 and a 17543-byte payload answer -22; FLUSH 1029
touches only the DNS Proxy table. A SNAT-table rule (UDP to B port 7100, address 10.99.0.1, ports
20000-20009; B routes 10.99.0.1 back to A) translates 10 flows from A's sources (each bound to
a port of its own that the scenario chooses) into 10 distinct ports of the range, as B sees them,
and their replies come back; one more source fails and is counted. A static DNAT rule maps 10.77.0.0/24 onto B's /24: A's datagram to 10.77.0.2:7200 is
delivered to B's 10.203.0.2:7200 and the reply reaches A's socket connected to 10.77.0.2. A Policy
rule updated with RevalFlag to output drop stops an established UDP flow at its
next datagram, and IMC module 11 shows the dropping flow. A full configuration that resends rule 5
of rules 5 and 6 leaves 5 and the three built-in policies. A rule whose only output is an absent
WAN brings a policy-state notice (module 3, type 38) with state 1 to a notify client in A, and its
traffic falls to the next rule of the zone. Needs root; exits 77 (skipped) without it.

    rule_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import re
import socket
import struct

from datapath_e2e import ADDR_A, ADDR_B, CHANNELS, OWNER_UID
from flow_e2e import IMC_MOD_FLOW, OP_COUNT, OP_QUERY, Scenario as FlowScenario, describe, query_param
from netns_scenario import run_scenario

IMC_MOD_RULE = 4
RULE_LEN = 17544
INSERT, UPDATE, DELETE, ORDER, STATS, FLUSH = range(6)
CUSTOMER = 5
IMC_MOD_DATAPATH, FULL_CONFIG_START, FULL_CONFIG_END = 2, 2, 3
RULE_REVAL = 0x0010
SNAT_ADDR, SNAT_PORTS = "10.99.0.1", (20000, 20009)
DP_MATCH_SNAT_ERR = 266
NOTIFY_MOD_DATAPATH, NOTIFY_POLICY_STATE = 3, 38
POLICY_STATE = struct.Struct("<IIIBB2xII")  # VPN, customer, policy, zone, state, dst customer, dst client
# B answers each datagram with the address and port it came from.
PEER_ECHO = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(2048)
    s.sendto(("%s:%d" % a).encode(), a)
"""
# Each line read names a source port: one datagram from a new socket bound to it, and the answer.
# The scenario chooses the ports, each once: a port the kernel picked could be an earlier
# source's, whose flow (and translation) the datagram would reuse.
NEW_SOURCES = """
import socket, sys
for line in sys.stdin:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1)
    s.bind(("", int(line)))
    s.sendto(b"snat datagram", (sys.argv[1], int(sys.argv[2])))
    try:
        print(s.recvfrom(2048)[0].decode(), flush=True)
    except socket.timeout:
        print("none", flush=True)
    s.close()
"""
# One socket kept open: each line read sends one datagram on it and prints whether it came back.
ONE_FLOW = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
for line in sys.stdin:
    s.sendto(b"kept flow datagram", (sys.argv[1], int(sys.argv[2])))
    try:
        print("echo" if s.recvfrom(2048)[0] == b"kept flow datagram" else "other", flush=True)
    except socket.timeout:
        print("none", flush=True)
"""
# A socket connected to the address it sends to: only replies from that address reach it.
CONNECTED = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
s.connect((sys.argv[1], int(sys.argv[2])))
got = 0
for i in range(5):
    s.send(b"dnat datagram %d" % i)
    try:
        got += s.recv(2048) == b"dnat datagram %d" % i
    except OSError:
        pass
print(got, flush=True)
"""
DNAT_NET, DNAT_DST = "10.77.0.0", "10.77.0.2"
EBADSLT, ENOENT, EINVAL = 57, 2, 22
UDP_ECHO = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(2048)
    s.sendto(d, a)
"""
UDP_SEND = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
got = 0
for i in range(10):
    s.sendto(b"rule datagram number %d" % i, (sys.argv[1], int(sys.argv[2])))
    try:
        d, _ = s.recvfrom(2048)
        got += d == b"rule datagram number %d" % i
    except socket.timeout:
        pass
print(got, flush=True)
"""

# The agent's LAN-to-local rules of zone 0 (ids 102, 101, 100 with bit 31), in table order.
AGENT_LAN_TO_LOCAL = [0x80000066, 0x80000065, 0x80000064]


def rule(rule_id, port=7000, pre_id=1, outputs=((2, 9), (2, 1)), zone=1, flags=0):
    """A QN_CONF_RULE: UDP to B's port in the Policy zone, any VPN, with its outputs (type, id)."""
    r = bytearray(RULE_LEN)
    r[2] = zone
    struct.pack_into("<H", r, 4, flags)
    struct.pack_into("<IIII", r, 12, 0xFFFFFFFF, rule_id, pre_id, CUSTOMER)
    r[41] = 1  # DstIpNum
    struct.pack_into("<H", r, 44, 1)  # DstPortNum
    r[47] = 1  # ProtoNum
    # QN_CONF_IP_MASK: the address (host order) in 16 bytes, then its type and prefix length.
    struct.pack_into("<I12xBB", r, 2376, struct.unpack("!I", socket.inet_aton(ADDR_B))[0], 0, 32)
    struct.pack_into("<HH", r, 8840, port, port)
    r[12936] = 17
    r[14602] = len(outputs)
    for i, (typ, oid) in enumerate(outputs):
        struct.pack_into("<IB", r, 14632 + 8 * i, oid, typ)
    return bytes(r)


def snat_rule(rule_id, port, addr, ports):
    """A SNAT-table rule of zone 0: UDP to B's port, translated to one address and a port range."""
    r = bytearray(rule(rule_id, port=port, pre_id=0, outputs=(), zone=0))
    r[14600] = 0x01  # the SNAT flag
    nat = 14600 + 544
    struct.pack_into("<I", r, nat + 4, struct.unpack("!I", socket.inet_aton(addr))[0])
    struct.pack_into("<BBHH", r, nat + 2308, 1, 0, ports[0], ports[1])
    return bytes(r)


def dnat_rule(rule_id, port, net, onto, prefix=24):
    """A DNAT-table rule of zone 0: UDP to net/prefix at the port, mapped statically onto onto/prefix."""
    r = bytearray(rule(rule_id, port=port, pre_id=0, outputs=(), zone=0))
    struct.pack_into("<I12xBB", r, 2376, struct.unpack("!I", socket.inet_aton(net))[0], 0, prefix)
    r[14600] = 0x02  # the DNAT flag
    nat = 14600 + 544
    r[nat], r[nat + 1] = 1, 1  # static mapping of prefixes
    struct.pack_into("<I", r, nat + 4, struct.unpack("!I", socket.inet_aton(onto))[0])
    r[nat + 4 + 16], r[nat + 4 + 17] = 0, prefix
    struct.pack_into("<BBH", r, nat + 2308, 1, 0, 0)  # one prefix, IPv4, the port kept
    return bytes(r)


class Scenario(FlowScenario):
    def rule_op(self, port, table, action, payload=b""):
        code, _ = self.imc(port, IMC_MOD_RULE, table * 256 + action, payload)
        return code

    def stats(self, port, table=0):
        """(zone, rule id, active flows, tx packets, rx packets) of every rule, in table order."""
        code, data = self.imc(port, IMC_MOD_RULE, table * 256 + STATS)
        assert code == 0 and len(data) >= 20, (code, len(data))
        total, count, _, last, data_len = struct.unpack_from("<IIIB3xI", data)
        assert total == count and last == 1 and data_len == 72 * count and len(data) == 20 + data_len, data[:20]
        out = []
        for i in range(count):
            zone, _, _, rid, active = struct.unpack_from("<IIIII", data, 20 + 72 * i)
            tx_pkts, rx_pkts = struct.unpack_from("<QQ", data, 20 + 72 * i + 40)
            out.append((zone, rid, active, tx_pkts, rx_pkts))
        return out

    def ids(self, port, zone=None):
        return [r[1] for r in self.stats(port) if zone is None or r[0] == zone]

    def echo(self, port):
        p = self.spawn(self.netns_exec(self.ns_b), "/usr/bin/python3", "-c", UDP_ECHO, ADDR_B, str(port))
        assert p.stdout.readline().strip() == "ready"

    def send(self, port):
        r = self.a("/usr/bin/python3", "-c", UDP_SEND, ADDR_B, str(port), timeout=40)
        return int(r.stdout.strip() or "-1")

    def notices(self, listener, want, timeout):
        """Policy-state notices read from the notify client until want(notices) holds."""
        def keep(mod, typ, payload):
            body = bytes.fromhex(payload)
            if (mod, typ) != (NOTIFY_MOD_DATAPATH, NOTIFY_POLICY_STATE):
                return None
            assert len(body) == POLICY_STATE.size, body.hex()
            return POLICY_STATE.unpack(body)
        return self.read_notify(listener, want, timeout, keep, lambda seen: "policy-state notices seen: %s" % seen)

    def scenario(self):
        self.step("the daemon starts in A and starts the datapath")
        port = self.start_daemon_datapath(
            "SN-rule-e2e", "token-rule-e2e", owner=OWNER_UID,
            imc_ready=lambda p: self.imc(p, IMC_MOD_FLOW, OP_COUNT)[0] == 0)[2]

        self.step("bypass removed, B whitelisted")
        self.remove_bypass(ADDR_B)

        self.step("GET_STATS_ALL shows the three built-in policies and the agent's LAN-to-local rules")
        # The agent installs its rules 100, 101 and 102 at start, each placed first in zone 0; no
        # controller logs in here, so they stay.
        assert self.ids(port) == AGENT_LAN_TO_LOCAL + [0x8000000A, 0x80000014, 0x8000001E], self.stats(port)

        self.step("a zone-1 rule to B's UDP port 7000 over [WAN 9 absent, WAN 1] carries 10 datagrams")
        assert self.rule_op(port, 0, INSERT, rule(101)) == 0
        self.echo(7000)
        got = self.send(7000)
        assert got == 10, "echoed %d; counters %s" % (got, self.counters(port))
        rec = [r for r in self.stats(port) if r[1] == 101]
        assert len(rec) == 1 and rec[0][2] == 2 and rec[0][3] >= 10 and rec[0][4] >= 10, rec

        self.step("a rule with output drop stops port 7001")
        self.echo(7001)
        assert self.rule_op(port, 0, INSERT, rule(102, port=7001, outputs=((10, 0),))) == 0
        assert self.send(7001) == 0, "dropped"
        assert [r[1] for r in self.stats(port) if r[0] == 1] == [101, 102]

        self.step("ORDER swaps the two rules; an unknown pre-id answers -57 and appends")
        assert self.rule_op(port, 0, ORDER, rule(102, port=7001, pre_id=0, outputs=((10, 0),))) == 0
        assert self.ids(port, 1) == [102, 101], self.ids(port, 1)
        assert self.rule_op(port, 0, INSERT, rule(103, port=7003, pre_id=4242)) == -EBADSLT
        assert self.ids(port, 1) == [102, 101, 103], self.ids(port, 1)

        self.step("delete answers 0, again -2; bad operations and a short record -22")
        assert self.rule_op(port, 0, DELETE, rule(103)) == 0
        assert self.rule_op(port, 0, DELETE, rule(103)) == -ENOENT
        code, _ = self.imc(port, IMC_MOD_RULE, 0x0600, rule(104))
        assert code == -EINVAL, code
        code, _ = self.imc(port, IMC_MOD_RULE, 0x0006, rule(104))
        assert code == -EINVAL, code
        assert self.rule_op(port, 0, INSERT, rule(104)[:RULE_LEN - 1]) == -EINVAL

        self.step("FLUSH 1029 touches only the DNS Proxy table")
        assert self.rule_op(port, 4, INSERT, rule(7, zone=0)) == 0
        assert [r[1] for r in self.stats(port, 4)] == [7]
        code, _ = self.imc(port, IMC_MOD_RULE, 1029)
        assert code == 0, code
        assert self.stats(port, 4) == []
        assert self.ids(port, 1) == [102, 101], self.ids(port)

        self.step("a SNAT-table rule translates 10 sources into its 10 ports; one more fails and is counted")
        self.b("ip", "route", "add", SNAT_ADDR + "/32", "via", ADDR_A, check=True)
        # A takes the replies to the translated address in: its kernel hands them to the datapath.
        self.a("ip", "addr", "add", SNAT_ADDR + "/32", "dev", "lo", check=True)
        peer = self.spawn(self.netns_exec(self.ns_b), "/usr/bin/python3", "-c", PEER_ECHO, ADDR_B, "7100")
        assert peer.stdout.readline().strip() == "ready"
        assert self.rule_op(port, 1, INSERT, snat_rule(301, 7100, SNAT_ADDR, SNAT_PORTS)) == 0
        sources = self.spawn(self.netns_exec(self.ns_a), "/usr/bin/python3", "-c", NEW_SOURCES, ADDR_B, "7100")

        source_ports = iter(range(43000, 43100))  # outside the rule's range, each used once

        def from_new_source():
            sources.stdin.write("%d\n" % next(source_ports))
            sources.stdin.flush()
            return sources.stdout.readline().strip()

        seen, tries = [], 0
        # The port search is bounded: a source may miss the last free ports; another one tries again.
        while len(seen) < 10 and tries < 60:
            tries += 1
            got = from_new_source()
            if got != "none":
                seen.append(got)
        addrs = {a.split(":")[0] for a in seen}
        ports = sorted(int(a.split(":")[1]) for a in seen)
        assert addrs == {SNAT_ADDR} and ports == list(range(SNAT_PORTS[0], SNAT_PORTS[1] + 1)), (
            seen, tries, self.counters(port))
        errors = self.counters(port).get(DP_MATCH_SNAT_ERR, 0)
        assert from_new_source() == "none", "every port of the range is taken"
        assert self.counters(port).get(DP_MATCH_SNAT_ERR, 0) > errors, self.counters(port)

        self.step("a static DNAT rule 10.77.0.0/24 onto B's /24 carries A's datagrams to B and the replies back")
        # A sends the block toward B, and hands what it sends there to the datapath.
        self.a("ip", "route", "add", DNAT_NET + "/24", "via", ADDR_B, check=True)
        self.a("ipset", "add", "qn_whitelist", DNAT_NET + "/24", check=True)
        self.echo(7200)
        b_net = ".".join(ADDR_B.split(".")[:3]) + ".0"
        assert self.rule_op(port, 2, INSERT, dnat_rule(401, 7200, DNAT_NET, b_net)) == 0
        r = self.a("/usr/bin/python3", "-c", CONNECTED, DNAT_DST, "7200", timeout=40)
        assert r.stdout.strip() == "5", "echoed %s; flows %s; counters %s" % (
            r.stdout.strip(), describe(self.imc(port, IMC_MOD_FLOW, OP_QUERY, query_param(proto=17, dport=7200))[1]),
            self.counters(port))

        self.step("a Policy rule updated with RevalFlag to output drop stops an established flow")
        flow = self.spawn(self.netns_exec(self.ns_a), "/usr/bin/python3", "-c", ONE_FLOW, ADDR_B, "7000")

        def on_flow():
            flow.stdin.write("\n")
            flow.stdin.flush()
            return flow.stdout.readline().strip()

        assert on_flow() == "echo"
        assert self.rule_op(port, 0, UPDATE, rule(101, outputs=((10, 0),), flags=RULE_REVAL)) == 0
        assert on_flow() == "none", "dropped at the next datagram: %s %s" % (
            describe(self.imc(port, IMC_MOD_FLOW, OP_QUERY, query_param(proto=17, dport=7000))[1]), self.stats(port))
        code, data = self.imc(port, IMC_MOD_FLOW, OP_QUERY, query_param(proto=17, dport=7000))
        assert code == 0, code
        assert any("acts=[(10, 0)" in d for d in describe(data)), describe(data)

        self.step("a full configuration that resends rule 5 of rules 5 and 6 leaves 5 and the defaults")
        assert self.rule_op(port, 0, INSERT, rule(5, port=7005)) == 0
        assert self.rule_op(port, 0, INSERT, rule(6, port=7006)) == 0
        code, _ = self.imc(port, IMC_MOD_DATAPATH, FULL_CONFIG_START)
        assert code == 0, code
        assert self.rule_op(port, 0, INSERT, rule(5, port=7005)) == 0
        code, _ = self.imc(port, IMC_MOD_DATAPATH, FULL_CONFIG_END)
        assert code == 0, code
        assert self.ids(port) == AGENT_LAN_TO_LOCAL + [0x8000000A, 5, 0x80000014, 0x8000001E], self.stats(port)
        assert self.stats(port, 1) == [], "the SNAT-table rule was not sent again"

        self.step("a rule whose only output is an absent WAN brings a notice with state 1; its traffic falls through")
        m = re.search(r"notify=(\d+)", self.log("quiltnet_serviced.log"))
        assert m is not None, self.log("quiltnet_serviced.log")
        listener = self.spawn(self.netns_exec(self.ns_a), *(CHANNELS + ["notify", m.group(1), "120"]))
        assert self.rule_op(port, 0, INSERT, rule(201, port=7201, pre_id=0, outputs=((2, 9),))) == 0
        assert self.rule_op(port, 0, INSERT, rule(202, port=7201, pre_id=201, outputs=((2, 1),))) == 0
        # No traffic yet: the report tick finds the rule without output (every 10 s).
        seen = self.notices(listener, lambda n: any(x[2] == 201 and x[4] == 1 for x in n), 30)
        notice = [x for x in seen if x[2] == 201][0]
        assert notice[:5] == (0xFFFFFFFF, CUSTOMER, 201, 1, 1), notice
        self.echo(7201)
        got = self.send(7201)
        assert got == 10, "echoed %d through the next rule; counters %s" % (got, self.counters(port))
        rec = [r for r in self.stats(port) if r[1] in (201, 202)]
        assert [(r[1], r[2]) for r in rec] == [(201, 0), (202, 2)], rec

        self.stop_and_exit()


if __name__ == "__main__":
    run_scenario(Scenario)

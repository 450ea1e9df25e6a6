#!/usr/bin/python3
"""End-to-end scenario of the controller's LAN, WAN and validated-IP tasks through the real
daemon, agent and datapath.

Runs the real service daemon in a network namespace with the stand-in GUI and the stand-in comm
server over the legacy transport (the set-up of controller_link_e2e.py). The controller sends,
one task per request:

- a LAN (id 2, on the tunnel interface, in the underlay VPN 0 that the datapath has from its
  start) with IPv4 and IPv6 trust route items and an IPv4 und item; then an edit that only
  widens its IPv4 trust subnet;
- a WAN (id 3) with addresses, gateway, two DNS servers and bound MACs;
- validated IPs (a full list of two IPv4 addresses), then an IPv6 one with the switch on;
- a WAN whose interface name is too long, and a delete-all of WANs: both refused.

Each task's result comes back in ConfigureReply_C2O. Read back from the datapath: the LAN by id
and by interface name and the WAN by id and by name over IMC (module 5, operations 10 and 16);
the LAN's sets over dispatch module 6 (static trust holds exactly 0.0.0.0/0, ::/0 and the
subnets after the edit; the longest-prefix set maps each subnet to the LAN's trust or und policy
id and no longer holds the subnet the edit replaced; the validated set holds the host entries).
The GUI stand-in receives the type-6 notices of every subnet, trust first, for the add and again
for the edit, in order. A second controller connection then deletes the LAN and the WAN: both
answered 0, both gone from the datapath, the LAN's sets destroyed. Needs root; exits 77
(skipped) without it.

    agent_lan_wan_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR
"""

import base64
import ipaddress
import json
import re
import struct

from controller_link_e2e import SERIAL, TOKEN, Scenario as LinkScenario, run_link_scenario
from datapath_e2e import CHANNELS

IMC_NETIO, GET_LAN, GET_WAN = 5, 10, 16
LAN_SIZE, WAN_SIZE = 400, 736
DISPATCH_IPSET, DUMP = 6, 10
IFNAME = "mobile"
FIRST_TID = 800


def v4(text):
    return int(ipaddress.IPv4Address(text))


def v6(text):
    return base64.b64encode(ipaddress.IPv6Address(text).packed).decode()


def policy_ids(lan_id):
    """Trust, dynamic-route and und policy ids of a LAN, in 32 bits."""
    return [(3 * lan_id - k) % (1 << 32) for k in (2138483651, 2138483650, 2138483649)]


def lan(trust4_mask):
    return {"id": 2, "vpnId": 0, "ifname": IFNAME, "lanRouteConf": [
        {"addrType": 1, "subnetType": 1, "ipv4NetList": [{"cidr": {"ip": v4("10.20.0.0"), "mask": trust4_mask}}]},
        {"addrType": 2, "subnetType": 1,
         "ipv6NetList": [{"ipv6Cidr": {"ipv6": v6("2001:db8:20::"), "ipv6Mask": 64}}]},
        {"addrType": 1, "subnetType": 2, "ipv4NetList": [{"cidr": {"ip": v4("10.21.0.0"), "mask": 24}}]}]}


WAN = {"wanTable": {"id": 3, "ifname": IFNAME, "wanType": 1, "orchConnection": True, "priority": 4,
                    "masterIp": {"ip": v4("10.30.0.2"), "mask": 24}, "gatewayIp": v4("10.30.0.1"),
                    "enableBindMac": True, "gatewayMac": "00:1a:2B:3c:4D:5e", "mtuReserve": 1400},
       "dns": [v4("192.0.2.53"), v4("198.51.100.53")], "shaperId": 0, "vpnId": 1}
BAD_WAN = {"wanTable": {"id": 4, "ifname": "abcdefghijklmnop", "wanType": 1, "orchConnection": False,
                        "priority": 0}}

# (what, the task, the result wanted)
TASKS = [
    ("a new LAN", {"category": 2, "method": 1, "lan": lan(24)}, 0),
    ("an edit of its trust subnet", {"category": 2, "method": 2, "lan": lan(16)}, 0),
    ("a WAN", {"category": 3, "method": 1, "wan": [WAN]}, 0),
    ("a full list of validated IPv4 addresses",
     {"category": 74, "method": 1, "validatedIpItem": {"configType": 2, "vpnId": 0, "lanId": 2, "addrType": 1,
                                                       "ipAddr": [v4("10.20.0.7"), v4("10.20.0.8")]}}, 0),
    ("a validated IPv6 address with the validation switched on",
     {"category": 74, "method": 1, "validatedIpItem": {"configType": 3, "vpnId": 0, "lanId": 2, "addrType": 2,
                                                       "ipv6Addr": [v6("2001:db8:20::7")]}}, 0),
    ("a WAN whose interface name does not fit", {"category": 3, "method": 1, "wan": [BAD_WAN]}, 75),
    ("a delete-all of WANs", {"category": 3, "method": 4, "wan": [WAN]}, 22),
]


class Scenario(LinkScenario):
    def __init__(self, quiltnet, server, py):
        super().__init__(quiltnet, server, py, tag="lanwan")

    def channel(self, *args):
        r = self.run(self.in_ns(CHANNELS + [str(a) for a in args]), timeout=20)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def imc_get(self, op, payload):
        got = self.channel("imc", self.imc_port, IMC_NETIO, op, payload.hex())
        assert got["reply"] is not None, got
        return got["reply"][0], bytes.fromhex(got["reply"][1])

    def dump(self, name):
        got = self.channel("dispatch", self.dispatch_port, DISPATCH_IPSET, DUMP, name.encode().hex())
        assert got["reply"] is not None, got
        return bytes.fromhex(got["reply"][3]).decode(errors="replace")

    def members(self, name):
        """The set's entries from its dump: {entry: the rest of its line}."""
        lines = self.dump(name).splitlines()
        head = next(i for i, l in enumerate(lines) if l.startswith("id:") and " name:%s " % name in l)
        out = {}
        for l in lines[head + 1:]:
            if l.strip():
                entry, _, rest = l.strip().partition(" ")
                out[entry] = rest
        return out

    def notices(self):
        out = []
        for m in self.gui.messages():
            try:
                j = json.loads(m.rstrip(b"\0").decode())
            except ValueError:
                continue
            if isinstance(j, dict) and j.get("type") == 6:
                out.append(j["vpnIntfIp"])
        return out

    def scenario(self):
        script = []
        for i, (_, task, _) in enumerate(TASKS):
            tid = FIRST_TID + i
            script += [{"send": {"type": 1, "envelope": {"transactionId": tid, "businessKey": "bk-%d" % tid,
                                                         "msgBase": {"configure": {"tasks": [task]}}}}},
                       {"expect": 2}]

        self.step("the daemon and the agent start; the comm server sends the tasks one by one")
        self.start_server(script)
        self.start_daemon_agent(SERIAL, TOKEN)
        self.dispatch_port, _, self.imc_port = self.served_ports("the ports in the log")
        self.frame(401, 30, "the login")

        self.step("each task's result in its ConfigureReply_C2O")
        for i, (what, _, want) in enumerate(TASKS):
            tid = FIRST_TID + i
            f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == tid,
                                30, "the reply to %d (%s)" % (tid, what))
            got = f["envelope"]["msgBase"]["configureReply"]["results"]
            print("    %s: %r" % (what, got), flush=True)
            assert got == [want], (what, got)

        self.step("the datapath's LAN by id and by interface name")
        by_id_lan = bytearray(LAN_SIZE)
        struct.pack_into("<H", by_id_lan, 0, 2)
        by_name = bytearray(LAN_SIZE)
        by_name[32:32 + len(IFNAME)] = IFNAME.encode()
        for what, req in (("id", by_id_lan), ("name", by_name)):
            code, rec = self.imc_get(GET_LAN, bytes(req))
            assert code == 0 and len(rec) == LAN_SIZE, (what, code, len(rec))
            lan_id, = struct.unpack_from("<H", rec, 0)
            name = rec[32:48].split(b"\0")[0].decode()
            sets = [rec[48 + 64 * k:112 + 64 * k].split(b"\0")[0].decode() for k in range(5)]
            print("    LAN by %s: id %d on %s, sets %r" % (what, lan_id, name, sets), flush=True)
            assert (lan_id, name) == (2, IFNAME), (what, lan_id, name)
            # The reply names the static and dynamic-route sets; the datapath keeps the others by id.
            assert [sets[k] for k in (0, 1, 3)] == ["vpn0_lan2_static_trust_subnet", "vpn0_lan2_static_und_subnet",
                                                    "vpn0_lan2_dynroute_subnet"], sets

        self.step("the datapath's WAN by id and by interface name")
        by_id = bytearray(WAN_SIZE)
        by_id[0] = 3
        by_name = bytearray(WAN_SIZE)
        by_name[400:400 + len(IFNAME)] = IFNAME.encode()
        for what, req in (("id", by_id), ("name", by_name)):
            code, rec = self.imc_get(GET_WAN, bytes(req))
            assert code == 0 and len(rec) == WAN_SIZE, (what, code, len(rec))
            wan_id, priority, type_bits, mtu = rec[0], rec[3], rec[8], struct.unpack_from("<H", rec, 10)[0]
            name = rec[400:416].split(b"\0")[0].decode()
            print("    WAN by %s: id %d on %s, priority %d, type byte %#x, MTU reserve %d" %
                  (what, wan_id, name, priority, type_bits, mtu), flush=True)
            assert (wan_id, name, priority, type_bits & 0x1F, mtu) == (3, IFNAME, 4, 0x11, 16), rec[:16].hex()

        self.step("the LAN's sets: the static trust set after the edit, the und set, the validated set")
        trust = self.members("vpn0_lan2_static_trust_subnet")
        print("    static trust: %r" % sorted(trust), flush=True)
        assert set(trust) == {"0.0.0.0/0", "::/0", "10.20.0.0/16", "2001:db8:20::/64"}, trust
        assert set(self.members("vpn0_lan2_static_und_subnet")) == {"10.21.0.0/24"}
        validated = self.members("vpn0_lan2_validated_ip")
        print("    validated: %r" % sorted(validated), flush=True)
        assert set(validated) == {"10.20.0.7/32", "10.20.0.8/32", "2001:db8:20::7/128"}, validated

        self.step("the longest-prefix set maps each subnet to the LAN's policy ids, the old subnet gone")
        lpm = {entry: re.findall(r"policyid=(\d+)", rest) for entry, rest in self.members("vpn0_LPMPolicy").items()}
        print("    LPM: %r" % lpm, flush=True)
        trust_id, _, und_id = policy_ids(2)
        assert lpm == {"10.20.0.0/16": [str(trust_id)], "2001:db8:20::/64": [str(trust_id)],
                       "10.21.0.0/24": [str(und_id)]}, lpm

        self.step("the GUI's type-6 notices: every subnet, trust first, for the add and again for the edit")
        want = ["10.20.0.0/24", "2001:db8:20::/64", "10.21.0.0/24", "10.20.0.0/16", "2001:db8:20::/64",
                "10.21.0.0/24"]
        got = self.wait("six notices", lambda: (lambda n: n if len(n) >= len(want) else None)(self.notices()), 10)
        print("    notices: %r" % got, flush=True)
        assert got == want, got

        self.step("a second controller connection deletes the LAN and the WAN")
        script = []
        for i, task in enumerate(({"category": 2, "method": 3, "lan": lan(16)},
                                  {"category": 3, "method": 3, "wan": [WAN]})):
            tid = FIRST_TID + 50 + i
            script += [{"send": {"type": 1, "envelope": {"transactionId": tid, "businessKey": "bk-%d" % tid,
                                                         "msgBase": {"configure": {"tasks": [task]}}}}},
                       {"expect": 2}]
        self.restart_server(script)
        self.frame(401, 60, "the login on the new connection")
        for i, what in enumerate(("the LAN's delete", "the WAN's delete")):
            tid = FIRST_TID + 50 + i
            f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == tid,
                                30, "the reply to %d (%s)" % (tid, what))
            got = f["envelope"]["msgBase"]["configureReply"]["results"]
            assert got == [0], (what, got)
        code, _ = self.imc_get(GET_LAN, bytes(by_id_lan))
        assert code != 0, "LAN 2 still in the datapath"
        code, _ = self.imc_get(GET_WAN, bytes(by_id))
        assert code != 0, "WAN 3 still in the datapath"
        dump = self.dump("vpn0_lan2_static_trust_subnet")
        assert "name:vpn0_lan2_static_trust_subnet " not in dump, dump

        r = self.q("-D", "exit")
        assert r.returncode == 0, r


if __name__ == "__main__":
    run_link_scenario(Scenario)

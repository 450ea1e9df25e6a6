#!/usr/bin/python3
"""End-to-end scenario of the policy probe over two WANs with the real daemon (agent and
datapath).

Namespace A is a desktop with two links to S, each through its own wan_shim relay: link 1 (R1)
holds every frame 20 ms on the way out, link 2 (R2) 80 ms and drops every 10th echo request.
A's own routing is that of a multi-homed host: the default route takes link 1, what leaves from
link 2's address takes link 2. The probe target T and a DNS server live on S. WAN 1 is the
agent's own (the datapath's interface "mobile", which follows the default route); link 2 is
made an interface of the datapath over IMC (the agent registers no other) and the comm server
stand-in puts WAN 2 on it, then sends access unit 5 whose probe is an ICMP ping of T, a policy
whose two outputs WAN 1 and WAN 2 ask for probing, and the interval 10 (category 94). The
scenario removes the datapath's start-up bypass and whitelists T, so that the probes and their
replies go through the datapath.

- Each reported round brings one 677 with two outPorts. The datapath forces each output's
  probes out of that WAN, under its address, so each takes its own link: WAN 1 reports 20 ms
  and more and no loss, WAN 2 80 ms and more and the relay's drops, 100 per mille or more.
  A wildcard delete of the policy's module 23 entries (sparing DNS) finds them in the datapath.
- The access unit's target becomes a domain: it is resolved once through each output (S's DNS
  server sees the question from both WANs' addresses), both tasks take the resolved address and
  the two links keep their figures.
- Link 2 brought down (the link and its interface in the datapath): WAN 2 is reported with
  error code 1 and no figures while WAN 1 is still measured.
- Command 40 with 9 is refused, 20 taken: the next round runs with a window of 20 s.
- The policy's delete: the reports end, the entry is collected, the agent removes the policy's
  entries from the datapath, and nothing of the policy is left there (a wildcard delete finds
  nothing).

Needs root; exits 77 (skipped) without it.

    policy_probe_wans_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR --shim S
"""

import json
import os
import queue
import re
import struct
import subprocess
import time

from controller_link_e2e import SERIAL, TOKEN
from datapath_e2e import CHANNELS
from policy_probe_rounds_e2e import Scenario as RoundsScenario, configure
from probe_client_e2e import ip_num
from netns_scenario import run_scenario

HERE = os.path.dirname(os.path.abspath(__file__))
STUBS = os.path.join(HERE, "..", "stubs")
A1, S1 = "10.78.1.1", "10.78.1.2"
A2, S2 = "10.78.2.1", "10.78.2.2"
TARGET = "10.78.9.9"
DOMAIN = "probe.wan.test"
CUSTOMER, POLICY_ID = 1000, 21
IMC_MOD_NETIO, OP_IF_ADD = 5, 1
IMC_MOD_POLICY_PROBE, OP_DEL = 23, 1
WILDCARD, SKIP_DNS = 0x01, 0x02
ENOENT = 2
# QN_CONF_IF: its size, the first IPv4 address, its prefix length, the name and the state.
IF_SIZE, IF_IP, IF_MASK, IF_NAME, IF_STATE = 11880, 4, 2056, 11324, 11344
UP, DOWN = 0, 1
# The netns_scenario prefix with the scenario's own resolv.conf bound as well.
RESOLV_SH = ('mount --bind "$0" /proc/sys/fs/inotify/max_user_instances && mount --bind "$1" /etc/resolv.conf && '
             'shift && exec "$@"')
# S's DNS server: the stand-in's answer (T for every name), and the source of each question on
# stdout, one per line.
DNS_SERVER = r"""
import socket, sys
sys.path.insert(0, sys.argv[3])
from dns_resolver_standin import answer
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
print("ready", flush=True)
while True:
    q, peer = s.recvfrom(2048)
    print(peer[0], flush=True)
    s.sendto(answer(q, sys.argv[2]), peer)
"""

POLICY = {"forwardParams": {"id": POLICY_ID, "preId": 1, "dualFlag": False, "zone": 1, "revalFlag": True},
          "ratelimitid": 0, "probeEnable": True,
          "match": {"dstAccessUnitId": 5},
          "action": {"drop": False, "strategy": 0,
                     "policyOutput": [{"outputType": 2, "wan": {"id": 1}, "probeFlag": True},
                                      {"outputType": 2, "wan": {"id": 2}, "probeFlag": True}]}}
WAN2 = {"wanTable": {"id": 2, "ifname": "a2", "wanType": 1, "orchConnection": False, "priority": 2,
                     "masterIp": {"ip": ip_num(A2), "mask": 24}, "gatewayIp": ip_num(S2)},
        "shaperId": 0, "vpnId": 0}


def unit(probe, version):
    """Access unit 5 (access name "aces5"): T, and the probe item given."""
    return {"id": 5, "name": "u5", "version": version, "ipNum": 1, "ipList": [{"ip": ip_num(TARGET)}],
            "probeItem": dict({"probeProtocol": [101], "netAddrType": 1}, **probe)}


def interface(name, addr, state):
    """A QN_CONF_IF record of the datapath's interface table with one IPv4 address (/24)."""
    rec = bytearray(IF_SIZE)
    struct.pack_into("<HxxI", rec, IF_IP, 1, ip_num(addr))
    rec[IF_MASK] = 24
    rec[IF_NAME:IF_NAME + len(name)] = name.encode()
    rec[IF_STATE] = state
    return bytes(rec)


def probe_del(option):
    """A module 23 delete of the policy's entries (QN_CONF_POLICY_PROBE_ENTRY, 304 bytes)."""
    rec = bytearray(304)
    struct.pack_into("<IIIB", rec, 0, CUSTOMER, POLICY_ID, 0, option)
    return bytes(rec)


class Scenario(RoundsScenario):
    def __init__(self, quiltnet, server, py, shim):
        super().__init__(quiltnet, server, py, shim)
        self.ns_r2 = self.ns_r + "2"
        self.namespaces.append(self.ns_r2)
        self.port = None
        self.dns = None
        self.askers = set()

    def in_ns(self, args):
        # The daemon (and with it the agent) resolves through S's DNS server: a resolv.conf of
        # its own, bound in the private mount namespace that "ip netns exec" gives it.
        return ["ip", "netns", "exec", self.ns, "sh", "-c", RESOLV_SH, self.shadow,
                os.path.join(self.work, "resolv.conf")] + list(args)

    def setup(self):
        super().setup()
        with open(os.path.join(self.work, "resolv.conf"), "w") as f:
            f.write("nameserver %s\noptions timeout:1 attempts:1\n" % TARGET)

    def setup_links(self):
        run = lambda *a: self.run(list(a), check=True)  # noqa: E731
        for i, (r, a, s, sa) in enumerate(((self.ns_r, A1, "s1", S1), (self.ns_r2, A2, "s2", S2)), 1):
            run("ip", "link", "add", "a%d" % i, "netns", self.ns, "type", "veth", "peer", "name", "ra", "netns", r)
            run("ip", "link", "add", s, "netns", self.ns_s, "type", "veth", "peer", "name", "rb", "netns", r)
            for ifname in ("ra", "rb"):
                run("ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % ifname)
                run("ip", "-n", r, "link", "set", ifname, "up")
            run("ip", "-n", self.ns, "addr", "add", a + "/24", "dev", "a%d" % i)
            run("ip", "-n", self.ns, "link", "set", "a%d" % i, "up")
            run("ip", "-n", self.ns_s, "addr", "add", sa + "/24", "dev", s)
            run("ip", "-n", self.ns_s, "link", "set", s, "up")
        run("ip", "-n", self.ns_s, "addr", "add", TARGET + "/32", "dev", "lo")
        run("ip", "-n", self.ns, "route", "add", "default", "via", S1, "dev", "a1")
        run("ip", "-n", self.ns, "route", "add", "default", "via", S2, "dev", "a2", "table", "102")
        run("ip", "-n", self.ns, "rule", "add", "from", A2, "lookup", "102", "pref", "100")

    def start_relays(self):
        for r, opts in ((self.ns_r, ["--delay-ab", "20"]),
                        (self.ns_r2, ["--delay-ab", "80", "--drop-ab", "proto=icmp,every=10"])):
            p = subprocess.Popen(self.netns_exec(r) + [self.shim, "--if-a", "ra", "--if-b", "rb"] + opts,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.helpers.append(p)
            assert p.stdout.readline().strip() == "ready", p.stderr.read()
        p = subprocess.Popen(self.netns_exec(self.ns_s) + ["/usr/bin/python3", "-c", DNS_SERVER, TARGET, TARGET, STUBS],
                             stdout=subprocess.PIPE, text=True)
        self.helpers.append(p)
        assert p.stdout.readline().strip() == "ready"
        os.set_blocking(p.stdout.fileno(), False)
        self.dns = p

    def dns_askers(self):
        """The source addresses of the questions S's DNS server has had."""
        while True:
            line = self.dns.stdout.readline()
            if not line:
                return self.askers
            self.askers.add(line.strip())

    def gate(self, name):
        return os.path.join(self.work, "gate-" + name)

    def release(self, name):
        """Lets the comm server go on with the script's next configuration."""
        open(self.gate(name), "w").close()

    def a(self, *args, check=False):
        return self.run(self.netns_exec(self.ns) + list(args), timeout=20, check=check)

    def imc(self, module, op, payload=b""):
        r = self.a(*(CHANNELS + ["imc", str(self.port), str(module), str(op), payload.hex()]))
        assert r.returncode == 0, r.stderr
        got = json.loads(r.stdout)["reply"]
        assert got is not None, (module, op)
        return got[0], bytes.fromhex(got[1])

    def ports(self, timeout, what, pred):
        """The outPorts by WAN id of the first 677 of the policy that passes pred."""
        deadline = time.monotonic() + timeout
        while True:
            items = self.report(max(deadline - time.monotonic(), 0.1), what)
            assert len(items) == 1 and items[0]["customerId"] == CUSTOMER and items[0]["policyId"] == POLICY_ID, items
            ports = {p["outPortId"]: p for p in items[0].get("outPort", [])}
            print("    report: %r" % [ports[k] for k in sorted(ports)], flush=True)
            assert sorted(ports) == [1, 2] and all(p["outPortType"] == 2 for p in ports.values()), items
            if pred(ports):
                return ports

    def drain(self):
        """Forgets the events already received (reports of earlier rounds)."""
        while True:
            try:
                self.events.get_nowait()
            except queue.Empty:
                return

    def status(self):
        return self.cmd(1, 39).get("text") or ""

    def scenario(self):
        script = [{"wait_file": self.gate("config")},
                  configure(300, [{"category": 3, "method": 1, "wan": [WAN2]},
                                  {"category": 15, "method": 1,
                                   "accessname": [unit({"dstIpv4List": [ip_num(TARGET)]}, "1")]},
                                  {"category": 13, "method": 1, "policy": POLICY},
                                  {"category": 94, "method": 1, "policyProbeConf": {"probeInterval": 10}}]),
                  {"expect": 2},
                  {"wait_file": self.gate("domain")},
                  configure(301, [{"category": 15, "method": 2, "accessname": [unit({"dstDomain": [DOMAIN]}, "2")]}]),
                  {"expect": 2},
                  {"wait_file": self.gate("delete")},
                  configure(302, [{"category": 13, "method": 3, "policy": POLICY}]),
                  {"expect": 2}]
        self.step("the relays, S's DNS server, the comm server and the daemon start")
        self.start_relays()
        self.start_server(script)
        self.start_daemon_agent(SERIAL, TOKEN)
        self.frame(401, 30, "the first login")
        _, _, self.port = self.served_ports()

        self.step("link 2 becomes an interface of the datapath; WAN 2, the unit, the policy, the interval")
        self.wait("the datapath's interface table",
                  lambda: self.imc(IMC_MOD_NETIO, OP_IF_ADD, interface("a2", A2, UP))[0] == 0, 20)
        self.release("config")
        assert self.replies(300) == [0, 0, 0, 0]

        self.step("the start-up bypass removed and T whitelisted: the probes go through the datapath")
        self.wait("the bypass rules", lambda: "-A OUTPUT -j ACCEPT" in self.a("iptables-save", "-t", "mangle").stdout,
                  10)
        for chain in ("INPUT", "OUTPUT"):
            self.a("iptables", "-t", "mangle", "-D", chain, "-j", "ACCEPT", check=True)
        self.a("ipset", "add", "qn_whitelist", TARGET, check=True)

        self.step("each output over its own link: WAN 1 20 ms and no loss, WAN 2 80 ms and the relay's drops")
        ports = self.ports(60, "a round with each WAN on its link",
                           lambda ps: all(p.get("errCode", 0) == 0 for p in ps.values()) and
                           ps[2]["realtimeLatency"] >= 80)
        assert 20 <= ports[1]["realtimeLatency"] < 80 and ports[1].get("realtimePktLoss", 0) == 0, ports
        assert 100 <= ports[2]["realtimePktLoss"] < 1000, ports
        text = self.status()
        ids = re.findall(r"Output:2:(\d) Complete:\d+/\d+ EchoIdRange: (\d+)-(\d+) ", text)
        assert [i[0] for i in ids] == ["1", "2"] and ids[0][1:] != ids[1][1:], text
        assert self.imc(IMC_MOD_POLICY_PROBE, OP_DEL, probe_del(WILDCARD | SKIP_DNS)) == (0, b""), \
            "the outputs' entries are in the datapath"

        self.step("a domain target, resolved through each output by S's DNS server")
        self.release("domain")
        assert self.replies(301) == [0]
        task = "Protocol: Ping Target: %s %s " % (DOMAIN, TARGET)
        self.wait("both outputs' tasks against the resolved domain", lambda: self.status().count(task) == 2, 60)
        self.wait("the question from each WAN's address", lambda: {A1, A2} <= self.dns_askers(), 10)
        # The round now running probes the resolved address; its report comes after the
        # reports already received.
        self.drain()
        ports = self.ports(45, "a round against the domain",
                           lambda ps: all(p.get("errCode", 0) == 0 for p in ps.values()) and
                           ps[2]["realtimeLatency"] >= 80)
        assert 20 <= ports[1]["realtimeLatency"] < 80 and ports[1].get("realtimePktLoss", 0) == 0, ports
        assert 100 <= ports[2]["realtimePktLoss"] < 1000, ports
        assert self.dns_askers() == {A1, A2}, self.askers

        self.step("link 2 down: WAN 2 reported with error code 1 while WAN 1 is still measured")
        self.a("ip", "link", "set", "a2", "down", check=True)
        assert self.imc(IMC_MOD_NETIO, OP_IF_ADD, interface("a2", A2, DOWN))[0] == 0
        ports = self.ports(45, "a round with WAN 2 down", lambda ps: ps[2].get("errCode", 0) == 1)
        assert ports[1].get("errCode", 0) == 0 and 20 <= ports[1]["realtimeLatency"] < 80, ports
        for field in ("latency", "jitter", "pktLoss", "realtimeLatency", "realtimeJitter", "realtimePktLoss"):
            assert ports[2].get(field, 0) == 0, ports

        self.step("command 40: 9 refused, 20 taken")
        for arg, want in (("9", "Set policy probe interval 9 failed, Must be greater than or equal to 10\n"),
                          ("20", "Set policy probe interval 20 success\n")):
            got = self.cmd(1, 40, arg).get("text")
            assert got == want, (arg, got)
        assert "ProbeInterval: 20\n" in self.status()

        def window():
            m = re.search(r"ProbeComplete: \d+/\d+ TimeOut: (\d+)", self.status())
            return m is not None and int(m.group(1)) > 10
        self.wait("a round running with the 20 s window", window, 40)

        self.step("the policy's delete: the reports end and nothing of the policy is left in the datapath")
        self.release("delete")
        assert self.replies(302) == [0]
        self.wait("the entry collected", lambda: "ProbeEntryNum: 0," in self.status(), 40)
        assert "Delete policy probe entry: CustomerId:%d, PolicyId:%d." % (CUSTOMER, POLICY_ID) in self.agent_log()
        assert self.imc(IMC_MOD_POLICY_PROBE, OP_DEL, probe_del(WILDCARD)) == (-ENOENT, b"")
        self.no_event(lambda e: e["event"] == "frame" and e["type"] == 677, 25, "a report after the delete")
        r = self.q("-D", "exit")
        assert r.returncode == 0, r


if __name__ == "__main__":
    run_scenario(Scenario, paths=("server", "py", "shim"))

#!/usr/bin/python3
"""End-to-end scenario of peer-site subnets.

Runs the real service daemon in a network namespace with the stand-in GUI and the stand-in comm
server over the legacy transport (the set-up of controller_link_e2e.py). The controller's script:
a zone-5 policy toward peer site 5/6 of VPN 1 with port 1 (the agent asks for the missing table,
439); a two-fragment all reply (37) of 300 prefixes for port 1, each fragment answered 38, after
which the datapath set "vpn1_cpe_5_6_lan1_dyn" (read with the dispatch module 6 type-10 dump)
holds exactly them with the table's version; an update (31) whose base version is not the set's
(answered 32 and followed by a 439 naming port 1); an all-reply fragment whose sequence number is
beyond its table (answered 38, nothing changes); an all reply of 0 fragments (answered 38 with
error 22) and the first fragment of a newer table (the set keeps its prefixes); a category-98 site ipset task (the site set and
its version); a category-33 notice with cleanIpset (the site's super set is gone). The version
reports (619) arrive with growing gaps. After "stop" and "start" the agent's peer-site dump over its
command line is empty. Every state is polled for with a deadline; everything made is removed at
the end, also on failure. Needs root; exits 77 (skipped) without it.

    site_subnet_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR
"""

import json
import queue
import re
import time

from controller_link_e2e import SERIAL, TOKEN, Scenario as LinkScenario, run_link_scenario
from netns_scenario import python_program

CHANNELS = python_program("loopback_channels.py")
CMDLINE = python_program("agent_cmdline.py")
DISPATCH_MOD_IPSET, DISPATCH_IPSET_CMD, DISPATCH_IPSET_GET = 6, 1, 10
CMD_DUMP_PEERSITE = 51
LAN_SET = "vpn1_cpe_5_6_lan1_dyn"
SUPER_SET = "vpn1_super_5_6"
PREFIXES = ["10.%d.%d.0/24" % (i // 256, i % 256) for i in range(300)]


class StampedQueue(queue.Queue):
    """Events with the time they arrived."""

    def put(self, item, block=True, timeout=None):
        item["t"] = time.monotonic()
        super().put(item, block, timeout)


def configure(tid, task):
    return {"send": {"type": 1, "envelope": {"transactionId": tid, "businessKey": "bk-%d" % tid,
                                             "msgBase": {"configure": {"tasks": [task]}}}}}


def route(typ, tid, prefixes, version, seq, total, last=None):
    table = {"customerId": 5, "clientId": 6, "vpnId": 1, "portType": 1, "portId": 1, "ipsetVersion": str(version),
             "isStaticRoute": False,
             "fragMsgInfo": {"Seq": seq, "TotalFragCnt": total, "StartOffset": 0,
                             "EndOffSet": max(len(prefixes) - 1, 0), "TotalItemCnt": len(prefixes)},
             "table": [{"method": 2, "addrs": {"ip": ip_int(p.split("/")[0]), "mask": int(p.split("/")[1])}}
                       for p in prefixes]}
    if last is not None:
        table["lastIpsetVer"] = str(last)
    return {"send": {"type": typ, "envelope": {"transactionId": tid, "msgBase": {"route": {"routeTable": table}}}}}


def ip_int(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


class Scenario(LinkScenario):
    def __init__(self, quiltnet, server, py):
        super().__init__(quiltnet, server, py, tag="ss")
        self.events = StampedQueue()
        self.syn_times = []
        self.dispatch_port = None

    def next_event(self, pred, timeout, what):
        def seen(ev):
            if ev.get("event") == "frame" and ev.get("type") == 619:
                self.syn_times.append(ev["t"])
            return pred(ev)
        return super().next_event(seen, timeout, what)

    def dispatch(self, typ, text):
        r = self.run(self.in_ns(CHANNELS + ["dispatch", str(self.dispatch_port), str(DISPATCH_MOD_IPSET), str(typ),
                                            text.encode().hex()]), timeout=20)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)["reply"]

    def set_text(self, name):
        reply = self.dispatch(DISPATCH_IPSET_GET, name)
        return bytes.fromhex(reply[3]).decode(errors="replace") if reply is not None else ""

    def members(self, name):
        return set(re.findall(r"\b\d+\.\d+\.\d+\.\d+/\d+\b", self.set_text(name)))

    def version(self, name):
        m = re.search(r"name:%s type:\S+ version:(\d+)" % re.escape(name), self.set_text(name))
        return int(m.group(1)) if m else None

    def reply(self, typ, tid, what):
        return self.next_event(lambda e: e["event"] == "frame" and e["type"] == typ and e["transaction_id"] == tid,
                               30, what)

    def task_result(self, tid, what):
        f = self.reply(2, tid, what)
        return f["envelope"]["msgBase"]["configureReply"]["results"]

    def dump(self):
        r = self.run(self.in_ns(CMDLINE + ["1", str(CMD_DUMP_PEERSITE)]))
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def scenario(self):
        policy = {"category": 13, "method": 1, "policy": {
            "forwardParams": {"id": 77, "preId": 0, "dualFlag": False, "zone": 5, "vpnId": 1},
            "match": {"dstCustomerId": 5, "dstClientId": 6,
                      "dstPortIpsets": [{"portType": 1, "portId": 1, "dynIpsetVersion": "9"}]},
            "action": {"drop": False, "strategy": 0, "policyOutput": [{"outputType": 2, "wan": {"id": 1}}]},
            "ratelimitid": 0}}
        site_set = {"category": 98, "method": 1, "siteIpset": {
            "Id": "s1", "CustomerId": 0, "ClientId": 0, "VpnId": 1, "Version": "4",
            "IpsetItem": {"IpList": [{"ip": ip_int("172.16.0.0"), "mask": 12}]}}}
        # A newer list without 172.16.0.0/12, then an older one: the set holds the newer list only.
        site_set_v5 = {"category": 98, "method": 2, "siteIpset": {
            "Id": "s1", "CustomerId": 0, "ClientId": 0, "VpnId": 1, "Version": "5",
            "IpsetItem": {"IpList": [{"ip": ip_int("10.9.0.0"), "mask": 16}]}}}
        site_set_v3 = {"category": 98, "method": 2, "siteIpset": {
            "Id": "s1", "CustomerId": 0, "ClientId": 0, "VpnId": 1, "Version": "3",
            "IpsetItem": {"IpList": [{"ip": ip_int("172.16.0.0"), "mask": 12}]}}}
        unreachable = {"category": 33, "method": 1, "cpeUnreachableInfo": {
            "peerCustomerId": 5, "peerClientId": 6, "cleanIpset": True, "vpnId": 1}}
        script = [configure(800, policy), {"expect": 2}, {"expect": 439},
                  # The policy's rule would make the site's super set; the test makes it meanwhile.
                  {"sleep": 6},
                  route(37, 801, PREFIXES[:150], 9, 0, 2), route(37, 802, PREFIXES[150:], 9, 1, 2),
                  {"expect": 38}, {"expect": 38}, {"sleep": 3},
                  route(31, 803, ["10.200.0.0/16"], 11, 0, 1, last=10), {"expect": 32}, {"expect": 439},
                  route(37, 804, ["10.201.0.0/16"], 12, 5, 2), {"expect": 38}, {"sleep": 3},
                  route(37, 807, ["10.202.0.0/16"], 13, 0, 0), {"expect": 38},
                  route(37, 808, ["10.203.0.0/16"], 14, 0, 2), {"expect": 38}, {"sleep": 3},
                  configure(805, site_set), {"expect": 2},
                  {"sleep": 3},
                  configure(809, site_set_v5), {"expect": 2},
                  configure(810, site_set_v3), {"expect": 2},
                  {"sleep": 2},
                  configure(806, unreachable), {"expect": 2}]

        self.step("the stand-in comm server and the daemon start; the agent logs in")
        self.start_server(script)
        self.start_daemon_agent(SERIAL, TOKEN)
        self.dispatch_port, _, _ = self.served_ports("the dispatch port in the log")
        self.frame(401, 30, "the login")

        self.step("a zone-5 policy toward 5/6: answered 0, the missing table of port 1 asked for")
        assert self.task_result(800, "the policy's reply") == [0]
        f = self.frame(439, 20, "the route request of the policy")
        tables = f["envelope"]["msgBase"]["routeRequest"]["routeTables"]
        assert [(t["customerId"], t["clientId"], t["portId"]) for t in tables] == [(5, 6, 1)], tables
        got = self.dispatch(DISPATCH_IPSET_CMD, "create %s super 64\n" % SUPER_SET)
        assert got is not None and got[0] == 0, got

        self.step("a two-fragment all reply of 300 prefixes: 38 twice, then the LAN set holds exactly them")
        for tid in (801, 802):
            f = self.reply(38, tid, "the reply to fragment %d" % tid)
            assert f["envelope"].get("errorCode", 0) == 0, f
        self.wait("the LAN set filled", lambda: self.members(LAN_SET) == set(PREFIXES), 30)
        self.wait("the LAN set's version", lambda: self.version(LAN_SET) == 9, 10)

        self.step("an update on a wrong base: answered 32, then a route request naming port 1")
        self.reply(32, 803, "the update's reply")
        f = self.frame(439, 20, "the out-of-order request")
        req = f["envelope"]["msgBase"]["routeRequest"]
        assert req["requestReason"] == 1 and req["routeTables"][0]["portId"] == 1, req
        assert req["routeTables"][0]["ipsetVersion"] in ("9", 9), req

        self.step("a fragment beyond its table: answered 38, nothing changes")
        self.reply(38, 804, "the stray fragment's reply")
        time.sleep(1)
        assert self.members(LAN_SET) == set(PREFIXES) and self.version(LAN_SET) == 9

        self.step("a table of 0 fragments: refused in its 38 (22); the next fragment empties nothing")
        f = self.reply(38, 807, "the reply to the 0-fragment table")
        assert f["envelope"].get("errorCode", 0) == 22, f
        self.reply(38, 808, "the reply to the next fragment")
        time.sleep(1)
        assert self.members(LAN_SET) == set(PREFIXES) and self.version(LAN_SET) == 9

        self.step("a category-98 task: the site set holds its network with the task's version")
        assert self.task_result(805, "the site ipset task's reply") == [0]
        self.wait("the site set", lambda: self.members("siteIpset_s1") == {"172.16.0.0/12"}, 10)
        assert self.version("siteIpset_s1") == 4, self.set_text("siteIpset_s1")

        self.step("a newer list of the site set replaces its networks; an older one changes nothing")
        assert self.task_result(809, "the newer task's reply") == [0]
        assert self.task_result(810, "the older task's reply") == [0]
        # Both answers came after their tasks ran.
        assert self.members("siteIpset_s1") == {"10.9.0.0/16"}, self.set_text("siteIpset_s1")
        assert self.version("siteIpset_s1") == 5, self.set_text("siteIpset_s1")

        self.step("category 33 with cleanIpset: the site's super set is gone")
        assert self.task_result(806, "the unreachable notice's reply") == [0]
        try:
            self.wait("the super set gone", lambda: "name:%s " % SUPER_SET not in self.set_text(SUPER_SET), 10)
        except AssertionError:
            print("    dump: %r" % self.set_text(SUPER_SET)[:600], flush=True)
            raise

        self.step("the version reports arrive with growing gaps")
        self.wait("four version reports", lambda: len(self.syn_sends()) >= 4, 40)
        sends = self.syn_sends()
        gaps = [b - a for a, b in zip(sends, sends[1:])][:3]
        print("    gaps between the first version reports: %r s" % [round(g, 1) for g in gaps], flush=True)
        assert gaps[0] > 1 and gaps[1] > gaps[0] and gaps[2] > gaps[1], gaps
        self.drain_syn()
        assert self.syn_times, "the 619 frames reach the controller"

        self.step("stop and start: the peer-site dump over the agent's command line is empty")
        r = self.q("-D", "stop")
        assert r.returncode == 0, r
        self.wait("the agent started again",
                  lambda: self.q("-S", SERIAL, "-T", TOKEN, "-D", "start").returncode == 0, 20)
        out = self.wait("the dump", lambda: (lambda d: d if d["code"] == 0 and d["text"] else None)(self.dump()), 30)
        assert "peerCount=0" in out["text"] and "iterated=0" in out["text"], out
        assert "PeerSite[" not in out["text"], out
        r = self.q("-D", "exit")
        assert r.returncode == 0, r

    def syn_sends(self):
        """The times the agent logged sending its version reports (619), in seconds."""
        out = []
        for m in re.finditer(r"\[\d+/\d+/\d+_(\d+):(\d+):(\d+\.\d+)\][^\n]*Send Msg: Type = 619 ", self.agent_log()):
            out.append(int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3)))
        return out

    def drain_syn(self):
        """Looks at the frames that arrived meanwhile (recording the version reports)."""
        try:
            self.next_event(lambda e: False, 0.5, "nothing")
        except AssertionError:
            pass
        return len(self.syn_times) >= 4


if __name__ == "__main__":
    run_link_scenario(Scenario)

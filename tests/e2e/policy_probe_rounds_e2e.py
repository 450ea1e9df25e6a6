#!/usr/bin/python3
"""End-to-end scenario of the agent's policy probe with the real daemon (agent and datapath).

The set-up of probe_engine_e2e.py: the daemon in namespace A with the stand-in comm server, S
behind R through the wan_shim relay (40 ms on the way out). One configuration carries access unit
5 with an ICMP probe toward S, a policy whose match is that unit and whose one output (WAN 1) asks
for probing, and the probe interval 10 (category 94).

- Every task is answered 0; each reported round brings one 677 for the policy with one outPort,
  WAN 1 without a connection id: error code 0, a real-time latency of at least the relay's 40 ms
  and a smoothed latency that starts at an eighth of it and rises with the next round.
- Command 39 shows the entry with its probe configuration and its task.
- Command 40 with 9 is refused with the below-10 text, with abc as not a number, with 20 accepted.
- The policy's delete is answered 0 and the reports end.

Needs root; exits 77 (skipped) without it.

    policy_probe_rounds_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR --shim S
"""

import time

from probe_client_e2e import S4, ip_num
from probe_engine_e2e import Scenario as EngineScenario
from controller_link_e2e import SERIAL, TOKEN
from netns_scenario import run_scenario

UNIT = {"id": 5, "name": "u5", "version": "1", "ipNum": 1, "ipList": [{"ip": ip_num(S4)}],
        "probeItem": {"probeProtocol": [101], "netAddrType": 1, "dstIpv4List": [ip_num(S4)]}}
POLICY = {"forwardParams": {"id": 21, "preId": 1, "dualFlag": False, "zone": 1, "revalFlag": True},
          "ratelimitid": 0, "probeEnable": True,
          "match": {"dstAccessUnitId": 5},
          "action": {"drop": False, "strategy": 0,
                     "policyOutput": [{"outputType": 2, "wan": {"id": 1}, "probeFlag": True}]}}


def configure(tid, tasks):
    return {"send": {"type": 1, "envelope": {"transactionId": tid, "businessKey": "bk-%d" % tid,
                                             "msgBase": {"configure": {"tasks": tasks}}}}}


class Scenario(EngineScenario):
    def report(self, timeout, what):
        f = self.frame(677, timeout, what)
        return f["envelope"]["msgBase"]["policyProbeReport"]["policyProbeItem"]

    def replies(self, tid):
        f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == tid, 30,
                            "the reply to %d" % tid)
        return f["envelope"]["msgBase"]["configureReply"]["results"]

    def scenario(self):
        script = [configure(300, [{"category": 15, "method": 1, "accessname": [UNIT]},
                                  {"category": 13, "method": 1, "policy": POLICY},
                                  {"category": 94, "method": 1, "policyProbeConf": {"probeInterval": 10}}]),
                  {"expect": 2}]
        self.step("the relay, the comm server and the daemon start")
        self.start_relay("--delay-ab", "40")
        self.start_servers()
        self.start_server(script)
        self.start_daemon_agent(SERIAL, TOKEN)
        self.frame(401, 30, "the first login")

        self.step("the access unit, the policy and the interval are answered 0")
        assert self.replies(300) == [0, 0, 0]

        self.step("a reported round: one 677 with WAN 1, its real-time latency at least 40 ms")
        items = self.report(45, "a policy probe report")
        print("    report: %r" % items, flush=True)
        assert len(items) == 1, items
        assert items[0]["customerId"] == 1000 and items[0]["policyId"] == 21, items
        ports = items[0].get("outPort", [])
        assert len(ports) == 1, ports
        p = ports[0]
        assert p["outPortType"] == 2 and p["outPortId"] == 1 and "outPortConn" not in p, p
        assert p.get("errCode", 0) == 0 and 40 <= p["realtimeLatency"] < 1000, p
        assert p.get("realtimePktLoss", 0) == 0, p
        assert p["latency"] <= p["realtimeLatency"] // 8 + 1, p
        first = p["latency"]
        items = self.report(20, "the next round's report")
        print("    next report: %r" % items, flush=True)
        assert items[0]["policyId"] == 21, items
        assert items[0]["outPort"][0]["latency"] > first, items

        self.step("command 39 shows the entry, its probe and its task")
        text = self.cmd(1, 39).get("text") or ""
        print("    status: %r" % text, flush=True)
        assert text.startswith("ProbeStatus: "), text
        assert "ProbeEntryNum: 1, ProbeInterval: 10\n" in text, text
        assert "PolicyId: 21, AcsName: aces5\n" in text, text
        assert "  Output: 2:1 \n" in text and "    Target: %s \n" % S4 in text, text
        assert "  Output:2:1 Complete:1/1 EchoIdRange: " in text, text

        self.step("command 40: 9 and abc refused, 20 taken")
        for arg, want in (("9", "Set policy probe interval 9 failed, Must be greater than or equal to 10\n"),
                          ("abc", "Set policy probe interval abc failed\n"),
                          ("20", "Set policy probe interval 20 success\n")):
            got = self.cmd(1, 40, arg).get("text")
            assert got == want, (arg, got)
        assert "ProbeInterval: 20\n" in (self.cmd(1, 39).get("text") or "")

        self.step("the policy's delete ends the reports")
        self.restart_server([configure(301, [{"category": 13, "method": 3, "policy": POLICY}]), {"expect": 2}])
        self.frame(401, 60, "the login after the comm server restarted")
        assert self.replies(301) == [0]
        time.sleep(1)
        self.no_event(lambda e: e["event"] == "frame" and e["type"] == 677, 25, "a report after the delete")
        self.wait("the entry collected", lambda: "ProbeEntryNum: 0," in (self.cmd(1, 39).get("text") or ""), 10)
        r = self.q("-D", "exit")
        assert r.returncode == 0, r


if __name__ == "__main__":
    run_scenario(Scenario, paths=("server", "py", "shim"))

#!/usr/bin/python3
"""End-to-end scenario of the datapath's text interface (dispatch module 3) and the command
client's policy side: the real `quiltnet` daemon runs the datapath in namespace A with its peer
B, and `qn_agent_driver --log` inside A calls the client's operations:

  - UDP from B to A's echo port makes a flow; the flow table text holds it, and the lookup by
    five-tuple prints its line (counters masked) and finds no line for an unknown port;
  - revalidation answers 0; the LAN online count is 0 and its flush 0;
  - a policy rule line added by text is listed by the policy statistics with its numbers; an
    SNAT rule is read back by the SNAT list, and the empty DNAT table gives an empty list;
  - rate limits are added and deleted;
  - as the desktop owner (uid 4242) a rule write, a revalidation and a flush answer -13 while
    the flow listing is answered.

Needs root; exits 77 (skipped) without it.

    dp_text_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import os
import re
import subprocess

from datapath_e2e import ADDR_A, ADDR_B, OWNER_UID
from flow_e2e import UDP_ECHO
from netio_tables_e2e import Scenario as NetioScenario
from netns_scenario import run_scenario

DISPATCH_DP = 3
UDP_SEND = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 40123))
s.settimeout(2)
got = 0
for i in range(5):
    s.sendto(b"dp text datagram %d" % i, (sys.argv[1], 7000))
    try:
        got += s.recvfrom(2048)[0] == b"dp text datagram %d" % i
    except socket.timeout:
        pass
print(got, flush=True)
"""
# The flow's line as the lookup prints it, its numbers masked and its five-tuple as KEY.
FLOW_LINE = ("flow[N:N]           flowid=N customerid=N policyid=N(local:N) hashidx=N flowhashidx=N lttindex=N "
             "engineid=N dir=N revalver=N policyver=N passid=N stats=(n_packets=N(Mlan:N Mwan:N) "
             "n_bytes=N(Mlan:N Mwan:N) n_icmperrorpackets=N(Mlan:N Mwan:N) n_icmperrorbytes=N(Mlan:N Mwan:N) "
             "create_time=N idle_time(s)=N time_out(s)=N) match=(vpn=N ethtype=ip KEY) "
             "lan_actions=(output=wan:N layer-N) wan_actions=(output=tolanmatch-engine layer-N)")
RULE = ("insert zone=1 vpn=0 customer=5 preid=1 id=77 timestamp=0 match=(proto=6;dstport=7700) "
        "actions=(output=10)")


class Scenario(NetioScenario):
    def __init__(self, quiltnet, driver):
        super().__init__(quiltnet, driver)
        self.helpers = []

    def scenario(self):
        try:
            self.run_steps()
        finally:
            if self.d is not None:
                self.d.close()
            for p in self.helpers:
                p.kill()
                p.wait()

    def run_steps(self):
        self.step("the daemon starts in A and starts the datapath")
        self.start_datapath("qntun9")
        self.start_library()
        self.wait("the datapath's module 3", lambda: self.d.call("QN_RTCPolicyTblVersionUpdate")[0] == 0, 10)

        self.step("UDP from B makes a flow that the text and the lookup show")
        self.remove_bypass(ADDR_B)
        echo = subprocess.Popen(self.netns_exec(self.ns_a) + ["/usr/bin/python3", "-c", UDP_ECHO, ADDR_A],
                                stdout=subprocess.PIPE, text=True)
        self.helpers.append(echo)
        assert echo.stdout.readline().strip() == "ready"
        r = self.b("/usr/bin/python3", "-c", UDP_SEND, ADDR_A, timeout=40)
        assert r.stdout.strip() == "5", (r.stdout, r.stderr)
        key = "srcip=%s dstip=%s proto=udp srcport=40123 dstport=7000" % (ADDR_B, ADDR_A)
        rc, lines = self.call("QN_RTCFlowTableGetAll", 0)
        assert any(key in l for l in lines), lines
        rc, lines = self.call("QN_RTCFlowStrGetByFiveTuple SrcIp=%s DstIp=%s SrcPort=40123 DstPort=7000 Proto=17"
                              % (ADDR_B, ADDR_A), 0)
        assert len(lines) == 1 and key in lines[0], lines
        masked = re.sub(r"\d+", "N", lines[0].replace(key, "KEY"))
        assert masked == FLOW_LINE, masked
        self.call("QN_RTCFlowStrGetByFiveTuple SrcIp=%s DstIp=%s SrcPort=40123 DstPort=7001 Proto=17"
                  % (ADDR_B, ADDR_A), -2, [])
        rc, lines = self.call("QN_RTCFlowStrGetByFiveTuple SrcIp=%s DstIp=%s SrcPort=40123 DstPort=7000 Proto=17 "
                              "Size=40" % (ADDR_B, ADDR_A), -75)
        assert len(lines) == 1 and len(lines[0]) == 39, lines

        self.step("revalidation, LAN counts and their flush")
        self.call("QN_RTCPolicyTblVersionUpdate", 0, [])
        self.call("QN_RTCPolicyTblVersionUpdate", 0, [])
        self.call("QN_RTCLanIpStatGet", 0, ["count 0"])
        self.call("QN_RTCLanIpStatFlush", 0, [])

        self.step("a rule added by text is listed with its numbers")
        self.call("QN_RTCPolicyConfigAddByStr " + RULE, 0)
        rc, lines = self.call("QN_RTCPolicyStatGet", 0)
        assert lines[0] != "count 0", lines
        want = ("ZoneId=1 VpnId=0 Id=77 ActiveFlows=0 TxPackets=0 RxPackets=0 TxBytes=0 RxBytes=0 ExcluFlag=0")
        assert want in lines, lines
        self.call("QN_RTCPolicyConfigAddByStr insert zone=1 bogus", -22)
        snat = ("insert zone=1 vpn=0 customer=5 preid=1 id=79 timestamp=0 match=(proto=17;dstport=7100) "
                "actions=(snat=10.99.0.1:20000-20009)")
        assert self.code(8, snat, module=DISPATCH_DP) == 0
        rc, lines = self.call("QN_RTCPolicySnatGet", 0)
        assert any(l.endswith(" Id=79") for l in lines), lines
        self.call("QN_RTCPolicyDnatGet", 0, [])

        self.step("rate limits are added and deleted")
        self.call("QN_RTCRatelimitAdd Id=9 BandWidth=1000 CommitBurstSize=20000", 0)
        self.call("QN_RTCRatelimitDelById 9", 0)

        self.step("the desktop owner reads but does not write")
        assert self.code(3, RULE.replace("id=77", "id=78"), uid=OWNER_UID, module=DISPATCH_DP) == -13
        assert self.code(31, uid=OWNER_UID, module=DISPATCH_DP) == -13
        assert self.code(28, uid=OWNER_UID, module=DISPATCH_DP) == -13
        text = self.dispatch(1, uid=OWNER_UID, module=DISPATCH_DP).decode()
        assert key in text, text
        rc, lines = self.call("QN_RTCPolicyStatGet", 0)
        assert not any("Id=78 " in l for l in lines), lines
        assert self.code(30, module=DISPATCH_DP) == -22

    def log_agent(self):
        with open(os.path.join(self.work, "qn_agent.log"), errors="replace") as f:
            return f.read()


if __name__ == "__main__":
    run_scenario(Scenario, paths=("driver",))

#!/usr/bin/python3
"""End-to-end scenario of the statistics report (frame Type 635).

Runs the real service daemon in a network namespace with the stand-in GUI and the stand-in comm
server over the legacy transport (the set-up of controller_link_e2e.py), with a WAN veth whose
peer sits in a second namespace and carries the default route. On the decoded 635 frames: a
whole report within 25 s of RUNNING, numbered fragSeq 0, 1, ... with endFlag on the last only
and one timestamp in every element; element 0 with the set table's figures and no device
figures; the WAN under VPN 0 with its eight priorities, its LAN, the VPN's active flows, and on
the next report the WAN's smoothed rates and increments; "openStats" shows the report in the
agent's log and "closeStats" hides it again; a controller that stays silent makes the agent
leave RUNNING and connect again. Needs root; exits 77 (skipped) without it.

    stats_report_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR
"""

import os
import time

from controller_link_e2e import SERIAL, TOKEN, Scenario as LinkScenario, run_link_scenario
from netns_scenario import python_program

CMDLINE = python_program("agent_cmdline.py")
CMD_OPEN_STATS, CMD_CLOSE_STATS = 10, 11
WAN_IF, PEER_IF = "qnwan0", "qnwanp"
WAN_ADDR, PEER_ADDR = "10.66.0.2", "10.66.0.1"


class Scenario(LinkScenario):
    def __init__(self, quiltnet, server, py):
        super().__init__(quiltnet, server, py, tag="st")
        self.peer_ns = "qn_e2e_stp_%d" % os.getpid()
        self.namespaces.append(self.peer_ns)

    def setup_links(self):
        ip = ["ip"]
        self.run(ip + ["link", "add", WAN_IF, "netns", self.ns, "type", "veth", "peer", "name", PEER_IF, "netns",
                       self.peer_ns], check=True)
        self.run(ip + ["-n", self.ns, "addr", "add", WAN_ADDR + "/24", "dev", WAN_IF], check=True)
        self.run(ip + ["-n", self.ns, "link", "set", WAN_IF, "up"], check=True)
        self.run(ip + ["-n", self.ns, "route", "add", "default", "via", PEER_ADDR], check=True)
        self.run(ip + ["-n", self.peer_ns, "addr", "add", PEER_ADDR + "/24", "dev", PEER_IF], check=True)
        self.run(ip + ["-n", self.peer_ns, "link", "set", PEER_IF, "up"], check=True)

    def cmd(self, cmd):
        r = self.run(self.in_ns(CMDLINE + ["1", str(cmd)]))
        assert r.returncode == 0, r.stderr
        return r.stdout

    def report(self, timeout, what):
        """The fragments of the next whole report: from fragSeq 0 to the one with endFlag."""
        frags = []
        deadline = time.monotonic() + timeout
        while True:
            f = self.frame(635, max(1, deadline - time.monotonic()), what)
            env = f["envelope"]
            seq = env["fragInfo"]["fragSeq"]
            if seq == 0:
                frags = []
            elif not frags:
                continue  # the tail of a report that began before we looked
            assert seq == len(frags), "fragSeq %d after %d fragments" % (seq, len(frags))
            frags.append(env)
            if env["fragInfo"]["endFlag"]:
                return frags
            assert time.monotonic() < deadline, "timed out waiting for the end of " + what

    @staticmethod
    def elements(frags):
        return [e for f in frags for e in f["msgBase"].get("statsReportV2", [])]

    def wan(self, frags):
        for e in self.elements(frags):
            for w in e.get("wanStats", []):
                if w["wanID"] == 1:
                    return w
        return None

    def scenario(self):
        script = []
        self.step("the stand-in comm server and the daemon start; the agent logs in")
        self.start_server(script)
        self.start_daemon_agent(SERIAL, TOKEN)
        self.frame(401, 30, "the login")
        self.wait("RUNNING", lambda: "STATUS change login to active" in self.agent_log(), 20)
        running = time.monotonic()

        self.step("a whole report arrives within 25 s of RUNNING, numbered, ended and under one timestamp")
        frags = self.report(25 - (time.monotonic() - running), "the first report")
        elems = self.elements(frags)
        assert elems, frags
        stamps = {e["timestamp"] for e in elems}
        assert len(stamps) == 1, stamps
        e0 = frags[0]["msgBase"]["statsReportV2"][0]
        assert "vpnId" not in e0 and "systemStats" not in e0, e0
        sets = e0.get("ipsetStats")
        assert sets is not None and 0 <= sets.get("ipsetUsedSize", 0) <= sets["ipsetMaxSize"], e0

        self.step("the WAN and its LAN are reported under VPN 0, with rates carried from the previous report")
        first = self.wan(frags)
        assert first is not None, "no WAN in %r" % self.elements(frags)
        assert first["wanInterface"]["interfaceType"] == 2 and first["isWanUp"], first
        assert [p["wanPriority"] for p in first["wanPriorityStats"]] == list(range(8)), first
        vpn0 = [e for e in self.elements(frags) if e.get("vpnId", -1) == 0]
        assert vpn0 and "totalActiveFlows" in vpn0[-1], vpn0
        assert any(l["lanStats"]["interfaceType"] == 1 for e in vpn0 for l in e.get("lanStat", [])), vpn0
        later = self.wan(self.report(15, "the next report"))
        wi = later["wanInterface"]
        # A second sample of the same WAN: smoothed rates and increments are present.
        assert "smoothrxBps" in wi and "incRxBytes" in wi, wi
        assert int(wi["rxBytes"]) >= int(first["wanInterface"]["rxBytes"]), (first, later)

        self.step("openStats shows the report in the log, closeStats hides it again")
        assert "Send Msg: Type = 635" not in self.agent_log()
        self.cmd(CMD_OPEN_STATS)
        self.wait("635 in the log", lambda: "Send Msg: Type = 635" in self.agent_log(), 25)
        self.cmd(CMD_CLOSE_STATS)
        self.report(25, "a report after closeStats")  # one that may have been traced while closing
        count = self.agent_log().count("Send Msg: Type = 635")
        self.report(25, "a second report after closeStats")
        assert self.agent_log().count("Send Msg: Type = 635") == count

        self.step("a controller silent while RUNNING makes the agent reconnect")
        self.wait("the silence noticed", lambda: "Can't connect Orch, move status to reconnecting." in
                  self.agent_log(), 130)
        self.connected_again("the silence")
        r = self.q("-D", "exit")
        assert r.returncode == 0, r


if __name__ == "__main__":
    run_link_scenario(Scenario)

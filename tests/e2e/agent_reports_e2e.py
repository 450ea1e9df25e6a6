#!/usr/bin/python3
"""End-to-end scenario of the agent's datapath reports: the real `quiltnet` runs in namespace A
with its peer B (as in flow_e2e.py), its agent logged in to the stand-in comm server in A over the
legacy transport.

- A category-103 task {telnet on, FTP off} reaches the datapath as global argument 29 first; this
  datapath makes no protocol audits and refuses it, so the task is answered 22 and the FTP
  argument is never sent.
- With the flow report and the URL audit switched on over IMC 3 operation 26: 10 UDP datagrams
  from B to A's port 7000 come back as a flow report (Type 609) whose entry names both ends with
  the addresses as host-order numbers; an HTTP request from A to B's port 8080 comes back, once
  its dual flow is freed and the agent's 60 s flush has run, as an access-audit report (Type 605)
  with the URL, both ends and messageId 1.
- A rate limit with its report interval at 1 s comes back as rate-limit reports (Type 611) whose
  entries name it, with a microsecond timestamp.
- While the agent is RECONNECTING or PENDING (the comm server gone), the flow reports are refused at the
  send gate: the agent logs the refusal and nothing leaves.

Needs root; exits 77 (skipped) without it.

    agent_reports_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR
"""

import os
import queue
import re
import socket
import struct
import time

from controller_link_e2e import KEY, SERIAL, TOKEN
from controller_link_e2e import Scenario as LinkScenario
from datapath_e2e import ADDR_A, ADDR_B, OWNER_UID
from dp_reports_e2e import HTTP_GET, HTTP_PORT, HTTP_SERVER, global_arg
from flow_e2e import DNS_QUERY, RESOLVER, UDP_ECHO, UDP_SEND
from flow_e2e import Scenario as FlowScenario
from netns_scenario import run_scenario

IMC_MOD_QNCONN, OP_GLOBAL_ARG = 3, 26
DISPATCH_RL, D_RL_ADD, D_RL_CFG = 9, 1, 5
AUDIT_TASK = 800


def host_order(addr):
    return struct.unpack(">I", socket.inet_aton(addr))[0]


class Scenario(FlowScenario):
    # The comm server's plumbing of the controller-link scenario, run in A.
    start_server = LinkScenario.start_server
    frame = LinkScenario.frame

    def __init__(self, quiltnet, server, py):
        super().__init__(quiltnet)
        self.server_py = os.path.abspath(server)
        self.py = os.path.abspath(py)
        self.tls = False
        self.events = queue.Queue()
        self.seen = []
        self.server = None

    def in_ns(self, args):
        return self.netns_exec(self.ns_a) + args

    def next_event(self, pred, timeout, what):
        """The first event, seen before or arriving within timeout, for which pred holds; every
        event is kept, so that waiting for one frame loses none of the others."""
        for i, ev in enumerate(self.seen):
            if pred(ev):
                return self.seen.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %s; frames seen: %s" % (
                    what, sorted({e.get("type") for e in self.seen if e["event"] == "frame"})))
            try:
                ev = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if pred(ev):
                return ev
            self.seen.append(ev)

    def agent_log(self):
        return self.log("qn_agent.log")

    def setup(self):
        super().setup()
        self.write_agent_conf()
        fd = os.open(os.path.join(self.work, "legacy.key"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, KEY.encode())
        os.close(fd)

    def dispatch_text(self, port, module, typ, text):
        got = self.channel("dispatch", port, module, typ, payload=text.encode() + b"\0")["reply"]
        assert got is not None, (module, typ, text)
        return struct.unpack("<i", bytes.fromhex(got[3]))[0]

    def scenario(self):
        audit = {"send": {"type": 1, "envelope": {"transactionId": AUDIT_TASK, "businessKey": "bk-audit", "msgBase": {
            "configure": {"tasks": [{"category": 103, "method": 3, "auditReportConfig": {
                "auditConfigItem": [{"enable": True, "type": 4}, {"enable": False, "type": 1}]}}]}}}}}

        self.step("the comm server, the daemon, the datapath and the agent start; the agent logs in")
        self.start_server([audit, {"expect": 2}])
        self.start_daemon_agent(SERIAL, TOKEN, owner=OWNER_UID)
        self.wait_datapath_runs()
        dispatch_port, _, imc_port = self.served_ports("the ports in the log")
        self.frame(401, 30, "the login")
        self.wait("RUNNING", lambda: "STATUS change login to active" in self.agent_log(), 20)

        self.step("the audit task: telnet goes to the datapath as argument 29, is refused, and FTP is not sent")
        f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == AUDIT_TASK,
                            30, "the reply to the audit task")
        assert f["envelope"]["msgBase"]["configureReply"]["results"] == [22], f
        log = self.agent_log()
        assert "Type=QN_CONF_GLOBAL_ARGS_BOOL_TELNET_AUDIT Lenth=4 Value=1" in log, log[-3000:]
        assert "Audit config failed(22:" in log, log[-3000:]
        assert "BOOL_FTP_AUDIT" not in log, log[-3000:]
        self.wait("the datapath's refusal", lambda: "Unknown global argument 29" in self.log(), 5)
        assert "Unknown global argument 28" not in self.log()

        self.step("bypass removed, B whitelisted; flow report every 10 s, the URL and domain audits switched on")
        self.remove_bypass(ADDR_B)
        for typ, value in ((8, 1), (10, 1), (11, 10), (19, 1), (27, 1)):
            code, _ = self.imc(imc_port, IMC_MOD_QNCONN, OP_GLOBAL_ARG, global_arg(typ, value))
            assert code == 0, (typ, code)

        self.step("10 UDP datagrams from B to A's port 7000 come back as a flow report of their two ends")
        echo = self.spawn(self.netns_exec(self.ns_a), "/usr/bin/python3", "-c", UDP_ECHO, ADDR_A)
        assert echo.stdout.readline().strip() == "ready"
        r = self.b("/usr/bin/python3", "-c", UDP_SEND, ADDR_A, timeout=40)
        assert r.stdout.strip() == "10", "echoed: %s %s" % (r.stdout, r.stderr)
        ends = {(host_order(ADDR_B), 40123), (host_order(ADDR_A), 7000)}

        def udp_entry(e):
            if e["event"] != "frame" or e["type"] != 609:
                return False
            for s in e["envelope"]["msgBase"]["flowReport"].get("flowStats", []):
                if {(s["srcIp"], s["srcPort"]), (s["dstIp"], s["dstPort"])} == ends and s["protocol"] == 17:
                    return True
            return False
        f = self.next_event(udp_entry, 60, "a flow report of the UDP conversation")
        assert "messageId" not in f["envelope"], f
        stats = [s for s in f["envelope"]["msgBase"]["flowReport"]["flowStats"] if s["protocol"] == 17]
        assert all("vpnId" in s and "createTime" in s and "srcIpv6" not in s for s in stats), stats

        self.step("a DNS query from A answered by the resolver in B")
        resolver = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", RESOLVER, ADDR_B,
                              "192.0.2.77")
        assert resolver.stdout.readline().strip() == "ready"
        r = self.a("/usr/bin/python3", "-c", DNS_QUERY, ADDR_B, timeout=20)
        assert r.stdout.strip() == "192.0.2.77", "resolved: %s %s" % (r.stdout, r.stderr)

        self.step("a rate limit reporting every second comes back as rate-limit reports")
        assert self.dispatch_text(dispatch_port, DISPATCH_RL, D_RL_ADD,
                                  "add id=7 customerid=3 BucketRate=500 CBS=900") == 0
        assert self.dispatch_text(dispatch_port, DISPATCH_RL, D_RL_CFG, "config report_interval=1") == 0

        def limit_entry(e):
            if e["event"] != "frame" or e["type"] != 611:
                return False
            rep = e["envelope"]["msgBase"]["ratelimitReport"]
            return any(s["ratelimitID"] == 7 and s.get("customerId") == 3 for s in rep.get("ratelimitStats", []))
        f = self.next_event(limit_entry, 20, "a rate-limit report naming rate limit 7")
        rep = f["envelope"]["msgBase"]["ratelimitReport"]
        now_us = time.time() * 1e6
        assert abs(int(rep["timestamp"]) - now_us) < 60e6, (rep["timestamp"], now_us)
        entry = [s for s in rep["ratelimitStats"] if s["ratelimitID"] == 7][0]
        assert "matchedRate" in entry and "bucketSurplus" in entry, entry

        self.step("an HTTP request from A to B: its URL comes back in the access audit after the 60 s flush")
        server = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", HTTP_SERVER, ADDR_B,
                            str(HTTP_PORT))
        assert server.stdout.readline().strip() == "ready"
        r = self.a("/usr/bin/python3", "-c", HTTP_GET, ADDR_B, str(HTTP_PORT), timeout=20)
        assert r.stdout.strip() == "HTTP/1.1 200 OK", (r.stdout, r.stderr)
        f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 605, 240, "the access-audit report")
        assert f["envelope"]["messageId"] == 1, f
        got = f["envelope"]["msgBase"]["accessAuditReport"]["accessAuditStats"]
        assert [s["url"] for s in got] == ["http://b.example/index.html"], got
        s = got[0]
        assert (s["srcIp"], s["dstIp"], s["dstPort"], s["ipProtocol"]) == (
            host_order(ADDR_A), host_order(ADDR_B), HTTP_PORT, 6), s
        assert int(s["txBytes"]) > 0 and int(s["rxBytes"]) > 0 and "srcIpv6" not in s, s

        self.step("the DNS answer comes back as a domain-audit report naming the query")

        def domain_entry(e):
            if e["event"] != "frame" or e["type"] != 623:
                return False
            stats = e["envelope"]["msgBase"]["domainAuditReport"].get("domainAuditStats", [])
            return any(s["dstDomain"] == "test.example" for s in stats)
        f = self.next_event(domain_entry, 90, "a domain-audit report of test.example")
        assert f["envelope"]["messageId"] == 1, f
        s = [s for s in f["envelope"]["msgBase"]["domainAuditReport"]["domainAuditStats"]
             if s["dstDomain"] == "test.example"][0]
        assert (s["srcIp"], s["dstIp"]) == (host_order(ADDR_A), host_order(ADDR_B)), s
        assert s.get("communicationIp") == host_order("192.0.2.77") and "vpnId" in s, s

        self.step("the comm server gone: the agent leaves RUNNING, flow reports are refused and nothing leaves")
        assert self.dispatch_text(dispatch_port, DISPATCH_RL, D_RL_ADD, "flush") == 0
        self.server.terminate()
        self.server.wait()
        # A closed connection moves the agent to PENDING at once; a failed report tick moves it
        # to RECONNECTING first. Either way no report may leave.
        self.wait("RECONNECTING or PENDING",
                  lambda: re.search(r"STATUS change active to (reconnecting|pending)", self.agent_log()), 30)
        before = self.agent_log().count("Send flow stats report msg failed, ret = -22!")
        r = self.b("/usr/bin/python3", "-c", UDP_SEND, ADDR_A, timeout=40)
        assert r.stdout.strip() == "10", "echoed: %s %s" % (r.stdout, r.stderr)
        self.wait("a flow report refused at the send gate",
                  lambda: self.agent_log().count("Send flow stats report msg failed, ret = -22!") > before, 40)
        assert "Send Msg: Type = 609" not in self.agent_log()

        self.step("stop and exit leave nothing behind")
        self.exit_daemon()


if __name__ == "__main__":
    run_scenario(Scenario, paths=("server", "py"))

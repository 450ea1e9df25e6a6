#!/usr/bin/python3
"""End-to-end scenario of the tunnel service and the configuration-tool server.

Runs the real service daemon in a network namespace with the stand-in GUI and the stand-in comm
server over the legacy transport (the set-up of controller_link_e2e.py). The controller's
enable-VPN task brings the GUI `{ "type": 0 }` and the bypass pair of the mangle table goes; an
enable that carries an errorCode is answered 22. Then the configuration tool, started and
stopped through the agent's command line: `ss -uan` shows 127.0.0.1:20445 exactly between start
and stop, rule 59 of zone 2 is added at the start and deleted at the stop; datagrams from
another address or from another user leave no trace; a short datagram, a wrong magic and a Len
beyond the datagram are refused; an empty datagram makes the server bind again; a close with
errorCode -5 sent through the tool brings the GUI type 1 with that code, the bypass pair back
and the reply (0) to the comm server. Needs root; exits 77 (skipped) without it.

    tunnel_service_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR
"""

import struct
import sys
import time

from controller_link_e2e import NOBODY, SERIAL, TOKEN, Scenario as LinkScenario, run_link_scenario
from netns_scenario import python_program

CMDLINE = python_program("agent_cmdline.py")
V2 = struct.Struct(">HHIHHII")
# Sends one datagram (hex) to the configuration tool from a socket bound to the given address,
# and keeps the socket a moment: the server asks the kernel who owns it.
SEND = ["/usr/bin/python3", "-c",
        "import socket,sys,time\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.bind((sys.argv[2],0))\n"
        "s.sendto(bytes.fromhex(sys.argv[1]),('127.0.0.1',20445))\n"
        "time.sleep(1)\n"]
OTHER_ADDR = "10.77.0.1"
BYPASS = ("-A INPUT -j ACCEPT", "-A OUTPUT -j ACCEPT")
# The daemon's probe of the GUI, sent on its own timer whatever the scenario does.
HELLO = b"hello\x00"


def z(text):
    return (text + "\0").encode()


class Scenario(LinkScenario):
    def __init__(self, quiltnet, server, py):
        super().__init__(quiltnet, server, py, tag="tun")
        sys.path.insert(0, self.py)
        import quiltnetMsg_pb2  # noqa: E402
        self.pb2 = quiltnetMsg_pb2
        self.tid = 300

    # ---- helpers ------------------------------------------------------------------------------

    def cmd(self, cmd):
        r = self.run(self.in_ns(CMDLINE + ["1", str(cmd)]))
        assert r.returncode == 0, r.stderr
        return r.stdout

    def bypass_rules(self):
        """How many rules of the bypass pair the mangle table holds (1 while one is changing)."""
        lines = self.run(self.in_ns(["iptables-save", "-t", "mangle"]), check=True).stdout.splitlines()
        return sum(b in lines for b in BYPASS)

    def bypassed(self):
        return self.bypass_rules() == 2

    def not_bypassed(self):
        return self.bypass_rules() == 0

    def listening(self):
        out = self.run(self.in_ns(["ss", "-uan"]), check=True).stdout
        return any(":20445" in line for line in out.splitlines()), "127.0.0.1:20445" in out

    def notices(self):
        """What the GUI got, less the daemon's periodic probe."""
        return [m for m in self.gui.messages() if m != HELLO]

    def gui_since(self, since, want, timeout, what):
        got = self.gui.wait_for(lambda m: m == want, timeout, since)
        assert got is not None, "%s: the GUI got %r" % (what, self.gui.messages())

    def configure(self, tasks):
        """A Configure_O2C frame as the tool sends it: V2 header big-endian, ids of anyone."""
        self.tid += 1
        env = self.pb2.PayloadType()
        env.netId = 0
        env.transactionId = self.tid
        env.businessKey = "tool-%d" % self.tid
        for t in tasks:
            task = env.msgBase.configure.tasks.add()
            task.category = 46
            task.method = 1
            task.enableVPN.enable = t["enable"]
            if "errorCode" in t:
                task.enableVPN.errorCode = t["errorCode"] & 0xFFFFFFFF
        payload = env.SerializeToString()
        return V2.pack(202, 7, 999, 4321, 1, len(payload), self.tid) + payload

    def send(self, data, addr="127.0.0.1", user=False):
        r = self.run(self.in_ns((NOBODY if user else []) + SEND + [data.hex(), addr]))
        assert r.returncode == 0, r.stderr

    def reply(self, tid, what):
        f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == tid, 20,
                            what)
        return f["envelope"]["msgBase"]["configureReply"]["results"]

    def setup_links(self):
        # An address of the namespace that is not loopback, to send from.
        self.run(["ip", "-n", self.ns, "addr", "add", OTHER_ADDR + "/32", "dev", "lo"], check=True)

    # ---- the scenario -------------------------------------------------------------------------

    def scenario(self):
        def enable_task(tid, **vpn):
            return {"send": {"type": 1, "envelope": {
                "transactionId": tid, "businessKey": "bk-%d" % tid,
                "msgBase": {"configure": {"tasks": [{"category": 46, "method": 1, "enableVPN": vpn}]}}}}}

        script = [enable_task(90, enable=True), {"expect": 2},
                  enable_task(91, enable=True, errorCode=3), {"expect": 2}]
        self.step("the stand-in comm server and the daemon start; the datapath is bypassed")
        self.start_server(script)
        self.start_daemon_agent(SERIAL, TOKEN)
        self.frame(401, 30, "the login")
        self.wait("the bypass pair", self.bypassed, 20)

        self.step("enable-VPN brings the GUI type 0 and the bypass pair goes; the reply carries 0")
        assert self.reply(90, "the enable reply") == [0]
        self.gui_since(0, z('{ "type": 0 }'), 10, "the tunnel-open notice")
        self.wait("the bypass pair gone", self.not_bypassed, 10)

        self.step("an enable that carries an errorCode is answered 22 and sends nothing")
        count = len(self.notices())
        assert self.reply(91, "the refused enable's reply") == [22]
        assert len(self.notices()) == count, self.notices()[count:]
        assert self.not_bypassed()

        self.step("the configuration tool listens on 127.0.0.1:20445 only between start and stop")
        assert self.listening() == (False, False)
        out = self.cmd(29)
        assert "Start config-tool success." in out, out
        self.wait("the tool's socket", lambda: self.listening() == (True, True), 10)
        assert "Config-tool is running." not in self.agent_log()
        assert "Start config-tool success." in self.cmd(29)
        self.wait("the second start's line", lambda: "Config-tool is running." in self.agent_log(), 5)
        self.wait("rule 59 added", lambda: "(Local:59)" in self.agent_log() and "dstport=20445" in self.agent_log(), 5)

        self.step("datagrams from another address or another user leave no trace")
        close = self.configure([{"enable": False, "errorCode": -5}])
        close_tid = self.tid
        self.send(close, addr=OTHER_ADDR)
        self.send(close, user=True)
        self.wait("both refusals", lambda: self.agent_log().count("not a loopback socket of root") == 2, 10)
        self.no_event(lambda e: e["event"] == "frame" and e["type"] == 2, 2, "a reply to a refused datagram")
        assert self.not_bypassed()

        self.step("short, wrong-magic and overlong frames are refused; an empty datagram rebinds")
        good = self.configure([{"enable": True}])
        self.send(good[:19])
        self.send(struct.pack(">H", 203) + good[2:])
        self.send(good[:12] + struct.pack(">I", len(good) - 19) + good[16:])
        self.send(b"")
        log = self.agent_log
        self.wait("the refusals", lambda: "Config tool recv msg is too short : 19" in log() and
                  "Config tool recv msg magic is error : 203" in log() and
                  "Len is beyond the datagram" in log(), 10)
        self.wait("the rebind after the empty datagram", lambda: "Config tool recv msg failed" in log(), 10)
        self.wait("the socket again", lambda: self.listening() == (True, True), 10)
        self.no_event(lambda e: e["event"] == "frame" and e["type"] == 2, 2, "a reply to a refused frame")

        self.step("a close with errorCode -5 through the tool: type 1, the pair back, the reply 0")
        since = time.monotonic()
        self.send(close)
        assert self.reply(close_tid, "the close reply") == [0]
        self.gui_since(since, z('{ "type": 1, "errorCode": -5 }'), 10, "the tunnel-closed notice")
        self.wait("the bypass pair back", self.bypassed, 10)

        self.step("the stop removes the socket and rule 59; a second stop changes nothing")
        assert "Stop config-tool success." in self.cmd(30)
        assert self.listening() == (False, False)
        self.wait("rule 59 deleted", lambda: "Delete Policy: Zone:2 Id:2147483707 CustomerId:0 (Local:59)" in
                  self.agent_log(), 5)
        assert "Stop config-tool success." in self.cmd(30)
        self.wait("the second stop's line", lambda: "Config-tool is not running." in self.agent_log(), 5)
        r = self.q("-D", "exit")
        assert r.returncode == 0, r


if __name__ == "__main__":
    run_link_scenario(Scenario)

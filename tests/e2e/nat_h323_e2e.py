#!/usr/bin/python3
"""End-to-end scenario of the H.323 gateway on the fixture of the gateways' scenario: the real
`quiltnet` in A translates A's TCP and UDP traffic to B to a second address S (Policy and
SNAT-table rules, IMC module 4) and the H.323 gateway is switched on with a global argument on
IMC module 3 operation 26. The H.323 stand-in (tests/stubs/h323_peer_standin.py) plays a terminal
in A and a gatekeeper in B. First Debian's tshark dissects a capture of every template the
stand-in sends and must find the addresses and ports it was built with, nothing malformed
(skipped without tshark). The registration request that B receives comes from S and names S
with a NAT port as the call-signalling address and S as the RAS address; B's TCP connection to
that address reaches the terminal's port 1720 in A, while the dump of dispatch module 11 lists a
kept class H323_Q931 expectation toward S. A call from a caller in A to a callee in B: the Setup's
h245Address arrives as S with a NAT port (a class H323_H245 expectation from B in the dump), and
so does the media address of the logical channel tunnelled after the Setup's later additions; B's
H.245 connection there reaches the caller, the OpenLogicalChannel's media address arrives as S
with an even port (H323_RTP and H323_RTCP expectations for the pair), B's datagrams to it reach the
caller's media port; a Facility forwarding the call names S with a NAT port that B reaches the
caller through. The callee answers with a Connect naming its own (untranslated) H.245 address:
it reaches the caller as sent and the dump lists a per-call H.245 helper ("H.323-H245(1)"); the
caller's Release Complete reaches the callee unchanged and the helper is gone from the dump.

    nat_h323_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import json
import os

from datapath_e2e import ADDR_A, ADDR_B
from nat_alg_e2e import (DISPATCH_MOD_EXPFLOW, GLOBAL_ARG, IMC_MOD_CONN, MEDIA_SEND, OP_GLOBAL_ARG, S_ADDR,
                         Scenario as NatScenario, any_port_rule, snat_rule)
from netns_scenario import run_scenario
from rule_e2e import INSERT

ARG_NAT_ALG_H323 = 18
MEDIA_PORT = 6000
CALLEE_H245_PORT = 1504  # the port the callee stand-in announces in its Connect
STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "stubs", "h323_peer_standin.py")
# A Release Complete without reason (Q.931 message type 0x5A, call reference 0x1234).
RELEASE_COMPLETE = bytes.fromhex("080212345a04038090a5280268697e000a050500060008914a0004")
# B's call-signalling connection to the address the registration named: a few octets, then close.
CALL = """
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
s.sendall(bytes.fromhex(sys.argv[3]))
s.close()
"""


class Scenario(NatScenario):
    def event(self, proc, what):
        line = proc.stdout.readline()
        assert line, "%s: the stand-in ended" % what
        return json.loads(line)

    def dissected(self):
        """The stand-in's templates as Debian's dissectors read them: per frame the message type,
        the H.225.0 addresses and ports, the h245Address, the reason, the H.245 media address and
        whether anything was malformed."""
        path = os.path.join(self.work, "h323_templates.pcap")
        r = self.run(["/usr/bin/python3", STANDIN, "capture", path])
        assert r.returncode == 0, r.stderr
        r = self.run(["/usr/bin/tshark", "-r", path, "-d", "tcp.port==1503,h245", "-T", "fields",
                      "-E", "occurrence=a", "-e", "q931.message_type", "-e", "h225.ipV4", "-e", "h225.ipV4_port",
                      "-e", "h225.h245Ip", "-e", "h225.h245IpPort", "-e", "h225.reason", "-e", "h245.ip4_network",
                      "-e", "h245.tsapIdentifier", "-e", "_ws.malformed"])
        assert r.returncode == 0, r.stderr
        return [line.split("\t") for line in r.stdout.splitlines()]

    def scenario(self):
        if os.path.exists("/usr/bin/tshark"):
            self.step("the dissector reads the stand-in's messages with the addresses they were built with")
            want = [
                ["", "10.0.0.2,10.0.0.2", "1720,1719", "", "", "", "", "", ""],  # registration request
                ["0x05", "172.16.5.5,10.0.0.2", "1720,1720", "10.0.0.2", "1503", "", "10.0.0.2", "6002", ""],  # setup
                ["0x62", "10.0.0.2", "1730", "", "", "1", "", "", ""],  # facility: callForwarded
                ["0x07", "", "", "10.0.0.2", "1504", "", "", "", ""],  # connect
                ["0x5a", "", "", "", "", "", "", "", ""],  # release complete
                ["", "", "", "", "", "", "10.0.0.2", "6000", ""],  # openLogicalChannel
            ]
            assert self.dissected() == want, self.dissected()
        port, disp = self.start_with_s_routed()

        self.step("TCP and UDP to B are translated to S; the H.323 gateway is switched on")
        assert self.rule_op(port, 0, INSERT, bytes(any_port_rule(401, 6))) == 0
        assert self.rule_op(port, 0, INSERT, bytes(any_port_rule(403, 17, pre_id=401))) == 0
        assert self.rule_op(port, 1, INSERT, snat_rule(402, 6)) == 0
        assert self.rule_op(port, 1, INSERT, snat_rule(404, 17)) == 0
        code, _ = self.imc(port, IMC_MOD_CONN, OP_GLOBAL_ARG, GLOBAL_ARG.pack(ARG_NAT_ALG_H323, 4, 1) + bytes(8))
        assert code == 0, code
        dump = bytes.fromhex(self.channel("dispatch", disp, DISPATCH_MOD_EXPFLOW, 1)["reply"][3]).decode()
        assert "NAT ALG Feature: H.323-RAS H.323-Q931 \n" in dump, dump

        self.step("the gatekeeper in B receives the terminal's registration naming S")
        gk = self.spawn(self.netns_exec(self.ns_b), "/usr/bin/python3", STANDIN, "gatekeeper", ADDR_B)
        assert self.event(gk, "gatekeeper")["event"] == "ready"
        term = self.spawn(self.netns_exec(self.ns_a), "/usr/bin/python3", STANDIN, "terminal", ADDR_A, ADDR_B)
        assert self.event(term, "terminal")["event"] == "ready"
        got = self.event(gk, "gatekeeper")
        assert got["event"] == "rrq", (got, self.counters(port))
        sig_addr, sig_port = got["callSignal"].split(":")
        ras_addr, ras_port = got["ras"].split(":")
        assert got["from"].split(":")[0] == S_ADDR, got
        assert sig_addr == S_ADDR and ras_addr == S_ADDR, got
        assert ras_port == got["from"].split(":")[1], got
        assert 50000 <= int(sig_port) <= 52047, got

        self.step("the registration leaves a kept call-signalling expectation toward S in the dump")
        text = bytes.fromhex(self.channel("dispatch", disp, DISPATCH_MOD_EXPFLOW, 1)["reply"][3]).decode()
        assert "dstip:%s" % S_ADDR in text and "dstport:%s" % sig_port in text, text
        assert "class:H323_Q931" in text, text
        assert "saved=(srcip:%s srcport:1720 )" % ADDR_A in text, text

        self.step("B's call-signalling connection to S at the registered port reaches the terminal's 1720")
        hello = b"\x03\x00\x00\x08\x08\x02\x00\x01"
        self.spawn(self.netns_exec(self.ns_b), "/usr/bin/python3", "-c", CALL, S_ADDR, sig_port, hello.hex())
        got = self.event(term, "terminal")
        assert got["event"] == "accepted", (got, self.counters(port))
        assert got["peer"].split(":")[0] == ADDR_B and got["data"] == hello.hex(), got
        self.call(port, disp)

    def call(self, port, disp):
        self.step("the Setup's h245Address arrives at the callee in B as S with a NAT port")
        callee = self.spawn(self.netns_exec(self.ns_b), "/usr/bin/python3", STANDIN, "callee", ADDR_B)
        assert self.event(callee, "callee")["event"] == "ready"
        caller = self.spawn(self.netns_exec(self.ns_a), "/usr/bin/python3", STANDIN, "caller", ADDR_A, ADDR_B,
                            str(MEDIA_PORT))
        assert self.event(caller, "caller")["event"] == "setup sent"
        got = self.event(callee, "callee")
        assert got["event"] == "setup", (got, self.counters(port))
        assert got["from"].split(":")[0] == S_ADDR, got
        h245_addr, h245_port = got["h245Address"].split(":")
        assert h245_addr == S_ADDR and 50000 <= int(h245_port) <= 52047, got

        self.step("the Setup's tunnelled logical channel, after additions past the Setup's stop, arrives as S")
        tunnelled_addr, tunnelled_port = got["tunnelledMedia"].split(":")
        assert tunnelled_addr == S_ADDR and int(tunnelled_port) % 2 == 0, got
        assert 50000 <= int(tunnelled_port) <= 52047, got

        self.step("the call's H.245 expectation from B toward S is in the dump")
        text = self.dump(disp)
        assert "srcip:%s dstip:%s srcport:0 dstport:%s " % (ADDR_B, S_ADDR, h245_port) in text, text
        assert "class:H323_H245" in text and "saved=(srcip:%s srcport:1503 )" % ADDR_A in text, text
        self.tell(callee)

        self.step("B's H.245 connection to it reaches the caller's H.245 port")
        got = self.event(caller, "caller")
        assert got["event"] == "h245 accepted" and got["peer"].split(":")[0] == ADDR_B, got

        self.step("the logical channel's media address arrives as S with an even NAT port")
        got = self.event(callee, "callee")
        assert got["event"] == "olc", (got, self.counters(port))
        media_addr, media_port = got["media"].split(":")
        assert media_addr == S_ADDR and int(media_port) % 2 == 0, got

        self.step("the media pair waits in the dump as RTP and RTCP expectations toward S")
        text = self.dump(disp)
        assert "class:H323_RTP" in text and "class:H323_RTCP" in text, text
        for p, cls in ((int(media_port), "H323_RTP"), (int(media_port) + 1, "H323_RTCP")):
            assert "dstip:%s srcport:0 dstport:%d proto:17 transactionid:0 class:%s)" % (S_ADDR, p, cls) in text, text

        self.step("B's media stream to that address reaches the caller's media port in A")
        self.spawn(self.netns_exec(self.ns_b), "/usr/bin/python3", "-c", MEDIA_SEND, S_ADDR, media_port)
        got = self.event(caller, "caller")
        assert got["event"] == "media" and got["data"].startswith("rtp "), (got, self.counters(port))

        self.step("a Facility forwarding the call names S with a NAT port that reaches the caller")
        self.tell(caller)
        assert self.event(caller, "caller")["event"] == "facility sent"
        got = self.event(callee, "callee")
        assert got["event"] == "facility", got
        fwd_addr, fwd_port = got["alternativeAddress"].split(":")
        assert fwd_addr == S_ADDR and 50000 <= int(fwd_port) <= 52047, got
        text = self.dump(disp)
        assert "srcip:%s dstip:%s srcport:0 dstport:%s " % (ADDR_B, S_ADDR, fwd_port) in text, text
        assert "class:H323_CallForwarding" in text, text
        hello = b"\x03\x00\x00\x08\x08\x02\x00\x02"
        self.spawn(self.netns_exec(self.ns_b), "/usr/bin/python3", "-c", CALL, S_ADDR, fwd_port, hello.hex())
        got = self.event(caller, "caller")
        assert got["event"] == "forwarded", (got, self.counters(port))
        assert got["peer"].split(":")[0] == ADDR_B and got["data"] == hello.hex(), got

        self.step("the callee's Connect names its own H.245 address: a per-call H.245 helper, the address as sent")
        assert "H.323-H245(" not in self.dump(disp), self.dump(disp)
        self.tell(callee)
        assert self.event(callee, "callee")["event"] == "connect sent"
        got = self.event(caller, "caller")
        assert got["event"] == "connect" and got["h245Address"] == "%s:%d" % (ADDR_B, CALLEE_H245_PORT), got
        self.wait("the per-call H.245 helper in the dump", lambda: "H.323-H245(1) " in self.dump(disp), 10)

        self.step("the caller's Release Complete reaches the callee whole and removes the per-call helper")
        self.tell(caller)
        assert self.event(caller, "caller")["event"] == "released"
        got = self.event(callee, "callee")
        assert got["event"] == "release complete" and got["data"] == RELEASE_COMPLETE.hex(), got
        self.wait("the dump without the per-call H.245 helper", lambda: "H.323-H245(" not in self.dump(disp), 10)
        assert "NAT ALG Feature: H.323-RAS H.323-Q931 \n" in self.dump(disp), self.dump(disp)
        for p in (caller, callee):
            self.tell(p)

    def dump(self, disp):
        return bytes.fromhex(self.channel("dispatch", disp, DISPATCH_MOD_EXPFLOW, 1)["reply"][3]).decode()

    def tell(self, proc):
        proc.stdin.write("\n")
        proc.stdin.flush()


if __name__ == "__main__":
    run_scenario(Scenario)

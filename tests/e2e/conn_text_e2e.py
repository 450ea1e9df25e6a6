#!/usr/bin/python3
"""End-to-end scenario of the tunnel layer's text commands: the real `quiltnet` runs in namespace
A, a Python raw peer in B answers as the far end of a link. Apart from the WAN, which the agent's
own calls put in, everything is configured with dispatch module 2 texts alone, sent by
loopback_channels.py as root and as the owner user.

Checked: a POP address (type 5) and a link (type 9) given as texts bring the link UP against B,
as the link text (type 12) shows; the host texts (types 4 and 8) list the addresses; a tunnel text
(type 13) adds a connection that the connection text (type 16) reports; the owner's tunnel add gets
-13 while its connection read gets the text; a cipher-key text with a character that is not
hexadecimal is refused with -22 and the key text is in no log; the global-argument command
(type 17) shows in the global configuration (type 18); the label-switch, counter, half-connection
and engine texts (types 19 to 22) answer to root and to the owner; the update types answer -22; deletes
(types 14, 10, 2, 6) leave the texts empty. Needs root; exits 77 (skipped) without it.

    conn_text_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import os
import struct

from datapath_e2e import ADDR_A, ADDR_B, OWNER_UID
from flow_e2e import Scenario as FlowScenario
from tunnel_link_e2e import PEER, Scenario as LinkScenario
from netns_scenario import run_scenario

IMC_MOD_QNCONN, OP_GET_LINK_ALL = 3, 17
MOD = 2
WAN_ID, LINK_ID, PORT = 2, 7, 4790
SECRET = "00112233445566778899aabbccddeeZZ"


class Scenario(FlowScenario):
    def __init__(self, quiltnet, driver):
        super().__init__(quiltnet, driver)
        self.port = None

    def send(self, typ, text="", uid=None):
        """(code or None, text) of one module 2 request whose payload is text and a NUL."""
        payload = (text.encode() + b"\0") if text else b""
        rep = self.channel("dispatch", self.port, MOD, typ, uid=uid, payload=payload)
        assert rep["reply"] is not None, rep
        body = bytes.fromhex(rep["reply"][3])
        code = struct.unpack_from("<i", body)[0] if len(body) == 4 else None
        return code, body.decode(errors="replace").rstrip("\0")

    def code(self, typ, text="", uid=None):
        c, body = self.send(typ, text, uid)
        assert c is not None, "type %d answered a text: %r" % (typ, body)
        return c

    peer_saw = LinkScenario.peer_saw

    def scenario(self):
        self.step("the daemon starts in A and starts the datapath")
        self.port, notify_port, imc_port = self.start_daemon_datapath(
            "SN-text-e2e", "token-text-e2e", owner=OWNER_UID,
            imc_ready=lambda p: self.imc(p, IMC_MOD_QNCONN, OP_GET_LINK_ALL)[0] == 0)

        self.step("A's served interface becomes WAN 2 through the agent's calls; bypass removed")
        self.start_driver(self.driver_path, (self.port, notify_port, imc_port))
        self.served_wan(WAN_ID)
        self.remove_bypass()

        self.step("the update types and types not served answer -22")
        for t in (3, 7, 11, 15, 23, 241, 242):
            assert self.code(t) == -22, t

        self.step("host addresses from texts: types 5 and 1; types 8 and 4 list them")
        peer = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", PEER, ADDR_B, str(PORT),
                          ADDR_A)
        assert peer.stdout.readline().strip() == "ready"
        assert self.code(5, "popid=0 ipid=0 vpnid=0 ipaddr=%s" % ADDR_B) == 0
        assert self.code(5, "popid=0 ipid=128") == -22
        assert self.code(1, "cpeid=300 customerid=9 ipid=1 vpnid=1 ipaddr=10.99.0.1") == 0
        _, pops = self.send(8)
        assert pops.startswith("customerId     popId  ConnRef/ConnUp") and "[0.0]%s )" % ADDR_B in pops, pops
        _, cpes = self.send(4)
        assert "cpeId" in cpes and "[1.1]10.99.0.1 )" in cpes, cpes

        self.step("a link from text (type 9) comes UP against B; type 12 shows it")
        assert self.code(9, "LinkId=%d Type=1 ProtoVer=2 WanId=%d SrcPort=%d DstPort=%d Keepalive=1,5" %
                         (LINK_ID, WAN_ID, PORT, PORT)) == 0
        assert self.code(9, "LinkId=%d Thresh=100" % LINK_ID) == -22
        assert self.peer_saw(peer, 33, 10), "no link request reached B"
        self.wait("the link UP in its text",
                  lambda: "{%d} State: UP\n" % LINK_ID in self.send(12, "LinkId=%d" % LINK_ID)[1], 15)
        _, one = self.send(12, "LinkId=%d" % LINK_ID)
        assert "{7} Link-Tuple: %s:%d ==> %s:%d\n" % (ADDR_A, PORT, ADDR_B, PORT) in one, one
        assert "{7} Type: C2P\n" in one and "{7} Keepalive(int/to): 1,5\n" in one, one
        _, every = self.send(12)
        # The two texts are a second apart at most: the timers and counters may have moved.
        def steady(text):
            config = text.split("**Statistic**")[0]
            return [l for l in config.splitlines() if " Ts: " not in l]
        assert steady(every) == steady(one), (every, one)
        assert self.send(12, "LinkId=8")[1] == ""

        self.step("a tunnel from text (type 13); type 16 reports it, to root and to the owner")
        tunnel = ("VpnId=1 localip=%s peerip=%s timestamp=1 master={label=5 link=%d,0,0,0,0,0 wanid=%d}" %
                  (ADDR_A, ADDR_B, LINK_ID, WAN_ID))
        added = self.code(13, tunnel)
        assert added == 0, "tunnel add: %d\n%s" % (added, self.log()[-3000:])
        _, conns = self.send(16)
        assert conns.startswith("Conn {0:5:0} [5]\n**Config**\n"), conns
        assert "{0:5:0} Path: 7,0,0,0,0,0\n" in conns and conns.endswith("  \n"), conns
        _, owner_conns = self.send(16, uid=OWNER_UID)
        # The connection probes meanwhile: its configuration reads the same, its counters move on.
        def config(text):
            return text.split("tcp[0]:")[0]
        assert config(owner_conns) == config(conns), owner_conns
        assert self.code(13, tunnel.replace("label=5", "label=6"), uid=OWNER_UID) == -13
        assert self.code(17, "keepalive_interval:3", uid=OWNER_UID) == -13
        assert "Conn {0:6:0}" not in self.send(16)[1]

        self.step("a cipher-key text that is not hexadecimal is refused; the key is in no log")
        bad = "cryptsuite=2 cipherkeylen=16 cipherkey=%s %s" % (SECRET, tunnel.replace("label=5", "label=7"))
        assert self.code(13, bad) == -22
        for name in os.listdir(self.work):
            path = os.path.join(self.work, name)
            if os.path.isfile(path):
                with open(path, errors="replace") as f:
                    assert SECRET not in f.read(), "the key text is in %s" % name

        self.step("the global-argument command (type 17) and the global configuration (type 18)")
        assert self.code(17, "keepalive_interval:3") == 0
        assert self.code(17, "Keepalive_interval:3") == -22
        assert self.code(17, "snat_port_range:2000-1000") == -22
        _, conf = self.send(18)
        assert conf.startswith("LoadTime: ") and "keepalive_interval(default): 3\n" in conf, conf
        assert conf.endswith("  \n"), conf
        _, owner_conf = self.send(18, uid=OWNER_UID)
        assert "keepalive_interval(default): 3\n" in owner_conf

        self.step("the label-switch, counter, half-connection and engine texts (types 19 to 22)")
        _, lsw = self.send(19)
        assert lsw.startswith("label    vni  timestamp   c2s       s2c\n"), lsw
        _, stats = self.send(20)
        assert stats.startswith("Wan In Process:\n") and "\nSA Process:\n" in stats, stats
        assert stats.endswith("  \n"), stats
        _, half = self.send(21)
        assert half == "policy\t wanid\t engineid\t srcip\t dstip\t Tunnel(txbytes/rxbytes/txpkts/rxpkts)\n", half
        _, diag = self.send(22)
        assert diag.startswith("SrcIp:SrcPort\t DstIp:DstPort\t ") and diag.endswith("IsConservative\n"), diag
        assert self.send(22, "VNI=0 label=5")[1] == diag
        assert self.send(22, "foo=1")[1] == "foo=1"
        for t in (19, 20, 21, 22):
            _, owner_text = self.send(t, uid=OWNER_UID)
            assert owner_text.split("\n")[0] == self.send(t)[1].split("\n")[0], (t, owner_text)

        self.step("deletes from texts leave the texts empty")
        assert self.code(14, "timestamp=2 master={label=5}") == 0
        assert self.send(16)[1] == ""
        assert self.code(10, "LinkId=%d" % LINK_ID) == 0
        assert self.send(12)[1] == ""
        assert self.code(2, "cpeid=300 customerid=9 ipid=1 vpnid=1") == 0
        assert "10.99.0.1" not in self.send(4)[1]
        assert self.code(6, "popid=0 ipid=0 vpnid=0") == 0
        assert ADDR_B not in self.send(8)[1]
        assert self.procs("quiltnet_datapa"), "the datapath is gone"
        peer.stdin.close()

        self.close_driver()
        self.stop_and_exit()


if __name__ == "__main__":
    run_scenario(Scenario, paths=("driver",))

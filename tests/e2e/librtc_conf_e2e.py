"""Configuration pushes against the datapath's configuration stand-in, in a network
namespace: links, policy rules, a LAN and a WAN pushed, a full-configuration resend that drops
the link and the rule not resent (local rules, the LAN and the WAN stay), rule placement, removal and stored copies, the LPM set
commands of a zone-7 rule, an end
without a start, stored rules replayed into a restarted datapath, a transaction that the keepalive abandons, the acknowledgement that keeps the
stored copy of a link, a LAN and a WAN in step, WANs read back by priority, names too long for
their field refused for every request by name, and link deletes that are refused before
anything is sent."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_driver import DriverScenario, run_driver_scenario  # noqa: E402

PORTS = (54321, 54322, 55435)


class Scenario(DriverScenario):
    # The interface address of the point of presence every initiator link here leads to.
    POP_IP = "QN_RtcConnLinkIpAdd Type=2 SiteId=0 Ip4Addr=167772162"

    def __init__(self, stub, driver):
        super().__init__(stub, driver, "qnconf")

    def link_ids(self):
        return sorted(l["linkid"] for l in self.dump()["links"])

    def lans(self):
        return [(l["id"], l["ifname"]) for l in self.dump()["lans"]]

    def wans(self):
        return [(w["wanid"], w["ifname"]) for w in self.dump()["wans"]]

    def rules(self):
        return [(r["table"], r["zone"], r["id"], r["local"]) for r in self.dump()["rules"]]

    def call(self, line, want=None):
        rc, out = self.d.call(line)
        if want is not None:
            self.expect(rc == want, "%s: %d, wanted %d" % (line, rc, want))
        return rc, out

    def start_stub(self):
        self.start_conf_stub(PORTS, "--fullconf-timeout", "2")

    def scenario(self):
        self.start_stub()
        self.d = self.new_driver(PORTS)
        self.call("QN_RTCInit", 0)
        self.call("QN_FullConfigCtrlInit", 0)

        self.step("links 1-3 pushed, after the address of the point of presence they lead to")
        self.call("QN_RtcConnLinkAdd LinkId=1 Type=1 ProtoVersion=2", -11001)
        self.call(self.POP_IP, 0)
        for i in (1, 2, 3):
            self.call("QN_RtcConnLinkAdd LinkId=%d Type=1 ProtoVersion=2" % i, 0)
        self.expect(self.link_ids() == [1, 2, 3], "three links")
        self.expect("Link Add:linkid=1 ProtoVersion=2 Role=Initiator linkType=C2P(1) " in self.log(),
                    "link text form in the log")

        self.step("policy rules 5 and 6 and a local rule pushed")
        rc, out = self.call("QN_RtcRuleConfAdd Op=0 Zone=1 Id=5 CustomerId=7 PreId=1 SrcIp=10.1.0.0/16 "
                            "DstPort=80-88 Proto=6 Output=2:1", 0)
        self.call("QN_RtcRuleConfAdd Op=0 Zone=1 Id=6 CustomerId=7 PreId=5 Output=2:1", 0)
        rc, out = self.call("QN_RtcRuleConfAdd Op=0 Zone=0 Id=9 CustomerId=7 PreId=1 Local=1 Output=2:1", 0)
        self.expect(out == ["Id=%d" % (9 | 0x80000000)], "the caller's record carries the local mark: %r" % out)
        self.expect(self.rules() == [(0, 0, 9, True), (0, 1, 5, False), (0, 1, 6, False)], "rules %r" % self.rules())
        self.expect("Insert Policy: insert zone=1 vpnid=0 customerId=7 preid=1 id=5(Remote:5) ver=0 revalflag=0 "
                    "dualflag=0 invalidFlag=0 excluFlag=0 RelatedFlag=0 CtrlFlowFlag=0 TimeStamp=0;match:{"
                    "srcip=10.1.0.0(167837696)/16;dstport=80-88;proto=6;} actions:{output:{Type=WAN(2) id=1 "
                    "priority=0;} outputstrategy=Failover output strategy(0) }" in self.log(), "rule line in the log")
        self.expect(self.call("stored")[1] == ["rule 0 1 5", "rule 0 1 6"], "controller rules stored, the local not")

        self.step("a LAN and a WAN pushed on their interfaces")
        for i in range(1, 6):
            self.call("QN_NetioOneStaticInterfaceAddByIpv4 IfName=eth%d Ip=10.9.%d.1/24" % (i, i), 0)
        self.expect(self.dump()["ifs"][1:] == ["eth%d" % i for i in range(1, 6)], "interfaces %r" % self.dump()["ifs"])
        self.call("QN_RtcNetioInterfaceGetFirstIpv4 IfName=eth3", 0)
        self.call("QN_RtcNetioLanAdd Id=2 PhyIfName=eth1", 0)
        self.call("QN_RtcNetioWanAdd WanId=2 PhyIfName=eth2 Priority=1", 0)
        self.expect((2, "eth1") in self.lans() and (2, "eth2") in self.wans(), "LAN 2 and WAN 2 in the tables")
        self.expect("Lan Add:" in self.log() and "Wan Add:" in self.log(), "LAN and WAN text forms in the log")

        self.step("a resend of links 1-2 and rule 5: the end removes link 3 and rule 6")
        self.call("QN_FullConfigCtrlStart", 0)
        self.expect(self.call("QN_IsFullConfig")[0] == 1, "flag set")
        self.expect(self.dump()["fullconfig"], "transaction open in the datapath")
        self.call(self.POP_IP, 0)
        for i in (1, 2):
            self.call("QN_RtcConnLinkAdd LinkId=%d Type=1" % i, 0)
        self.call("QN_RtcRuleConfAdd Op=0 Zone=1 Id=5 CustomerId=7 PreId=1 Output=2:1", 0)
        self.call("QN_FullConfigCtrlEnd", 0)
        self.expect(self.call("QN_IsFullConfig")[0] == 0, "flag cleared")
        self.expect(self.link_ids() == [1, 2], "link 3 removed: %r" % self.link_ids())
        self.expect([(a["type"], a["siteid"]) for a in self.dump()["linkips"]] == [(2, 0)],
                    "the address sent again stays: %r" % self.dump()["linkips"])
        self.expect(self.rules() == [(0, 0, 9, True), (0, 1, 5, False)], "rule 6 removed: %r" % self.rules())
        self.expect((2, "eth1") in self.lans() and (2, "eth2") in self.wans(), "the LAN and the WAN stay")

        self.step("an end without a start: the datapath's refusal is the result")
        self.call("QN_FullConfigCtrlEnd", -11400)
        self.expect("Set full configuration end flag to datapath failed" in self.log(), "end failure logged")
        self.expect(self.link_ids() == [1, 2], "nothing removed")

        self.step("a keepalive after the time-out abandons the transaction")
        self.call("QN_FullConfigCtrlStart", 0)
        time.sleep(2.5)
        self.call("QN_ImcConfSet Mod=2 Op=1", 0)
        self.expect(not self.dump()["fullconfig"], "transaction abandoned")
        self.call("QN_FullConfigCtrlEnd", -11400)
        self.expect(self.link_ids() == [1, 2], "the end removed nothing: %r" % self.link_ids())

        self.step("acknowledgement keeps the stored copy")
        self.call("stored", 0)
        self.call("QN_RtcConnLinkAdd LinkId=7 PersistentFlag=1 History=1", 0)
        self.expect(self.call("stored")[1] == ["link 7"], "new persistent link stored")
        self.call("QN_RtcConnLinkAdd LinkId=7 PersistentFlag=1 History=1", 0)
        self.expect(self.call("stored")[1] == ["link 7"], "persistent over persistent updated")
        self.call("QN_RtcConnLinkAdd LinkId=7 PersistentFlag=0 History=1", 0)
        self.expect(self.call("stored")[1] == [], "persistent to plain: deleted, nothing added")
        self.call("QN_RtcConnLinkAdd LinkId=8 PersistentFlag=1 History=0", 0)
        self.expect(self.call("stored")[1] == [], "without history persistence nothing is stored")
        self.call("QN_RtcConnLinkIpAdd Type=1 SiteId=5 PersistentFlag=1 Ip4Addr=167772161 History=1", 0)
        self.expect(self.call("stored")[1] == ["linkip 5"], "link address stored")
        self.call("QN_RtcConnLinkIpAdd Type=3 SiteId=6 History=1", 0)
        self.expect(len(self.dump()["linkips"]) == 2, "a type 3 address is not sent")

        self.step("rule placement, removal and stored copies")
        self.call("stored", 0)
        self.call("QN_RtcRuleConfAdd Op=0 Zone=1 Id=11 CustomerId=7 PreId=77 Output=2:1", 0)
        self.expect(self.rules() == [(0, 0, 9, True), (0, 1, 5, False), (0, 1, 11, False)],
                    "a missing PreId places the rule at the end of its zone: %r" % self.rules())
        self.expect("pre id is not exist, insert to end of zone" in self.log(), "-57 noted at debug level")
        self.expect(self.call("stored")[1] == ["rule 0 1 11"], "the rule at the end is stored")
        self.call("QN_RtcRuleConfDel Op=2 Zone=1 Id=404 CustomerId=7", 0)
        self.expect("PolicyId(CustomerId=7 Id=404) is not exist" in self.log(), "a missing rule counts as removed")
        self.stub_line("fail 4 2 -5")
        self.call("QN_RtcRuleConfDel Op=2 Zone=1 Id=11 CustomerId=7", -5)
        self.expect("Del rule(zone:1 id:11) from datapath failed(5)" in self.log(), "refused removal logged")
        self.call("QN_RtcRuleConfDel Op=2 Zone=1 Id=11 CustomerId=7", 0)
        self.call("QN_RtcRuleConfDel Op=2 Zone=0 Id=9 CustomerId=7 Local=1", 0)
        self.expect(self.rules() == [(0, 1, 5, False)], "rules %r" % self.rules())
        self.call("QN_RtcRuleConfAdd Op=259 Zone=3 Id=1 CustomerId=7 Output=2:1", -22)
        self.stub_line("fail 4 0 -12")
        self.call("QN_RtcRuleConfAdd Op=0 Zone=1 Id=12 CustomerId=7 Output=2:1", -12)
        self.expect("Add rule(zone:1 id:12) to datapath failed(12)" in self.log(), "refused add logged")
        self.expect(self.call("stored")[1] == [], "a refused add stores nothing")
        self.call("QN_RtcRuleConfAdd Op=1024 Zone=0 Id=3 CustomerId=7 Output=2:1", 0)
        self.expect("Add persistent conf failed(22): Invalid argument, ignore this error." in self.log(),
                    "a DNS-proxy rule has no stored table")
        self.call("QN_SetOrchPersistentConfEnable 0", 0)
        self.call("QN_RtcRuleConfAdd Op=256 Zone=1 Id=4 CustomerId=7 Output=2:1", 0)
        self.expect(self.call("stored")[1] == [], "nothing stored with the switch off")
        self.call("QN_SetOrchPersistentConfEnable 1", 0)

        self.step("set commands: the LPM entries of a zone-7 rule and a refused command")
        dsts = ",".join("10.%d.%d.0/24" % (i // 10, i % 10) for i in range(64))
        self.call("QN_RTCLPMPolicyIpsetEntryAddForIpsecService Zone=7 VpnId=3 Id=42 DstIp=" + dsts, 0)
        cmds = self.dump()["ipsetcmds"]
        lines = [l for c in cmds for l in c.split("\n") if l]
        self.expect(len(cmds) > 1 and all(len(c) < 1024 for c in cmds), "batches below 1024 bytes: %r" %
                    [len(c) for c in cmds])
        self.expect(lines[0] == "add vpn3_LPMPolicy 10.0.0.0/24 policyid=42" and len(lines) == 64 and
                    lines[63] == "add vpn3_LPMPolicy 10.6.3.0/24 policyid=42", "64 lines: %r" % lines[:2])
        self.call("QN_RTCLPMPolicyIpsetEntryAddForIpsecService Zone=1 VpnId=3 Id=43 DstIp=10.0.0.0/8", 0)
        self.expect(len(self.dump()["ipsetcmds"]) == len(cmds), "another zone sends nothing")
        self.stub_line("fail 6 3 -17")
        self.call("QN_RTCIpsetCmd create s1 hash:ip", -17)
        self.expect("dispatch error code is -17 (cmd:create s1 hash:ip)" in self.log(), "datapath code logged")
        self.expect(self.dump()["ipsetcmds"][-1] == "create s1 hash:ip", "the command text arrived whole")

        self.step("link deletes")
        before = self.link_ids()
        self.call("QN_RtcConnLinkDel NetId=0 LinkId=0", -22)
        self.call("QN_RtcConnLinkDel NetId=0 LinkId=16777216", -22)
        self.expect(self.link_ids() == before, "nothing sent for refused ids")
        self.call("QN_RtcConnLinkDel NetId=0 LinkId=8", 0)
        self.call("QN_RtcConnLinkDel NetId=0 LinkId=8", -11005)
        self.stub_line("fail 3 13 -12")
        self.call("QN_RtcConnLinkAdd LinkId=9 PersistentFlag=1 History=1", -12)
        self.expect(self.call("stored")[1] == [], "a refused add stores nothing")

        self.step("state reads: links and paged connections")
        rc, out = self.call("QN_RtcQNConnLinkGetAll")
        self.expect(rc == len(self.link_ids()) and out == ["LinkId=%d" % i for i in reversed(self.link_ids())],
                    "all links, the newest first: %d %r" % (rc, out))
        rc, out = self.call("QN_RtcQNConnLinkGetOne LinkId=1", 0)
        # Without a WAN the link carries 1500 bytes less the outer IPv4 and UDP headers.
        self.expect(out == ["LinkId=1 Mtu=1472"], "one link %r" % out)
        self.call("QN_RtcQNConnLinkGetOne LinkId=4242", -11005)
        self.seed_conns(100, 0, 0)
        rc, out = self.call("QN_RtcQNConnConnectionGetAll")
        self.expect(rc == 100 and out[0].startswith("Label=1 ") and out[99].startswith("Label=100 "),
                    "100 connections: %d" % rc)
        log = self.log()
        self.expect("nextoffset:63, count:63, totalcount:100, datalen:" in log and
                    "nextoffset:100, count:37, totalcount:100, datalen:" in log, "pages of 63 and 37")
        self.call("QN_RtcQNConnConnectionGetOne NetId=0 Vni=0 Label=57", 0)
        self.call("QN_RtcQNConnConnectionGetOne NetId=0 Vni=0 Label=999", -2)
        self.seed_conns(1, 2, 1)
        rc, out = self.call("QN_RtcQNConnConnectionGetAll")
        # Each tunnel in the state the connection keeps: seeded tunnels never opened.
        self.expect(rc == 1 and out == ["Label=1 NodeBytes=1264 Ltt=0,0,0"], "LTT tunnels: %r" % out)

        self.step("LAN and WAN acknowledgements keep the stored copy")
        self.call("stored", 0)
        rows = [
            # (call, what the store saw): first adds, then re-adds outside a transaction
            ("QN_RtcNetioLanAdd Id=3 PhyIfName=eth5 PersistentFlag=1 History=1", ["lan 3"]),  # new, persistent
            ("QN_RtcNetioWanAdd WanId=3 PhyIfName=eth3 Priority=3 History=1", []),  # new, plain
            ("QN_RtcNetioWanAdd WanId=3 PhyIfName=eth3 Priority=3 PersistentFlag=1 History=1", ["wan 3"]),  # 0 -> 1
            ("QN_RtcNetioWanAdd WanId=3 PhyIfName=eth3 Priority=3 PersistentFlag=1 History=1", ["wan 3"]),  # 1 -> 1
            ("QN_RtcNetioWanAdd WanId=3 PhyIfName=eth3 Priority=3 History=1", []),  # 1 -> 0: deleted
            ("QN_RtcNetioWanAdd WanId=3 PhyIfName=eth3 Priority=3 History=1", []),  # 0 -> 0
            ("QN_RtcNetioLanAdd Id=3 PhyIfName=eth5 PersistentFlag=1 History=0", []),  # no acknowledgement asked
        ]
        for line, want in rows:
            self.call(line, 0)
            got = self.call("stored")[1]
            self.expect(got == want, "%s: stored %r, wanted %r" % (line, got, want))
        # The transaction comes last: its end removes the links and rules not sent again.
        self.call("QN_FullConfigCtrlStart", 0)
        self.call("QN_RtcNetioWanAdd WanId=3 PhyIfName=eth3 Priority=3 PersistentFlag=1 History=1", 0)
        self.call("QN_RtcNetioWanAdd WanId=3 PhyIfName=eth3 Priority=3 PersistentFlag=1 History=1", 0)
        self.expect(self.call("stored")[1] == ["wan 3", "wan 3"], "inside a transaction a persistent re-add adds")
        self.call("QN_RtcNetioLanAdd Id=3 PhyIfName=eth5 History=1", 0)
        self.expect(self.call("stored")[1] == [], "inside a transaction a plain re-add leaves the copy")
        self.call("QN_FullConfigCtrlEnd", 0)
        self.stub_line("fail 5 13 -12")
        self.call("QN_RtcNetioWanAdd WanId=3 PhyIfName=eth3 Priority=3 PersistentFlag=1 History=1", -12)
        self.expect(self.call("stored")[1] == [], "a refused add stores nothing")
        self.expect("QN_ImcConfSetAndGet failed(12:" in self.log(), "refused acknowledged add logged")

        self.step("WANs by priority, WAN delete")
        self.call("QN_RtcNetioWanAdd WanId=4 PhyIfName=eth4 Priority=2", 0)
        rc, out = self.call("QN_RtcNetioWanGetAllSorted")
        self.expect(out[:3] == ["WanId=3 Priority=3", "WanId=4 Priority=2", "WanId=2 Priority=1"],
                    "priorities 1,3,2 read back as 3,2,1: %r" % out)
        self.call("QN_RtcNetioGetWanIdByIfname Name=eth4", 0)
        self.call("QN_RtcNetioWanDel WanId=4", 0)
        self.expect((4, "eth4") not in self.wans(), "WAN 4 removed: %r" % self.wans())
        self.expect("Wan Delete: WanId: 4" in self.log(), "delete logged")
        rc, out = self.call("QN_RtcNetioLanGetByName Name=eth1", 0)
        self.expect(out == ["Id=2"], "LAN by name: %r" % out)

        self.step("names of 16 characters or more are refused for every request by name")
        self.call("QN_NetioOneStaticInterfaceAddByIpv4 IfName=abcdefghijklmno Ip=10.9.9.1/24", 0)
        self.call("QN_RtcNetioWanAdd WanId=6 PhyIfName=abcdefghijklmno Priority=0", 0)
        self.call("QN_RtcNetioGetWanIdByIfname Name=abcdefghijklmno", 0)
        long_name = "abcdefghijklmnoX"
        before = self.dump()
        for line in ("QN_RtcNetioGetWanIdByIfname Name=", "QN_RtcNetioLanGetByName Name=",
                     "QN_RtcNetioInterfaceGetFirstIpv4 IfName=", "QN_RtcNetioInterfaceDelByIfName IfName=",
                     "QN_NetioOneStaticInterfaceAddByIpv4 Ip=10.9.9.2/24 IfName="):
            rc, out = self.call(line + long_name, -75)
            self.expect(out == [], "%s: nothing answered for a cut name: %r" % (line, out))
        self.expect(self.dump()["ifs"] == before["ifs"], "no interface added or removed")

        self.step("sub-interfaces and L2-only transit: refused by this datapath")
        self.call("QN_RtcNetioL2OnlyTransitSet Enable=1", -22)
        self.call("QN_RtcNetioIsL2OnlyTransitOn", 0)
        self.call("QN_RtcNetioWanSubIfAdd WanId=2 PhyIfName=eth2.1", -22)
        self.expect(self.call("stored")[1] == [], "a refused sub-interface is not stored")

        self.step("stored rules replayed into a restarted datapath")
        self.call("QN_RtcRuleConfAdd Op=0 Zone=1 Id=21 CustomerId=7 PreId=1 Output=2:1", 0)
        self.call("QN_RtcRuleConfAdd Op=256 Table=1 Zone=0 Id=22 CustomerId=7 Output=2:1", 0)
        self.call("QN_RtcRuleConfAdd Op=0 Zone=0 Id=23 CustomerId=7 Local=1 Output=2:1", 0)
        self.stub.stdin.close()
        self.stub.wait(timeout=20)
        self.start_stub()
        self.expect(self.rules() == [], "the restarted datapath holds no rule: %r" % self.rules())
        # The driver's connection to the stopped datapath fails once, then is made again.
        self.call("QN_RtcNetioIsL2OnlyTransitOn")
        self.call("replay-stored-rules", 0)
        self.expect(self.rules() == [(0, 1, 21, False), (1, 1, 22, False)],
                    "the controller's rules are back, the SNAT rule stored without a zone in zone 1, the local "
                    "rule not: %r" % self.rules())

    def seed_conns(self, n, tcp, udp):
        self.stub.stdin.write("conns %d %d %d\n" % (n, tcp, udp))
        self.stub.stdin.flush()
        self.expect(self.stub.stdout.readline().strip() == "ok", "connections seeded")



if __name__ == "__main__":
    run_driver_scenario(Scenario)

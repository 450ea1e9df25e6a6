#!/usr/bin/python3
"""End-to-end scenario of the agent's set operations against the datapath's set engine: the real
`quiltnet` daemon runs the datapath in namespace A, and `qn_agent_driver --log` inside A calls
each set operation of the command client through its dispatch and IMC clients:

  - create, add, test (0 and -2), add with a time-out, the entry list, a super set and its
    member, rename, move into place, version, delete by policy id, a difference (the file gone
    afterwards), destroy; the printed answers and lists equal golden text;
  - the difference file goes into a folder of root's alone: a symbolic link planted at its old
    name in /tmp changes nothing (the difference is answered, the link and its target stay);
  - a name or entry holding a line end answers -1 and the set's dump is unchanged;
  - the LTT commands and the connection parameters reach dispatch module 2 and are answered.

Needs root; exits 77 (skipped) without it.

    rtc_ipset_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import os
import re
import time

from netio_tables_e2e import Scenario as NetioScenario
from netns_scenario import run_scenario


class Scenario(NetioScenario):
    def scenario(self):
        tag = str(os.getpid())
        made = []
        try:
            self.run_steps(tag, made)
        finally:
            if self.d is not None:
                self.d.close()
            for path in made:
                if os.path.lexists(path):
                    os.unlink(path)

    def run_steps(self, tag, made):
        self.step("the daemon starts in A and starts the datapath")
        started_ms = int(time.time() * 1000)
        self.start_datapath("qntun8")
        self.start_library()
        self.wait("the set engine's handlers", lambda: self.d.call("QN_RTCIpsetFlush nosuch")[0] == -2, 10)

        self.step("create, add, test, time-outs and the entry list")
        s, lpm, sup = "n" + tag, "l" + tag, "u" + tag
        self.call("QN_RTCIpsetHashNetCreate %s 0" % s, 0)
        self.call("QN_RTCIpsetHashNetCreate %s 0" % s, 0)
        self.call("QN_RTCIpsetTriesCreate t%s 0" % tag, -22)
        self.call("QN_RTCIpsetAddEntry %s 10.1.0.0/16" % s, 0)
        self.call("QN_RTCIpsetAddEntry %s 2001:db8::/64" % s, 0)
        self.call("QN_RTCIpsetTestEntry %s 10.1.2.3" % s, 0)
        self.call("QN_RTCIpsetTestEntry %s 10.2.0.1" % s, -2)
        self.call("QN_RTCIpsetLPMCreate %s 0" % lpm, 0)
        self.call("QN_RTCIpsetCmd add %s 10.0.0.0/8 policyid=5%%0Aadd %s 10.8.0.0/16 policyid=6%%0A" % (lpm, lpm), 0)
        self.call("QN_RTCIpsetAddEntryWithTimeout %s 10.9.0.0/16 600" % lpm, 0)
        rc, lines = self.call("QN_RTCIpsetGetEntryList %s" % lpm, 3)
        got = sorted(re.sub(r" [1-9]\d*$", " timed", l) for l in lines)
        assert got == ["10.0.0.0/8 0", "10.8.0.0/16 0", "10.9.0.0/16 timed"], lines
        rc, lines = self.call("QN_RTCIpsetGetEntryList %s" % s, 2)
        assert sorted(lines) == ["10.1.0.0/16 0", "2001:db8::/64 0"], lines

        self.step("a super set answers through its member and lists no addresses")
        self.call("QN_RTCIpsetCreateSuperIgnoreExist %s 0" % sup, 0)
        self.call("QN_RTCIpsetCreateSuperIgnoreExist %s 0" % sup, 0)
        self.call("QN_RTCIpsetAddSubIpset %s %s" % (sup, s), 0)
        self.call("QN_RTCIpsetTestEntry %s 10.1.9.9" % sup, 0)
        self.call("QN_RTCIpsetGetEntryList %s" % sup, 0, [])

        self.step("rename, move into place, version, delete by policy id")
        self.call("QN_RTCIpsetRename %s %s_r" % (lpm, lpm), 0)
        self.call("QN_RTCIpsetHashNetCreate %s_tmp 0" % s, 0)
        self.call("QN_RTCIpsetAddEntry %s_tmp 192.168.7.0/24" % s, 0)
        self.call("QN_RTCIpsetHashNetCreate m%s 0" % tag, 0)
        self.call("QN_RTCIpsetMove %s_tmp m%s" % (s, tag), 0)
        self.call("QN_RTCIpsetGetEntryList m%s" % tag, 1, ["192.168.7.0/24 0"])
        self.call("QN_RTCIpsetSetVersion m%s 5000000000" % tag, 0)
        assert " version:5000000000 " in self.dump("m" + tag), self.dump("m" + tag)
        self.call("QN_RTCIpsetLPMDelEntryByPolicyId %s_r 5" % lpm, 0)
        self.call("QN_RTCIpsetLPMDelEntryByPolicyId %s_r 5" % lpm, -2)

        self.step("a difference: read once, the file gone")
        a, b = "a" + tag, "b" + tag
        path = "/tmp/diff_%s_%s" % (a, b)
        made.append(path)
        self.call("QN_RTCIpsetCmd create %s hash:net 0%%0Acreate %s hash:net 0%%0Aadd %s 10.1.0.0/16%%0A"
                  "add %s 10.2.0.0/16%%0Aadd %s 10.2.0.0/16%%0Aadd %s 10.4.0.0/24%%0A" % (a, b, a, a, b, b), 0)
        rc, lines = self.call("QN_RTCIpsetDiff %s %s" % (a, b), 0)
        assert lines == ["1 10.1.0.0/16 0", "2 10.4.0.0/24 0"], lines
        assert not os.path.lexists(path), "the difference file stays"

        self.step("a link planted at the difference's name in /tmp changes nothing")
        target = os.path.join(self.work, "target")
        with open(target, "w") as f:
            f.write("untouched\n")
        os.symlink(target, path)
        rc, lines = self.call("QN_RTCIpsetDiff %s %s" % (a, b), 0)
        assert lines == ["1 10.1.0.0/16 0", "2 10.4.0.0/24 0"], lines
        with open(target) as f:
            assert f.read() == "untouched\n"
        assert os.path.islink(path), "the planted link stays as it was"

        self.step("a line end in a name or entry answers -1 and changes nothing")
        before = self.dump(s)
        self.call("QN_RTCIpsetAddEntry %s 10.5.0.0/16%%0Aflush%%20%s" % (s, s), -1)
        self.call("QN_RTCIpsetFlush %s%%0Adestroy%%20%s" % (s, s), -1)
        self.call("QN_RTCIpsetDelEntry %s%%2010.1.0.0/16 x" % s, -1)
        assert self.dump(s) == before, (before, self.dump(s))

        self.step("the entries-by-name request on IMC")
        self.call("QN_RTCIpsetGetEntriesByName %s" % s, 0)
        self.call("QN_RTCIpsetGetEntriesByName nosuch%s" % tag)

        self.step("destroy: the super set with its member, then the rest")
        self.call("QN_RTCIpsetDestroySuperRecurse %s" % sup, 0)
        for name in (a, b, "m" + tag, lpm + "_r"):
            self.call("QN_RTCIpsetDestroy %s" % name, 0)
        self.call("QN_RTCIpsetDestroy %s" % a, -2)
        assert "QN_RTCIpsetDestroy failed(ret=-2 name=%s mode=socket)" % a in self.log_agent()

        self.step("connection parameters and LTT commands on module 2")
        rc, lines = self.call("QN_RTCGetConnParam", 0)
        stamp = int(lines[0].split("=", 1)[1])
        assert stamp == 0 or stamp >= started_ms - 60000, lines
        rc, _ = self.call("QN_RTCLttTunnelServerAdd NetId=1 Label=2 VNI=3 LocalIp=10.0.0.1 PeerIp=10.0.0.2 "
                          "Encryptalgo=1 Key=k3y%s" % tag)
        assert rc < 0, rc
        assert ("k3y" + tag) not in self.log_agent(), "the tunnel key in the agent's log"
        rc, _ = self.call("QN_RTCLttTunnelDel NetId=1 Label=2 VNI=3")
        assert rc < 0, rc
        rc, lines = self.call("QN_RTCLttTunnelGetAll")
        assert rc >= 0, (rc, lines)

    def log_agent(self):
        with open(os.path.join(self.work, "qn_agent.log"), errors="replace") as f:
            return f.read()


if __name__ == "__main__":
    run_scenario(Scenario, paths=("driver",))

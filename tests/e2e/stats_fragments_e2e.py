"""The statistics report's fragments against the datapath's configuration stand-in, in a network
namespace: the agent driver runs one report cycle (Linux collectors, agent RUNNING) whose
queries go over IMC to the stand-in, which holds links pushed by the driver and seeded
connections. Five links of which two are answered here: element 0 reports the three this client
initiates. 600 connections, more than one message holds: the report comes in two or more
fragments numbered 0, 1, ... with endFlag on the last only, every element under one timestamp,
and every connection reported once. With no connection at all: one fragment, ended."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_driver import DriverScenario, run_driver_scenario  # noqa: E402

PORTS = (54341, 54342, 55435)


class Scenario(DriverScenario):
    def __init__(self, stub, driver):
        super().__init__(stub, driver, "qnstf")

    def call(self, line, want=None):
        rc, out = self.d.call(line)
        if want is not None:
            self.expect(rc == want, "%s: %d, wanted %d (%r)" % (line, rc, want, out))
        return rc, out

    def report(self):
        """The fragments of one cycle as dictionaries of their summary fields."""
        rc, out = self.call("stats-report")
        self.expect(rc == len(out) and rc > 0, "fragments: %d %r" % (rc, out))
        frags = []
        for line in out:
            f = dict(kv.split("=", 1) for kv in line.split(" "))
            frags.append(f)
        return frags

    def check_sequence(self, frags):
        self.expect([int(f["Seq"]) for f in frags] == list(range(len(frags))), "fragSeq order %r" % frags)
        self.expect([f["End"] for f in frags] == ["0"] * (len(frags) - 1) + ["1"], "endFlag on the last only %r" %
                    frags)
        stamps = {f["Stamp"] for f in frags if f["Elements"] != "0"}
        self.expect(len(stamps) == 1, "one timestamp %r" % stamps)

    def scenario(self):
        self.start_conf_stub(PORTS)
        self.d = self.new_driver(PORTS)
        self.call("QN_RTCInit", 0)

        self.step("with nothing configured the report is one ended fragment")
        frags = self.report()
        self.expect(len(frags) == 1 and frags[0]["End"] == "1" and frags[0]["Links"] == "", "one fragment %r" % frags)

        self.step("of five links, the three this client initiates are reported")
        # The initiators take their peer address from the point of presence's interface.
        self.call("QN_RtcConnLinkIpAdd Type=2 SiteId=0 Ip4Addr=167772162", 0)
        for link_id, role in ((1, 0), (2, 1), (3, 0), (4, 1), (5, 0)):
            self.call("QN_RtcConnLinkAdd LinkId=%d Type=1 ProtoVersion=2 Role=%d" % (link_id, role), 0)
        frags = self.report()
        # The link table lists the newest link first.
        self.expect(frags[0]["Links"] == "5,3,1", "links %r" % frags)

        self.step("600 connections arrive in several fragments under one timestamp, each once")
        self.stub_line("conns 600 2 1")
        frags = self.report()
        self.expect(len(frags) >= 2, "fragments %r" % frags)
        self.check_sequence(frags)
        self.expect(sum(int(f["Conns"]) for f in frags) == 600, "connections %r" % frags)
        self.expect(frags[0]["Links"] == "5,3,1", "links in fragment 0 %r" % frags)

        self.step("the next report starts at fragSeq 0 again with a new timestamp")
        again = self.report()
        self.check_sequence(again)
        self.expect(again[0]["Stamp"] != frags[0]["Stamp"], "a new timestamp")


if __name__ == "__main__":
    run_driver_scenario(Scenario)

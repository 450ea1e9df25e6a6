#!/usr/bin/python3
"""End-to-end scenario of the policy-probe table on the fixture of the rule scenario (A runs the
real `quiltnet`, B its peer; bypass removed, B whitelisted): a Policy rule with the probe flag
(UDP to B port 7000 over WAN 1) and a policy-probe entry of its policy for echo ids 4000-4010
whose forced output is drop. A ping from A to B with echo id 5000 is answered (an ordinary
packet: the default local-out policy); one with echo id 4005 is recognised as a probe packet of
the rule's policy and leaves by the entry's output, so it is dropped; once the entry is deleted,
echo id 4006 is answered again. Needs root; exits 77 (skipped) without it.

    policy_probe_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import struct

from datapath_e2e import ADDR_B, OWNER_UID
from flow_e2e import IMC_MOD_FLOW, OP_COUNT
from netns_scenario import run_scenario
from rule_e2e import CUSTOMER, INSERT, Scenario as RuleScenario, rule

IMC_MOD_POLICY_PROBE = 23
RULE_PROBE = 0x0100
DROP = 10


def probe_entry(policy, sub, low, high, out_type, out_id=0, timeout=600):
    rec = bytearray(304)
    struct.pack_into("<III", rec, 0, CUSTOMER, policy, sub)
    struct.pack_into("<BxHH", rec, 14, 1, low, high)
    struct.pack_into("<IB", rec, 288, out_id, out_type)
    struct.pack_into("<I", rec, 296, timeout)
    return bytes(rec)


class Scenario(RuleScenario):
    def ping(self, echo_id):
        r = self.a("ping", "-n", "-c", "1", "-W", "2", "-e", str(echo_id), ADDR_B, timeout=20)
        return r.returncode == 0

    def scenario(self):
        self.step("the daemon starts in A and starts the datapath")
        port = self.start_daemon_datapath(
            "SN-pprobe-e2e", "token-pprobe-e2e", owner=OWNER_UID,
            imc_ready=lambda p: self.imc(p, IMC_MOD_FLOW, OP_COUNT)[0] == 0)[2]

        self.step("bypass removed, B whitelisted")
        self.remove_bypass(ADDR_B)

        self.step("a probe-flagged Policy rule and a probe entry of its policy forcing drop")
        assert self.rule_op(port, 0, INSERT, rule(9, outputs=((2, 1),), flags=RULE_PROBE)) == 0
        assert self.imc(port, IMC_MOD_POLICY_PROBE, 0, probe_entry(9, 1, 4010, 4000, DROP)) == (0, b"")

        self.step("an ordinary ping is answered; a probe ping leaves by the entry's output (drop)")
        self.wait("a ping outside the probe range", lambda: self.ping(5000), 20)
        assert not self.ping(4005), "the probe ping was not dropped"
        assert not self.ping(4005), "nor a second time (its flow drops too)"

        self.step("the entry deleted: a new echo id of the range is answered again")
        assert self.imc(port, IMC_MOD_POLICY_PROBE, 1, probe_entry(9, 1, 0, 0, 0)) == (0, b"")
        assert self.ping(4006), "an ordinary ping after the delete"

        self.step("exit leaves nothing behind")
        self.exit_daemon()


if __name__ == "__main__":
    run_scenario(Scenario)

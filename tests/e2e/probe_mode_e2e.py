#!/usr/bin/python3
"""End-to-end scenario of probe mode, the policy-probe table and the engine settings: the real
`quiltnet` daemon runs in namespace A; raw IMC and dispatch clients inside A and the agent's
command client (`qn_agent_driver --log`) drive it:

  - IMC 17 sets probe mode for 2 s, global argument 63 shortens the probe timer to 1 s, and the
    datapath ends the mode by itself ("The datapath probe has a timeout.");
  - IMC 23 adds an entry and deletes it, a second delete finds nothing (-2), a 300-byte request
    is refused (-22);
  - dispatch 7 sets and reads a setting, lists the accelerated flows under its title, and refuses
    a set from the desktop owner (-13) while answering the owner's read;
  - the command client reads the engine count, the rule statistics list, applies engine settings
    (tcpAcc and dataComp; wanKbps is refused) and reads the engine information (an empty list).

Needs root; exits 77 (skipped) without it.

    probe_mode_e2e.py --quiltnet build/quiltnet/quiltnet   (the driver is found beside it, or
    named by QN_AGENT_DRIVER)
"""

import os
import struct

from agent_driver import AgentDriver
from datapath_e2e import OWNER_UID
from netio_tables_e2e import Scenario as NetioScenario
from netns_scenario import run_scenario

IMC_QNCONN, IMC_PROBE, IMC_POLICY_PROBE = 3, 17, 23
OP_GLOBAL_ARG = 26
DISPATCH_ENGINE = 7
UPD_TCP_ACC, GET_TCP_ACC, GET_FLOW = 3, 303, 322
EACCES, ENOENT, EINVAL = 13, 2, 22
TITLE = "saddr:sport daddr:dport\t starttime/lifetime\t handshake\t srtt\t txfactor/lossfactor\t"


def global_arg(typ, value):
    return struct.pack("<HH4xQ", typ, 4, value) + bytes(8)


def policy_probe(customer, policy, sub, low, high, out_id, timeout=60, del_option=0):
    """A QN_CONF_POLICY_PROBE_ENTRY (304 bytes) with an ICMP range and a WAN output."""
    rec = bytearray(304)
    struct.pack_into("<IIIB", rec, 0, customer, policy, sub, del_option)
    struct.pack_into("<BxHH", rec, 14, 1, low, high)
    struct.pack_into("<IB", rec, 288, out_id, 2)
    struct.pack_into("<I", rec, 296, timeout)
    return bytes(rec)


class Scenario(NetioScenario):
    def driver_path(self):
        return os.environ.get("QN_AGENT_DRIVER") or os.path.join(
            os.path.dirname(os.path.dirname(os.path.abspath(self.quiltnet))), "tests", "stubs", "qn_agent_driver")

    def engine(self, typ, text, uid=None):
        return self.dispatch(typ, text, uid=uid, module=DISPATCH_ENGINE)

    def scenario(self):
        self.step("the daemon starts in A and starts the datapath")
        self.start_datapath("qntun9")
        self.wait("the probe handlers", lambda: self.imc(1, b"", IMC_PROBE)[0] == 0, 10)

        self.step("probe mode for 2 s ends by itself once the timer runs every second")
        assert self.imc(0, struct.pack("<B3xI", 1, 2), IMC_PROBE) == (0, b"")
        assert self.imc(OP_GLOBAL_ARG, global_arg(63, 1), IMC_QNCONN)[0] == 0
        self.wait("the probe's time-out", lambda: "The datapath probe has a timeout." in self.log(), 150)
        assert self.imc(0, struct.pack("<B3xI", 1, 2)[:4], IMC_PROBE)[0] == -EINVAL, "a 4-byte set"

        self.step("a policy-probe entry is added and deleted; again finds nothing; 300 bytes refused")
        entry = policy_probe(1, 7, 0, 100, 200, 5)
        assert self.imc(0, entry, IMC_POLICY_PROBE) == (0, b"")
        assert self.imc(1, entry, IMC_POLICY_PROBE) == (0, b"")
        assert self.imc(1, entry, IMC_POLICY_PROBE)[0] == -ENOENT
        assert self.imc(0, entry[:300], IMC_POLICY_PROBE)[0] == -EINVAL
        assert "Policy probe deleted successfully. customer_id=1, policy_id=7." in self.log()

        self.step("dispatch 7: a setting set and read, the flow list under its title")
        assert self.code(UPD_TCP_ACC, "engine=0 1", module=DISPATCH_ENGINE) == 0
        assert self.engine(GET_TCP_ACC, "engine=0").decode().startswith("1"), self.engine(GET_TCP_ACC, "engine=0")
        flows = self.engine(GET_FLOW, "").decode()
        assert flows.startswith(TITLE) and "engine[0]:\n" in flows, flows
        assert self.code(UPD_TCP_ACC, "engine=128 1", module=DISPATCH_ENGINE) == -EINVAL

        self.step("the desktop owner may read the settings but not change them")
        assert self.code(UPD_TCP_ACC, "engine=0 0", uid=OWNER_UID, module=DISPATCH_ENGINE) == -EACCES
        assert self.engine(GET_TCP_ACC, "engine=0", uid=OWNER_UID).decode().startswith("1")
        assert self.engine(GET_FLOW, "engine=0", uid=OWNER_UID).decode().startswith(TITLE)

        self.step("the command client: engine count, rule statistics, settings, engine information")
        drv = AgentDriver(self.netns_exec(self.ns_a), self.driver_path(), os.path.join(self.work, "driver.log"),
                          ports=self.served_ports())
        try:
            assert drv.call("QN_RTCInit 0")[0] == 0
            assert drv.call("QN_RTCGetEngineNumber") == (1, [])
            count, rules = drv.call("QN_RtcRulePolicyGetAll")
            assert count == len(rules), (count, rules, self.log("driver.log")[-2000:])
            ids = [int(r.split("RuleId=")[1]) for r in rules]
            for builtin in (0x8000000A, 0x80000014, 0x8000001E):
                assert builtin in ids, (hex(builtin), rules)
            got = drv.call("QN_RTCEngineProcSet EngineId=0 Mask=132 Config=128")
            assert got == (0, []), (got, self.log("driver.log")[-2000:])
            got = drv.call("QN_RTCEngineProcSet EngineId=0 Mask=2048 WanKbps=1000")
            assert got == (-EINVAL, []), got
            assert self.engine(GET_TCP_ACC, "engine=0").decode().startswith("1")
            assert drv.call("QN_RTCGetEngineInfo") == (0, [])
            assert drv.call("QN_RTCEngineCmdSet EngineId=0 Cmd=tcpFlags:%200x1") == (0, [])
        finally:
            drv.close()

        self.step("exit leaves nothing behind")
        self.exit_daemon()


if __name__ == "__main__":
    run_scenario(Scenario)

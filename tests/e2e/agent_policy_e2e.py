#!/usr/bin/python3
"""End-to-end scenario of the agent's policy and NAT rules on the datapath's IMC port.

Runs the real service daemon in a network namespace with the stand-in comm server over the
legacy transport (the set-up of agent_imc_e2e.py, the IMC port captured with tshark):

- the daemon runs in a mount namespace whose /etc is overlaid on a tmpfs holding
  "/etc/zovorivu/policy.conf" with one rule: at start it goes out first as the agent-local
  rule 0x80000009 of zone 3 (operation 0) and is never removed;
- at start the agent installs the LAN-to-local rules 0x80000064-0x80000066 of the Policy table
  (module 4, operation 0, zone 0) and removes them (operation 2) after the login reply;
- one Configure_O2C with a policy (zone 1, UDP to 10.0.0.2 port 7000, out of WAN 1), a DNS
  policy, a SNAT and a DNAT item and a NAT switch is answered 0 for each task; the rules go out
  as operations 0, 768, 256 and 512 with the controller's ids (bit 31 clear), each answered 0 by
  the datapath; the switch is global arguments 16, 17 and 18 on module 3;
- an edit sends the rule again, a delete removes it (operation 2), a delete-all answers 22 and
  sends nothing;
- the comm-server rule is built at start and written to the agent's log.

Needs root; exits 77 (skipped) without it.

    agent_policy_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR
"""

import json
import os
import struct

from agent_imc_e2e import GLOBAL_ARG, MOD_CONN, OP_GLOBAL_ARG, Scenario as ImcScenario
from controller_link_e2e import SERIAL, TOKEN, run_link_scenario

MOD_RULE = 4
RULE_SIZE = 17544
HEAD = struct.Struct("<BBBBHxxiIIII")  # OpType, Table, Zone, ProxyProtocol, flags, RuleVer, VpnId, Id, PreId, Cust
LOCAL = 0x80000000

BASE = {"id": 21, "preId": 1, "dualFlag": False, "zone": 1, "revalFlag": True}
POLICY = {"forwardParams": BASE, "ratelimitid": 0,
          "match": {"fiveTuple": {"ipProto": [17], "dstIps": [{"ip": 0x0A000002}],
                                  "dstPorts": [{"begin": 7000, "len": 1}]}},
          "action": {"drop": False, "strategy": 0, "policyOutput": [{"outputType": 2, "wan": {"id": 1}}]}}
DNS_POLICY = {"forwardParams": dict(BASE, id=22, zone=0), "match": {"dscp": 10},
              "action": {"drop": True}}
SNAT = {"forwardParams": dict(BASE, id=23, zone=0), "match": {"netioType": 2, "wanId": [1]},
        "action": {"masquerade": True}}
DNAT = {"forwardParams": dict(BASE, id=24, zone=1), "match": {"inportType": 2, "inportId": [1]},
        "action": {"targetDstIp": 0x0A000009, "targetDstPort": 8080}}
SWITCH = {"sipEnable": True, "ftpEnable": False, "h323Enable": True}

# The operator's default policy file: one rule, UDP out of any WAN.
POLICY_CONF = {"policies": [{"Zone": 3, "VpnId": 0, "Id": 9, "RuleVer": 1,
                             "Match": {"ProtoNum": 1, "Proto": [17]},
                             "Actions": {"OutputNum": 1,
                                         "OutputArray": [{"Id": 65535, "Priority": 1, "Type": 2, "Probe": 0}]}}]}
# The daemon's private /etc: the host's, overlaid on a tmpfs that takes the policy file.
ETC_SH = ('mount --bind "$0" /proc/sys/fs/inotify/max_user_instances && mount -t tmpfs tmpfs "$1" && '
          'mkdir "$1/u" "$1/w" && mount -t overlay overlay -o lowerdir=/etc,upperdir="$1/u",workdir="$1/w" /etc && '
          'mkdir -p /etc/zovorivu && cp "$2" /etc/zovorivu/policy.conf && shift 2 && exec "$@"')


def configure(tid, tasks):
    return {"send": {"type": 1, "envelope": {"transactionId": tid, "businessKey": "bk-%d" % tid,
                                             "msgBase": {"configure": {"tasks": tasks}}}}}


class Scenario(ImcScenario):
    def __init__(self, quiltnet, server, py):
        super().__init__(quiltnet, server, py, tag="policy")

    def results(self, tid):
        f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == tid, 30,
                            "the reply to %d" % tid)
        return f["envelope"]["msgBase"]["configureReply"]["results"]

    def scenario(self):
        script = [configure(800, [{"category": 13, "method": 1, "policy": POLICY},
                                  {"category": 43, "method": 1, "dnsPolicy": DNS_POLICY},
                                  {"category": 11, "method": 1, "snat": SNAT},
                                  {"category": 12, "method": 1, "dnat": DNAT},
                                  {"category": 42, "method": 3, "natSwitch": SWITCH}]), {"expect": 2},
                  configure(801, [{"category": 13, "method": 2, "policy": POLICY}]), {"expect": 2},
                  configure(802, [{"category": 13, "method": 3, "policy": POLICY}]), {"expect": 2},
                  configure(803, [{"category": 13, "method": 4, "policy": POLICY}]), {"expect": 2}]

        self.step("the capture, the daemon and the agent start; the comm server's tasks are answered")
        self.start_capture()
        self.start_server(script)
        etc = os.path.join(self.work, "etcfs")
        os.makedirs(etc, exist_ok=True)
        conf = os.path.join(self.work, "policy.conf")
        with open(conf, "w") as f:
            json.dump(POLICY_CONF, f)
        r = self.run(["ip", "netns", "exec", self.ns, "sh", "-c", ETC_SH, self.shadow, etc, conf,
                      self.quiltnet, "-p", self.work])
        assert r.returncode == 0, r
        self.start_when_listening(SERIAL, TOKEN)
        _, _, port = self.served_ports("the IMC port in the log")
        self.frame(401, 30, "the login")
        results = {tid: self.results(tid) for tid in (800, 801, 802, 803)}
        print("    comm-server results: %r" % results, flush=True)
        assert results[800] == [0, 0, 0, 0, 0], results
        assert results[801] == [0] and results[802] == [0], results
        assert results[803] == [22], results

        def rules():
            out = []
            for mod, op, p, code in self.imc_frames(port):
                if mod == MOD_RULE and len(p) == RULE_SIZE:
                    h = HEAD.unpack_from(p)
                    out.append((op, h[2], h[7], code))
            return out

        def complete():
            got = rules()
            return got if [r for r in got if r[0] == 2 and r[2] == 21 and r[3] is not None] else None
        got = self.wait("the delete of rule 21 and its answer on the wire", complete, 20)
        print("    rule requests (operation, zone, id, reply): %r" % [(o, z, hex(i), c) for o, z, i, c in got],
              flush=True)

        self.step("the LAN-to-local rules at start, removed after the login reply")
        local = [LOCAL | 100, LOCAL | 101, LOCAL | 102]
        adds = [i for o, z, i, c in got if o == 0 and z == 0 and i in local]
        dels = [k for k, (o, z, i, c) in enumerate(got) if o == 2 and z == 0 and i in local]
        assert adds == local, got
        assert len(dels) == 3, got
        first_ctrl = next(k for k, (o, z, i, c) in enumerate(got) if i == 21)
        assert max(k for k, (o, z, i, c) in enumerate(got) if o == 0 and i in local) < first_ctrl, got

        self.step("the policy file's rule first, agent-local, never removed")
        assert got[0][:3] == (0, 3, LOCAL | 9), got
        assert [g for g in got if g[2] == LOCAL | 9] == [got[0]], got
        assert got[0][3] == 0, got

        self.step("each controller rule in its table with its own id, answered 0")
        want = [(0, 1, 21), (768, 0, 22), (256, 1, 23), (512, 1, 24), (0, 1, 21), (2, 1, 21)]
        ctrl = [(o, z, i) for o, z, i, c in got if i in (21, 22, 23, 24)]
        assert ctrl == want, (ctrl, want)
        assert all(c == 0 for o, z, i, c in got if i in (21, 22, 23, 24)), got

        self.step("the NAT switch as global arguments 16, 17 and 18")
        args = [GLOBAL_ARG.unpack_from(p) for mod, op, p, code in self.imc_frames(port)
                if (mod, op) == (MOD_CONN, OP_GLOBAL_ARG) and len(p) == 24]
        nat = [a for a in args if a[0] in (16, 17, 18)]
        print("    NAT switch arguments (type, length, value): %r" % nat, flush=True)
        assert nat == [(16, 4, 1), (17, 4, 0), (18, 4, 1)], args
        self.step("the comm-server rule built at start (no WAN carries the controller link yet)")
        self.wait("the comm-server rule's line in the agent's log",
                  lambda: "CommuServer Rule Output { Output Number=0; Current Output WanId=0;"
                  in self.log("qn_agent.log"), 10)

        r = self.q("-D", "exit")
        assert r.returncode == 0, r


if __name__ == "__main__":
    run_link_scenario(Scenario)

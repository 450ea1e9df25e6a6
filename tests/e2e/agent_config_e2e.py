"""The configuration dispatcher and the agent services against the datapath's configuration
stand-in, in a network namespace: a packed Configure_O2C made here from the controller schema
runs through QN_ProcConfigure (one result per task, device-wide switches reaching the datapath
as global arguments over IMC, the stand-in handlers' calls); the device id of zovorivu.conf
sent at start; a comm-server list rewriting zovorivu.conf and its backup alike, and one with a
newline in an address changing neither; the pid file's lock held against a second holder."""

import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_driver import DriverScenario  # noqa: E402
from netns_scenario import scenario_args  # noqa: E402

PORTS = (54331, 54332, 55435)
BASE_CONF = "orchid=3\ncpeid=70123\ncustomerid=7\ncommaddr=10.0.0.1:443\nbakcommaddr=10.0.0.12:443\n"


class Scenario(DriverScenario):
    def __init__(self, stub, driver, pb2):
        super().__init__(stub, driver, "qnagcf")
        self.pb2 = pb2

    def fail_next(self, mod, op, code):
        self.stub.stdin.write("fail %d %d %d\n" % (mod, op, code))
        self.stub.stdin.flush()
        self.expect(self.stub.stdout.readline().strip() == "ok", "fail scripted")

    def call(self, line, want=None):
        rc, out = self.d.call(line)
        if want is not None:
            self.expect(rc == want, "%s: %d, wanted %d (%r)" % (line, rc, want, out))
        return rc, out

    def write_msg(self, name, msg):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(msg.SerializeToString())
        return path

    def prepare(self):
        with open(os.path.join(self.work, "zovorivu.conf"), "w") as f:
            f.write(BASE_CONF)

    def configure_msg(self):
        pb = self.pb2
        msg = pb.Configure_O2C()

        def task(category, method):
            t = msg.tasks.add()
            t.category = category
            t.method = method
            return t

        task(49, 1).outgoingInfCfg.loadSharingThreshold = 1 << 33
        task(51, 1).domainAuditCfg.enable = False
        task(37, 1).devGlobalConf.l2OnlyTransit = True
        task(94, 1)
        task(999, 1)
        task(6, 4)
        t = task(74, 3)
        t.validatedIpItem.configType = 3
        t.validatedIpItem.vpnId = 1
        t.validatedIpItem.lanId = 1
        t.validatedIpItem.addrType = 0
        return msg

    def scenario(self):
        self.start_conf_stub(PORTS)
        self.d = self.new_driver(PORTS)
        self.call("QN_RTCInit", 0)
        conf = os.path.join(self.work, "zovorivu.conf")
        self.call("QN_LinuxAgentFilePathInit " + self.work, 0)
        self.call("QN_PlatformGetBasicConf " + conf, 0)

        self.step("the device id of zovorivu.conf reaches the datapath")
        self.call("QN_AgentSetLocalDeviceId", 0)
        args = self.dump()["globalargs"]
        self.expect(args == [{"type": 35, "lenth": 4, "value": 70123}], "device id: %r" % args)

        self.step("one result per task; switches as global arguments")
        path = self.write_msg("configure.bin", self.configure_msg())
        rc, out = self.call("QN_ProcConfigure " + path, 0)
        # The validated-IP task's own step refuses address type 0; the switch decides its result.
        # The policy-probe task carries no interval item: the policy probe refuses it with 22.
        self.expect(out[0] == "results 0,0,0,22,0,22,0", "results: %r" % out)
        args = self.dump()["globalargs"][1:]
        self.expect(args == [{"type": 25, "lenth": 8, "value": 1 << 33}, {"type": 27, "lenth": 4, "value": 0},
                             {"type": 55, "lenth": 4, "value": 1}],
                    "threshold with all 64 bits, audit off, nothing for the device configuration, LAN trust "
                    "validation on: %r" % args)
        log = self.log()
        self.expect("Process task 4, category = 94(policy_probe) transactionId = 0 useTime = " in log and
                    "failed." in log, "the failed task is logged")

        self.step("a refused global argument is the task's result")
        self.fail_next(3, 26, -22)
        one = self.pb2.Configure_O2C()
        t = one.tasks.add()
        t.category = 51
        t.method = 1
        t.domainAuditCfg.enable = True
        rc, out = self.call("QN_ProcConfigure " + self.write_msg("refused.bin", one), 0)
        self.expect(out[0] == "results 22", "refused: %r" % out)
        self.expect("Set global arg failed(22:Invalid argument)." in self.log(), "refusal logged")

        self.step("the default shaper, shaper and rate-limit tasks reach modules 15 and 10 as their records")
        self.call("QN_ConfigSetDefaultShaper", 0)
        default = struct.pack("<BBBxIIHH", 0, 0, 1, 1000000, 1000000, 4, 4) + bytes(208)
        imc = self.dump()["imc"]
        self.expect(imc == [{"mod": 15, "op": 1, "hex": default.hex()}], "default shaper: %r" % imc)
        tasks = self.pb2.Configure_O2C()
        t = tasks.tasks.add()
        t.category = 9
        t.method = 1
        sh = t.shaper.add()
        sh.shaperId, sh.wanKbps, sh.wanInKbps, sh.inBurstMs, sh.outBurstMs = 5, 2000, 3000, 10, 20
        sh.sharedPriority, sh.persistentFlag, sh.historyPersistent = 0, False, False
        t = tasks.tasks.add()
        t.category = 40
        t.method = 1
        t.distributeRatelimit.id = 4
        t.distributeRatelimit.customerId = 7
        t.distributeRatelimit.bandwidth = 100
        t = tasks.tasks.add()
        t.category = 18
        t.method = 1
        t.accessAudit.enable = True
        rc, out = self.call("QN_ProcConfigure " + self.write_msg("qos.bin", tasks), 0)
        self.expect(out[0] == "results 0,0,0", "results: %r" % out)
        imc = self.dump()["imc"][1:]
        self.expect([(r["mod"], r["op"], len(r["hex"]) // 2) for r in imc] == [(15, 1, 224), (10, 1, 72)],
                    "shaper then rate limit: %r" % imc)
        shaper = bytes.fromhex(imc[0]["hex"])
        self.expect(struct.unpack_from("<BBBxIIHH", shaper) == (5, 0, 1, 2000, 3000, 10, 20), "shaper record")
        rl = bytes.fromhex(imc[1]["hex"])
        self.expect(struct.unpack_from("<III", rl) == (4, 0, 7), "rate limit keyed by id and customer")
        args = self.dump()["globalargs"]
        self.expect(args[-1] == {"type": 8, "lenth": 4, "value": 1}, "access audit on: %r" % args[-1])

        self.step("a shaper the datapath refuses is the task's result")
        self.fail_next(15, 1, -12)
        rc, out = self.call("QN_ProcConfigure " + self.write_msg("qos.bin", tasks), 0)
        self.expect(out[0].startswith("results 12,"), "refused shaper: %r" % out)

        self.step("a comm-server list rewrites zovorivu.conf and its backup alike")
        notice = self.pb2.CsvrChangeNotify_O2C()
        for addr, port in (("10.9.8.7", 8443), ("comm.example.net", 443), ("10.9.8.7", 8443)):
            e = notice.csvrList.add()
            e.addr = addr
            e.port = port
        setattr(notice, "switch", True)
        rc, out = self.call("QN_ConfigCsvrConf " + self.write_msg("csvr.bin", notice), 0)
        self.expect(out == ["current 10.9.8.7:8443"], "switched: %r" % out)
        want = "orchid=3\ncpeid=70123\ncustomerid=7\ncommaddr=10.9.8.7:8443\nbakcommaddr=comm.example.net:443\n"
        with open(conf) as f:
            got = f.read()
        with open(conf + ".bak") as f:
            bak = f.read()
        self.expect(got == want and bak == want, "rewritten: %r / %r" % (got, bak))

        self.step("an address holding a newline changes neither file")
        bad = self.pb2.CsvrChangeNotify_O2C()
        e = bad.csvrList.add()
        e.addr = "10.1.1.1\ncpeid=1"
        e.port = 443
        setattr(bad, "switch", True)
        rc, out = self.call("QN_ConfigCsvrConf " + self.write_msg("bad.bin", bad), -22)
        self.expect(out == ["current 10.9.8.7:8443"], "server unchanged: %r" % out)
        with open(conf) as f:
            got = f.read()
        with open(conf + ".bak") as f:
            bak = f.read()
        self.expect(got == want and bak == want, "unchanged: %r / %r" % (got, bak))

        self.step("the pid file's lock keeps a second holder out")
        pid = os.path.join(self.work, "agent.pid")
        self.call("pidlock " + pid, 0)
        with open(pid, "rb") as f:
            content = f.read()
        self.expect(content == str(self.d.proc.pid).encode() + b"\0",
                    "pid and one NUL: %r" % content)
        held = subprocess.run(["flock", "-n", pid, "true"])
        self.expect(held.returncode != 0, "flock -n fails while the driver holds the lock")


def main():
    args = scenario_args("stub", "driver", quiltnet=False, py=dict(required=True, help="folder of quiltnetMsg_pb2.py"))
    sys.path.insert(0, args.py)
    import quiltnetMsg_pb2 as pb2  # noqa: E402
    sys.exit(Scenario(args.stub, args.driver, pb2).main())


if __name__ == "__main__":
    main()

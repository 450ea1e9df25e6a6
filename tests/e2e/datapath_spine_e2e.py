#!/usr/bin/python3
"""End-to-end scenario of the datapath's spine: its module start, processors and workers,
counters and feature flags, seen from the agent's channels.

The real `quiltnet` service daemon runs in namespace A, joined by a veth pair to namespace B
(the set-up of datapath_e2e.py). After "start" the scenario asks, from inside A: IMC module 2
for the feature list (flags 120, 72 and 68 on, every unnamed slot 0), the engine count (1) and
a full-configuration end without a start (-11400); IMC module 13 for the counters (5304 bytes);
dispatch module 16 for processor 0 ("id=0", "ID=0"; "id=1" is refused with -22) and its worker.
With the bypass removed and B whitelisted, UDP and ping from B reach A and come back. The owner given with -o reads
modules 12 and 16; another uid is refused. "stop" logs "Datapath Exiting.." and "exit" leaves
nothing behind. Needs root; exits 77 (skipped) without it.

    datapath_spine_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import json
import re
import struct

from datapath_e2e import ADDR_A, ADDR_B, CHANNELS, OTHER_UID, OWNER_UID, PING
from datapath_e2e import Scenario as DatapathScenario
from netns_scenario import run_scenario

IMC_MOD_DATAPATH, IMC_MOD_STATS = 2, 13
DISPATCH_MOD_STATS, DISPATCH_MOD_PROCESSOR = 12, 16
# Feature flags that have a name; every other slot of the 122 must stay 0.
NAMED_FLAGS = set(range(0, 11)) | set(range(20, 24)) | set(range(40, 45)) | {50, 51, 52} | \
    set(range(60, 76)) | set(range(100, 105)) | {110, 111, 112, 118, 119, 120, 121}


class Scenario(DatapathScenario):
    def request(self, kind, port, module, op, payload=b"", uid=None):
        """One request with a payload on a loopback channel from inside A."""
        user = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] if uid is not None else []
        r = self.a(*(user + CHANNELS + [kind, str(port), str(module), str(op), payload.hex()]), timeout=20)
        assert r.returncode == 0, "channel client: %d %s" % (r.returncode, r.stderr)
        return json.loads(r.stdout)

    def imc_ask(self, port, module, op):
        got = self.request("imc", port, module, op)["reply"]
        assert got is not None, (module, op)
        return got[0], bytes.fromhex(got[1])

    def processor_text(self, port, typ, payload, uid=None):
        got = self.request("dispatch", port, DISPATCH_MOD_PROCESSOR, typ, payload, uid)["reply"]
        assert got is not None, got
        return bytes.fromhex(got[3])

    def worker_counters(self, port):
        text = self.processor_text(port, 2, b"id=0").decode()
        return {k: int(v) for k, v in re.findall(r"(DpWorker\w+): (\d+)", text)}

    def scenario(self):
        self.step("the daemon starts in A and starts the datapath")
        self.start_daemon_datapath("SN-spine-e2e", "token-spine-e2e", owner=OWNER_UID)
        assert "QN QNCONN version: 6.1.0.1436" in self.log(), "the version banner"
        told = self.gui.wait_for(lambda m: m.startswith(b'{ "type": 8,'), 5, 0)
        assert told is not None, self.gui.messages()
        port = json.loads(told.rstrip(b"\0"))["dispatchConfPort"]
        _, _, imc_port = self.served_ports()
        self.wait("the IMC server", lambda: self.request("imc", imc_port, 0, 2)["reply"] is not None, 10)

        self.step("IMC module 2: feature list, engine count, an end without a start")
        code, data = self.imc_ask(imc_port, IMC_MOD_DATAPATH, 4)
        assert code == 0 and len(data) == 488, (code, len(data))
        flags = struct.unpack("<122I", data)
        for f in (120, 72, 68):
            assert flags[f] == 1, ("flag %d" % f, flags)
        unnamed = [i for i in range(122) if i not in NAMED_FLAGS and flags[i] != 0]
        assert unnamed == [], unnamed
        assert set(flags) <= {0, 1}, flags
        code, data = self.imc_ask(imc_port, IMC_MOD_DATAPATH, 5)
        assert (code, data) == (0, struct.pack("<H", 1)), (code, data)
        assert self.imc_ask(imc_port, IMC_MOD_DATAPATH, 3) == (-11400, b"")
        assert self.imc_ask(imc_port, IMC_MOD_DATAPATH, 6) == (-22, b"")

        self.step("IMC module 13 answers one 5304-byte snapshot")
        code, data = self.imc_ask(imc_port, IMC_MOD_STATS, 1)
        assert code == 0 and len(data) == 5304, (code, len(data))

        self.step("dispatch module 16: processor 0 by id=0 and ID=0, id=1 refused")
        for payload in (b"id=0", b"ID=0"):
            text = self.processor_text(port, 1, payload)
            assert text.startswith(b"[Cpu0 Processor Info]\n"), text
            assert b"TaskletInited:1\n" in text and b"TimerIsInited:1\n" in text, text
        assert self.processor_text(port, 1, b"id=1") == struct.pack("<i", -22)
        assert self.processor_text(port, 4, b"id=0") == struct.pack("<i", -22), "no transmit-queue workers"

        self.step("the owner reads modules 12 and 16; another uid is refused")
        got = self.request("dispatch", port, DISPATCH_MOD_STATS, 1, uid=OWNER_UID)["reply"]
        assert got is not None and len(bytes.fromhex(got[3])) > 4, ("the counters as text", got)
        assert self.processor_text(port, 2, b"id=0", uid=OWNER_UID).startswith(b"[DP0 Worker Stats on cpu0]\n")
        got = self.request("dispatch", port, DISPATCH_MOD_PROCESSOR, 1, b"id=0", uid=OTHER_UID)
        assert got == {"reply": None, "closed": True, "error": None}, got

        self.step("bypass removed, B whitelisted: UDP and ping reach A and come back")
        self.remove_bypass(ADDR_B)
        assert self.udp_from_b("with the spine") == "with the spine " + ADDR_B
        r = self.b("/usr/bin/python3", "-c", PING, ADDR_A, "3", timeout=20)
        assert r.returncode == 0 and r.stdout.split() == ["reply"] * 3, "ping: %s %s" % (r.stdout, r.stderr)
        # Until packet I/O hands packets to the worker ring, the worker has seen none of them.
        counters = self.worker_counters(port)
        assert counters["DpWorkerEnqueuePkt"] == counters["DpWorkerProcessPkt"], counters

        self.step("stop logs the release; exit leaves nothing behind")
        self.stop_datapath()
        assert "Datapath Exiting.." in self.log(), "the release line"
        self.exit_daemon()
        self.expect_nothing_left()


if __name__ == "__main__":
    run_scenario(Scenario)

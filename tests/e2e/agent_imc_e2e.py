#!/usr/bin/python3
"""End-to-end scenario of the agent's configuration records on the datapath's IMC port.

Runs the real service daemon in a network namespace with the stand-in GUI and the stand-in comm
server over the legacy transport (the set-up of controller_link_e2e.py), and captures the IMC
configuration port (read from quiltnet_serviced.log) on the namespace's loopback with tshark.
On the wire: the agent's start sends the default shaper (module 15, operation 1, 224 bytes:
1000000 kbit/s each way, bursts of 4 ms, one shared); the login reply sets the controller flag
(global argument 32 = 1); the controller's tasks of categories 6, 7, 8, 9, 18, 40, 44 and 84
and a rate-limit bonus reach the datapath as their records (connection add 624 bytes, pair add
1248, path change 48, shaper 224, access audit on, rate limit 72, the connection and flow-audit
global arguments, bonus 16), each answered; and the comm server's result for each task is the
datapath's answer to its record, whatever that answer is; a task of two shapers, each with a band
limit of priority 8, installs both. Needs root; exits 77 (skipped)
without it.

    agent_imc_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR
"""

import os
import struct
import subprocess
import threading

from controller_link_e2e import SERIAL, TOKEN, Scenario as LinkScenario, run_link_scenario

REQ = struct.Struct("<BxH4xQ")
REPLY = struct.Struct("<i4xQ")
GLOBAL_ARG = struct.Struct("<HH4xQ")  # Type, Lenth, Value; 24 bytes with the tail
MOD_CONN, MOD_RATELIMIT, MOD_SHAPER = 3, 10, 15
OP_GLOBAL_ARG = 26
PORTS = (55435, 55535)
DEFAULT_SHAPER = struct.pack("<BBBxIIHH", 0, 0, 1, 1000000, 1000000, 4, 4) + bytes(208)
CONN = {"netId": 1, "vni": 100, "label": 7, "wanId": 1, "tunnelType": 1, "localIp": 0x0A000001,
        "remoteIp": 0x0A000002, "sessionId": 11, "path": [1, 2], "pathTimestamp": 5}


def conn(**kw):
    c = dict(CONN)
    c.update(kw)
    return c


def arg(typ, value):
    """A global argument's 24-byte record as the agent sends it."""
    return GLOBAL_ARG.pack(typ, 4, value) + bytes(8)


# (category, the task's field, its record on the wire: module, operation and bytes, or the
# record's exact bytes)
TASKS = [
    (6, {"tunnelRtt": [conn()]}, (MOD_CONN, 18, 624)),
    (7, {"dupConn": {"oneOfDupConn": [conn(label=8, sessionId=12), conn(label=9, sessionId=13)]}},
     (MOD_CONN, 24, 1248)),
    (8, {"pathChanged": {"netId": 1, "vni": 100, "label": 7, "sessionId": 11, "path": [3, 4, 5],
                         "pathTimestamp": 6}}, (MOD_CONN, 21, 48)),
    (9, {"shaper": [{"shaperId": 5, "wanKbps": 2000, "wanInKbps": 3000, "inBurstMs": 10, "outBurstMs": 20,
                     "sharedPriority": 0, "persistentFlag": False, "historyPersistent": False}]},
     (MOD_SHAPER, 1, 224)),
    # Two shapers in one task, each with a band limit of priority 8 (the highest the agent takes):
    # both records go out and both are installed.
    (9, {"shaper": [{"shaperId": sid, "wanKbps": 2000, "wanInKbps": 3000, "inBurstMs": 10, "outBurstMs": 20,
                     "sharedPriority": 0, "bandwidthDist": [10] * 8,
                     "bandwidthLimit": [{"priority": 8, "inKbps": 100, "outKbps": 200}],
                     "persistentFlag": False, "historyPersistent": False} for sid in (3, 4)]},
     (MOD_SHAPER, 1, 224)),
    # Access audit on: type 8, four bytes, value 1, the rest zeros.
    (18, {"accessAudit": {"enable": True}},
     (MOD_CONN, OP_GLOBAL_ARG, bytes.fromhex("080004000000000001000000") + bytes(12))),
    (40, {"distributeRatelimit": {"id": 4, "customerId": 7, "bandwidth": 100}}, (MOD_RATELIMIT, 1, 72)),
    # The lowest of the maximum delays; the flow audit's mode (1: the necessary flows only).
    (44, {"connGlobalConf": {"maxDelayBottom": 30}}, (MOD_CONN, OP_GLOBAL_ARG, arg(6, 30))),
    (84, {"flowAuditConf": {"enableNecessary": True, "enableNormal": False}}, (MOD_CONN, OP_GLOBAL_ARG, arg(64, 1))),
]
FIRST_TID = 500


class Scenario(LinkScenario):
    def __init__(self, quiltnet, server, py, tag="imc"):
        super().__init__(quiltnet, server, py, tag=tag)
        self.capture = None
        self.segments = []

    # ---- the capture ----------------------------------------------------------------------------

    def start_capture(self):
        """tshark on the namespace's loopback, one line per TCP segment with data, read as it
        comes."""
        err = open(os.path.join(self.work, "tshark.err"), "w")
        self.capture = subprocess.Popen(
            self.in_ns(["tshark", "-i", "lo", "-f", "tcp portrange %d-%d" % PORTS, "-l", "-Y", "tcp.len > 0", "-T",
                        "fields", "-e", "tcp.stream", "-e", "tcp.dstport", "-e", "tcp.srcport", "-e", "tcp.payload"]),
            stdout=subprocess.PIPE, stderr=err, text=True)
        err.close()
        self.helpers.append(self.capture)

        def pump(out):
            for line in out:
                self.segments.append(line.rstrip("\n").split("\t"))
        threading.Thread(target=pump, args=(self.capture.stdout,), daemon=True).start()
        self.wait("the capture running", lambda: "Capturing on" in self.log("tshark.err"), 20)

    def imc_frames(self, port):
        """[(module, operation, payload, reply code or None)] of the IMC port in the order the
        requests were sent, from each TCP stream's bytes put together in each direction."""
        streams = {}
        order = []  # (stream, request bytes so far) per request segment, in capture order
        for stream, dport, sport, payload in list(self.segments):
            if port not in (int(dport), int(sport)):
                continue
            req, rep = streams.setdefault(stream, (bytearray(), bytearray()))
            side = req if int(dport) == port else rep
            side += bytes.fromhex(payload.replace(":", ""))
            if side is req:
                order.append((stream, len(req)))
        frames = []
        for stream, (req, rep) in streams.items():
            codes, pos = [], 0
            while pos + REPLY.size <= len(rep):
                code, n = REPLY.unpack_from(rep, pos)
                codes.append(code)
                pos += REPLY.size + n
            at = 0
            while at + REQ.size <= len(req):
                mod, op, n = REQ.unpack_from(req, at)
                end = at + REQ.size + n
                if end > len(req):
                    break
                # The request's place in capture order: the segment that brought its last byte.
                seq = next(k for k, (s, upto) in enumerate(order) if s == stream and upto >= end)
                i = len(frames) - sum(1 for f in frames if f[0] != stream)
                code = codes[i] if i < len(codes) else None
                frames.append((stream, seq, mod, op, bytes(req[at + REQ.size:end]), code))
                at = end
        frames.sort(key=lambda f: f[1])
        return [f[2:] for f in frames]

    # ---- the scenario ---------------------------------------------------------------------------

    def scenario(self):
        script = []
        for i, (category, field, _) in enumerate(TASKS):
            task = {"category": category, "method": 1}
            task.update(field)
            tid = FIRST_TID + i
            script += [{"send": {"type": 1, "envelope": {"transactionId": tid, "businessKey": "bk-%d" % tid,
                                                         "msgBase": {"configure": {"tasks": [task]}}}}},
                       {"expect": 2}]
        # A bonus has no reply: a last configuration after it shows that it was handled.
        script += [{"send": {"type": 203, "envelope": {"transactionId": 600, "msgBase": {
                       "ratelimitBonus": {"id": 4, "bonus": 1000, "customerId": 7}}}}},
                   {"send": {"type": 1, "envelope": {"transactionId": 601, "businessKey": "bk-601", "msgBase": {
                       "configure": {"tasks": [{"category": 18, "method": 1, "accessAudit": {"enable": False}}]}}}}},
                   {"expect": 2}]

        self.step("the capture, the daemon and the agent start; the comm server's tasks are answered")
        # The configuration port is the first free one from 55435 up; the log names it once the
        # datapath starts, when the agent may already be sending.
        self.start_capture()
        self.start_server(script)
        self.start_daemon_agent(SERIAL, TOKEN)
        _, _, port = self.served_ports("the IMC port in the log")
        self.frame(401, 30, "the login")
        results = {}
        for tid in list(range(FIRST_TID, FIRST_TID + len(TASKS))) + [601]:
            f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == tid,
                                30, "the reply to %d" % tid)
            results[tid] = f["envelope"]["msgBase"]["configureReply"]["results"]

        def complete():
            # The last task's record (access audit off) and its answer have been captured.
            f = self.imc_frames(port)
            return f if f and f[-1][:3] == (MOD_CONN, OP_GLOBAL_ARG, arg(8, 0)) and f[-1][3] is not None else None
        frames = self.wait("the last task's record and its answer on the wire", complete, 10)
        summary = [(mod, op, len(p), code) for mod, op, p, code in frames]
        print("    IMC requests (module, operation, bytes, reply): %r" % summary, flush=True)
        print("    comm-server results: %r" % results, flush=True)
        assert all(code is not None for _, _, _, code in frames), summary

        self.step("the default shaper at start, then the controller flag after the login reply")
        shapers = [i for i, f in enumerate(frames) if f[:2] == (MOD_SHAPER, 1)]
        assert shapers and frames[shapers[0]][2] == DEFAULT_SHAPER, summary
        args = [(i, GLOBAL_ARG.unpack_from(f[2])) for i, f in enumerate(frames)
                if f[:2] == (MOD_CONN, OP_GLOBAL_ARG) and len(f[2]) == 24]
        orch = [i for i, (t, n, v) in args if (t, n, v) == (32, 4, 1)]
        assert orch and orch[0] > shapers[0], (summary, args)

        self.step("each task's record on the wire, in order; its result is the datapath's answer")
        at = orch[0] + 1
        for i, (category, _, (mod, op, want)) in enumerate(TASKS + [(0, None, (MOD_RATELIMIT, 3, 16)),
                                                                 (18, None, (MOD_CONN, OP_GLOBAL_ARG, arg(8, 0)))]):
            fits = (lambda p: len(p) == want) if isinstance(want, int) else (lambda p: p == want)
            while at < len(frames) and not (frames[at][:2] == (mod, op) and fits(frames[at][2])):
                at += 1
            assert at < len(frames), "category %d: no %r after the previous task in %r" % (category, (mod, op, want),
                                                                                          summary)
            code = frames[at][3]
            tid = FIRST_TID + i if i < len(TASKS) else 601 if category else None
            if tid is not None:
                assert results[tid] == [-code], "category %d: %r after %d" % (category, results[tid], code)
            at += 1
        shaper = next(p for m, o, p, _ in frames if (m, o) == (MOD_SHAPER, 1) and p != DEFAULT_SHAPER)
        assert struct.unpack_from("<BBBxIIHH", shaper) == (5, 0, 1, 2000, 3000, 10, 20), shaper.hex()
        two = [(p[0], code) for m, o, p, code in frames if (m, o) == (MOD_SHAPER, 1) and p[0] in (3, 4)]
        assert two == [(3, 0), (4, 0)], "both shapers of the task installed: %r" % two
        assert results[FIRST_TID + 4] == [0], results
        pair = next(p for m, o, p, _ in frames if (m, o) == (MOD_CONN, 24))
        assert pair[:624] != pair[624:], "the pair's two records differ"
        r = self.q("-D", "exit")
        assert r.returncode == 0, r


if __name__ == "__main__":
    run_link_scenario(Scenario)

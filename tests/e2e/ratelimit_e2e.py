#!/usr/bin/python3
"""End-to-end scenario of the datapath's rate limiter: the real `quiltnet` daemon runs in
namespace A and raw clients inside A drive IMC module 10 (QN_CONF_RATELIMIT records) and
dispatch module 9 (text commands and the table dump), while a notify client in A reads the
state reports (notify module 9, type 6):

  - an IMC add is acknowledged as new and persistent (0x04), sending it again as an update of
    a persistent rate limit (0x03); a 71-byte add is refused with a zero acknowledgement;
  - a text "add" creates a second rate limit, the type 4 dump shows the summary and both;
  - "config report_interval=1" makes the reports come every second, with both records;
  - the desktop owner reads the dump but its "flush" and "add" get -13;
  - root's "flush" empties the table; the reports go on with no record.

Needs root; exits 77 (skipped) without it.

    ratelimit_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import json
import struct

from datapath_e2e import OWNER_UID
from netio_tables_e2e import Scenario as NetioScenario
from netns_scenario import run_scenario

IMC_RL, DISPATCH_RL = 10, 9
OP_ADD, OP_DEL = 1, 2
D_ADD, D_GET, D_CFG = 1, 4, 5
EACCES, EINVAL = 13, 22
PERSISTENT = 0x80

# Reads notify frames for a few seconds and prints the rate-limit reports as JSON: a list of
# [rounds, [[id, customer, surplus], ...]] per message.
LISTENER = r'''
import json, socket, struct, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.settimeout(0.5)
end = time.monotonic() + float(sys.argv[2])
buf, out = b"", []
while time.monotonic() < end:
    try:
        chunk = s.recv(65536)
    except socket.timeout:
        continue
    if not chunk:
        break
    buf += chunk
    while len(buf) >= 8:
        ver, mod, typ, length = struct.unpack("<BBHI", buf[:8])
        if length < 8 or len(buf) < length:
            break
        body, buf = buf[8:length], buf[length:]
        if mod == 9 and typ == 6 and len(body) >= 8:
            kind, rounds, num = struct.unpack("<BBH", body[:4])
            recs = [list(struct.unpack("<IIq", body[8 + 32 * i:8 + 32 * i + 16])) for i in range(num)]
            out.append([rounds, recs])
print(json.dumps(out))
'''


def conf(customer, rl_id, rate, cbs, flags=0, rl_type=0):
    rec = struct.pack("<IIIIQB7x", rl_id, 0, customer, rate, cbs, rl_type)
    rec += struct.pack("<I4xQ", 0, 0) * 2 + struct.pack("<H6x", flags)
    assert len(rec) == 72
    return rec


class Scenario(NetioScenario):
    def rl(self, op, payload):
        return self.imc(op, payload, IMC_RL)

    def text(self, typ, text, uid=None):
        return self.dispatch(typ, text, uid=uid, module=DISPATCH_RL).decode(errors="replace")

    def reports(self, seconds):
        r = self.a("/usr/bin/python3", "-c", LISTENER, str(self.notify_port()), str(seconds), timeout=seconds + 20)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def scenario(self):
        self.step("the daemon starts in A and starts the datapath")
        self.start_datapath("qntun9")
        self.wait("the rate limiter's handlers",
                  lambda: "RateLimitInstance Max: 1048576" in self.text(D_GET, ""), 10)

        self.step("IMC add: new and persistent, then an update of a persistent rate limit")
        code, ack = self.rl(OP_ADD, conf(1, 7, 10000, 20000, PERSISTENT))
        assert code == 0 and ack == b"\x04" + bytes(16), (code, ack)
        code, ack = self.rl(OP_ADD, conf(1, 7, 10000, 20000))
        assert code == 0 and ack == b"\x03" + bytes(16), (code, ack)
        code, ack = self.rl(OP_ADD, conf(1, 8, 1, 1)[:71])
        assert code == -EINVAL and ack == bytes(17), (code, ack)

        self.step("a text add; the dump shows the summary and both rate limits")
        assert self.code(D_ADD, "add id=7 customerid=3 BucketRate=500 CBS=900", module=DISPATCH_RL) == 0
        dump = self.text(D_GET, "")
        for part in ("RateLimit Number(normal/perip): 2/0\n", "-" * 51 + "\n\n",
                     "Id=1.7(ref=1 Persistent) Mid=1 Type=0 BucketRate=10000(Bps) CBS=20000(B) ",
                     "Id=3.7(ref=1 ) Mid=2 Type=0 BucketRate=500(Bps) CBS=900(B) "):
            assert part in dump, (part, dump)

        self.step("reports every second carry both records")
        assert self.code(D_CFG, "config report_interval=1", module=DISPATCH_RL) == 0
        got = self.reports(4)
        full = [m for m in got if len(m[1]) == 2]
        assert full, got
        assert sorted((r[0], r[1]) for r in full[-1][1]) == [(7, 1), (7, 3)], full[-1]
        rounds = [m[0] for m in got]
        assert all((b - a) % 256 == 1 for a, b in zip(rounds, rounds[1:])), rounds

        self.step("the desktop owner reads the dump but may not change the table")
        assert self.code(D_ADD, "flush", uid=OWNER_UID, module=DISPATCH_RL) == -EACCES
        assert self.code(D_ADD, "add id=9 customerid=3 BucketRate=5", uid=OWNER_UID, module=DISPATCH_RL) == -EACCES
        assert "Id=3.7(ref=1 ) Mid=2" in self.text(D_GET, "", uid=OWNER_UID)

        self.step("root's flush empties the table; reports go on without records")
        assert self.code(D_ADD, "flush", module=DISPATCH_RL) == 0
        assert "RateLimit Number(normal/perip): 0/0\n" in self.text(D_GET, "")
        got = self.reports(3)
        assert got and all(m[1] == [] for m in got[1:]), got

        self.step("exit leaves nothing behind")
        self.exit_daemon()


if __name__ == "__main__":
    run_scenario(Scenario)

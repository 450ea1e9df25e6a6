#!/usr/bin/python3
"""End-to-end scenario of the shaper table over IMC module 15: the real `quiltnet` daemon runs in
namespace A and a raw IMC client inside A (root) drives it:

  - shaper 0 exists after start (the default WAN's); a peer that is not root is refused;
  - adding shaper 5 (20 Mbit/s out, 10 Mbit/s in) answers the acknowledgement of a new shaper and
    get answers it with its adjusted record (scale 1, share priority 7); replacing it with 50/50
    answers "existed"; get all answers the count then the records in id order;
  - a short add answers -22 with a zeroed acknowledgement; operation 5 answers -14507, 7 answers
    540 zero bytes; the scheduler delay reads 10000, refuses 0 and takes 5000;
  - a full configuration that re-sends shapers 0 and 5 removes shaper 9; delete removes 5;
  - "stop" leaves no datapath.

Needs root; exits 77 (skipped) without it.

    shaper_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import struct

from datapath_e2e import OWNER_UID
from netio_tables_e2e import Scenario as NetioScenario
from netns_scenario import run_scenario

IMC_SHAPER, IMC_DATAPATH = 15, 2
OP_ADD, OP_DEL, OP_GET, OP_GET_ALL, OP_CLUSTER_CONF, OP_CLUSTER_GET, OP_DELAY_GET, OP_DELAY_SET = 1, 2, 3, 4, 5, 7, 8, 9
OP_FULL_START, OP_FULL_END = 2, 3
SHAPER_SIZE, ACK_SIZE = 224, 17
EINVAL = 22
ACK_UPDATE, ACK_OLD_PERSIST, ACK_NEW_PERSIST = 1, 2, 4


def shaper(sid, out_kbps=20000, in_kbps=10000, persistent=0):
    rec = bytearray(SHAPER_SIZE)
    rec[0], rec[1] = sid, persistent
    struct.pack_into("<IIHH", rec, 4, out_kbps, in_kbps, 100, 100)
    return bytes(rec)


class Scenario(NetioScenario):
    def shaper_imc(self, op, payload=b""):
        return self.imc(op, payload, IMC_SHAPER)

    def ids(self):
        code, data = self.shaper_imc(OP_GET_ALL)
        assert code == 0 and len(data) == 4 + data[0] * SHAPER_SIZE, (code, len(data))
        return [data[4 + i * SHAPER_SIZE] for i in range(data[0])]

    def scenario(self):
        self.step("the daemon starts in A and starts the datapath")
        self.start_datapath("qntun8")
        self.wait("the shaper handler", lambda: self.shaper_imc(OP_DELAY_GET)[0] == 0, 10)

        self.step("shaper 0 is the default WAN's; a peer that is not root is refused")
        assert self.ids() == [0]
        got = self.imc_raw(OP_GET_ALL, b"", IMC_SHAPER, uid=OWNER_UID)
        assert got["reply"] is None and got["closed"], got

        self.step("add, get, replace and get all")
        code, ack = self.shaper_imc(OP_ADD, shaper(5, persistent=1))
        assert code == 0 and ack == bytes([ACK_NEW_PERSIST]) + bytes(16), (code, ack.hex())
        code, rec = self.shaper_imc(OP_GET, shaper(5))
        assert code == 0 and len(rec) == SHAPER_SIZE, code
        assert struct.unpack_from("<II", rec, 4) == (20000, 10000) and rec[2] == 1 and rec[25] == 7, rec.hex()
        code, ack = self.shaper_imc(OP_ADD, shaper(5, 50000, 50000))
        assert code == 0 and ack[0] == ACK_UPDATE | ACK_OLD_PERSIST, (code, ack.hex())
        assert self.shaper_imc(OP_ADD, shaper(9))[0] == 0
        assert self.ids() == [0, 5, 9]

        self.step("short requests, the agent's cluster, the scheduler delay")
        assert self.shaper_imc(OP_ADD, shaper(7)[:SHAPER_SIZE - 1]) == (-EINVAL, bytes(ACK_SIZE))
        assert self.shaper_imc(OP_CLUSTER_CONF, bytes(540)) == (-14507, b"")
        assert self.shaper_imc(OP_CLUSTER_GET) == (0, bytes(540))
        assert self.shaper_imc(OP_DELAY_GET) == (0, struct.pack("<i", 10000))
        assert self.shaper_imc(OP_DELAY_SET, struct.pack("<i", 0))[0] == -14504
        assert self.shaper_imc(OP_DELAY_SET, struct.pack("<i", 5000))[0] == 0
        assert self.shaper_imc(OP_DELAY_GET) == (0, struct.pack("<i", 5000))

        self.step("a full configuration removes what was not sent again; delete removes the rest")
        assert self.imc(OP_FULL_START, b"", IMC_DATAPATH)[0] == 0
        assert self.shaper_imc(OP_ADD, shaper(0))[0] == 0
        assert self.shaper_imc(OP_ADD, shaper(5))[0] == 0
        assert self.imc(OP_FULL_END, b"", IMC_DATAPATH)[0] == 0
        assert self.ids() == [0, 5]
        code, ack = self.shaper_imc(OP_DEL, shaper(5))
        assert code == 0 and ack == bytes(ACK_SIZE), (code, ack.hex())
        assert self.ids() == [0]
        assert "Shaper 5 deleted." in self.log()

        self.step("stop leaves no datapath")
        self.stop_datapath()
        self.exit_daemon()


if __name__ == "__main__":
    run_scenario(Scenario)

#!/usr/bin/python3
"""End-to-end scenario of the datapath's access names: the real `quiltnet` daemon runs in
namespace A and raw clients inside A drive IMC module 6 (QN_CONF_ACS records) and dispatch
module 5 (text requests), and read the bound set over dispatch module 6:

  - "aces7" is created over IMC, TEST_EXISTED finds it, a batch adds prefixes and domains, the
    probe is set and read back as the 344-byte image;
  - GET_ACSENTRY shows the entries and the probe, the bound set's type-10 dump the prefixes;
  - FLUSH_AND_RESET_HASH_BIT empties both and resizes the domain table;
  - a batch whose Lenth reaches past the payload is refused and the datapath keeps answering;
  - the desktop owner may read over dispatch but is refused a create;
  - destroy removes the access name and its set.

Needs root; exits 77 (skipped) without it.

    acs_name_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import socket
import struct

from datapath_e2e import OWNER_UID
from netio_tables_e2e import Scenario as NetioScenario
from netns_scenario import run_scenario

IMC_ACS, DISPATCH_ACS, DISPATCH_IPSET = 6, 5, 6
OP_CREATE, OP_DESTROY, OP_TEST_EXISTED, OP_BATCH, OP_SET_PROBE, OP_GET_PROBE, OP_FLUSH_RESET = 0, 1, 3, 6, 7, 8, 10
D_CREATE, D_EXISTED, D_GET_ACSENTRY = 1, 5, 8
IPSET_DUMP = 10
EACCES, ENOENT, EINVAL = 13, 2, 22
RECORD = 344
TLV_AT = 72


def record(name, tail=b""):
    """A QN_CONF_ACS: OpType 0, the name at 1, the union at 68."""
    rec = bytearray(RECORD)
    rec[1:1 + len(name)] = name.encode()
    rec[68:68 + len(tail)] = tail
    return bytes(rec)


def domain_tlv(domain, domain_set=0, app=0):
    value = domain.encode().ljust(256, b"\0") + struct.pack("<II", domain_set, app)
    return struct.pack("<HH", 0, len(value)) + value


def ip_tlv(net, mask, ip_set=0, app=0):
    value = struct.pack("<I", 0) + socket.inet_aton(net).ljust(16, b"\0") + struct.pack("<B3xII", mask, ip_set, app)
    return struct.pack("<HH", 1, len(value)) + value


def batch(name, tlvs, lenth=None):
    """A batch record: Lenth (the TLVs' bytes unless given), Count, then the TLVs from offset 72,
    running past the 344-byte record when they need to."""
    body = b"".join(tlvs)
    head = bytearray(record(name)[:TLV_AT])
    struct.pack_into("<HH", head, 68, len(body) if lenth is None else lenth, len(tlvs))
    return (bytes(head) + body).ljust(RECORD, b"\0")


def probe_record(name):
    target = struct.pack("<I", 0) + b"probe.example".ljust(256, b"\0")
    probe = struct.pack("<IBB2xI", 0, 1, 1, 6) + target + struct.pack("<H2x", 443)
    assert len(probe) == 276
    return record(name, probe)


class Scenario(NetioScenario):
    def acs(self, op, payload):
        return self.imc(op, payload, IMC_ACS)

    def text(self, typ, text, uid=None):
        return self.dispatch(typ, text, uid=uid, module=DISPATCH_ACS).decode()

    def set_dump(self, name):
        return self.dispatch(IPSET_DUMP, name, module=DISPATCH_IPSET).decode()

    def scenario(self):
        self.step("the daemon starts in A and starts the datapath")
        self.start_datapath("qntun8")
        self.wait("the access names' handlers", lambda: self.acs(OP_TEST_EXISTED, record("aces7"))[0] == -ENOENT, 10)

        self.step("create aces7 over IMC; TEST_EXISTED finds it")
        assert self.acs(OP_CREATE, record("aces7", struct.pack("<II", 100, 50))) == (0, b"")
        assert self.acs(OP_TEST_EXISTED, record("aces7")) == (0, b"")
        assert self.code(D_EXISTED, "aces7", module=DISPATCH_ACS) == 1

        self.step("a batch adds prefixes and domains, past the end of the record")
        tlvs = [ip_tlv("10.70.0.0", 16, 31, 41), domain_tlv("Video.Example", 51, 61), ip_tlv("192.0.2.7", 32),
                domain_tlv("cdn.example.net")]
        code, _ = self.acs(OP_BATCH, batch("aces7", tlvs))
        assert code == 0, code

        self.step("the probe is set and read back as the whole record")
        assert self.acs(OP_SET_PROBE, probe_record("aces7")) == (0, b"")
        code, image = self.acs(OP_GET_PROBE, record("aces7"))
        assert code == 0 and len(image) == RECORD, (code, len(image))
        assert image[68:] == probe_record("aces7")[68:] and image[:68] == bytes(68)

        self.step("GET_ACSENTRY shows entries and probe; the set's dump shows the prefixes")
        dump = self.text(D_GET_ACSENTRY, "aces7")
        for part in ("aces7 [acsnameid=1, ", "Hash Bit: 8\nDomain Number: 2\nIP Number: 2\nProbe Number: 1\n",
                     "Probe Target", "Target:probe.example\nDstPort:443\n", "video.example domainsetid=51 orchappid=61\n",
                     "cdn.example.net domainsetid=0 orchappid=0\n", "10.70.0.0/16 orchipsetid=31 orchappid=41\n",
                     "192.0.2.7/32 orchipsetid=0 orchappid=0\n"):
            assert part in dump, (part, dump)
        sets = self.set_dump("aces7")
        assert "10.70.0.0/16" in sets and "192.0.2.7" in sets, sets

        self.step("a batch with a Lenth past the payload is refused; the datapath keeps answering")
        code, _ = self.acs(OP_BATCH, batch("aces7", [domain_tlv("kept.example")], lenth=4000))
        assert code == -EINVAL, code
        assert self.acs(OP_TEST_EXISTED, record("aces7")) == (0, b"")
        assert "kept.example domainsetid=0" in self.text(D_GET_ACSENTRY, "aces7"), "the entry before it stays"

        self.step("FLUSH_AND_RESET_HASH_BIT empties the access name and its set")
        assert self.acs(OP_FLUSH_RESET, record("aces7", struct.pack("<II", 5000, 0))) == (0, b"")
        dump = self.text(D_GET_ACSENTRY, "aces7")
        assert "Hash Bit: 13\nDomain Number: 0\nIP Number: 0\n" in dump and "IP List" not in dump, dump
        sets = self.set_dump("aces7")
        assert "10.70.0.0/16" not in sets and "192.0.2.7" not in sets, sets

        self.step("the desktop owner reads but may not create")
        assert self.code(D_CREATE, "aces9", uid=OWNER_UID, module=DISPATCH_ACS) == -EACCES
        assert self.code(D_EXISTED, "aces9", module=DISPATCH_ACS) == -ENOENT
        assert self.code(D_EXISTED, "aces7", uid=OWNER_UID, module=DISPATCH_ACS) == 1
        assert "aces7 [acsnameid=1, " in self.text(D_GET_ACSENTRY, "aces7", uid=OWNER_UID)

        self.step("destroy removes the access name and its set")
        assert self.acs(OP_DESTROY, record("aces7")) == (0, b"")
        assert self.acs(OP_TEST_EXISTED, record("aces7"))[0] == -ENOENT
        assert "Error happened" in self.set_dump("aces7")

        self.step("exit leaves nothing behind")
        self.exit_daemon()


if __name__ == "__main__":
    run_scenario(Scenario)

#!/usr/bin/python3
"""End-to-end scenario of the datapath's set engine: the real `quiltnet` daemon runs in
namespace A and raw clients inside A drive IMC module 7 (records) and dispatch module 6 (text
commands and the type 10 dump):

  - create, add, test and delete for every set type;
  - a hash:net,extension entry with timeout=2 stops matching after 2 s and leaves the dump within
    12 s; one added over IMC with time-out action 1 shows "timeout=exceeded";
  - a super set answers through its members; rename and move;
  - diff into /tmp/diff_<set1>_<set2> (names unique to the run) writes the four sections, and a
    symbolic link planted at that name is refused with -22 on both channels, its target unchanged;
  - a peer of IMC that is not root is refused.

Needs root; exits 77 (skipped) without it.

    ipset_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import os
import struct
import time

from datapath_e2e import OWNER_UID
from netio_tables_e2e import Scenario as NetioScenario
from netns_scenario import run_scenario

IMC_IPSET, DISPATCH_IPSET = 7, 6
CMD = 1
OP_CREATE, OP_DIFF, OP_ADD, OP_TEST, OP_GET_SET_NUM = 0, 4, 6, 8, 13
TYPE_HASH_IP, TYPE_NET_EXT = 1, 5


def name_field(name):
    return name.encode().ljust(64, b"\0")


def create_record(name, set_type):
    return (name_field(name) + struct.pack("<B3xI", set_type, 0)).ljust(384, b"\0")


def net_ext_record(name, net, mask, timeout, action, policy):
    """An ADD_ENTRY record: a hash:net,extension entry with a policy id."""
    entry = bytearray(316)
    entry[0] = 4  # QN_CONF_IPSET_ENTRY_TYPE_NET_EXT
    entry[1] = action
    struct.pack_into("<I", entry, 4, timeout)
    a, b, c, d = (int(x) for x in net.split("."))
    struct.pack_into("<I", entry, 36, (a << 24) | (b << 16) | (c << 8) | d)
    entry[52], entry[53] = 0, mask
    entry[56] = 1  # policy id extension
    struct.pack_into("<I", entry, 60, policy)
    return (name_field(name) + bytes(entry)).ljust(384, b"\0")


class Scenario(NetioScenario):
    def cmd(self, text):
        return self.code(CMD, text, module=DISPATCH_IPSET)

    def scenario(self):
        tag = str(os.getpid())
        made = []
        try:
            self.run_steps(tag, made)
        finally:
            for path in made:
                if os.path.lexists(path):
                    os.unlink(path)

    def run_steps(self, tag, made):
        self.step("the daemon starts in A and starts the datapath")
        self.start_datapath("qntun7")
        self.wait("the set engine's handlers", lambda: self.imc(OP_GET_SET_NUM, bytes(384), IMC_IPSET)[0] == 0, 10)

        self.step("a peer of IMC that is not root is refused")
        got = self.imc_raw(OP_GET_SET_NUM, bytes(384), IMC_IPSET, uid=OWNER_UID)
        assert got["reply"] is None and got["closed"], got

        self.step("create, add, test and delete for every type")
        assert self.imc(OP_CREATE, create_record("e_ip", TYPE_HASH_IP), IMC_IPSET) == (0, b"")
        cases = [
            ("e_ip", None, "192.0.2.1", "192.0.2.2"),
            ("e_net", "hash:net", "10.0.0.0/8", "11.0.0.0/8"),
            ("e_ext", "hash:net,extension", "172.16.0.0/12 policyid=7", "172.32.0.0/12"),
            ("e_ipport", "hash:ip,port", "192.0.2.1,80", "192.0.2.1,81"),
            ("e_mac", "hash:mac", "00:11:22:33:44:55", "00:11:22:33:44:56"),
            ("e_bport", "bitmap:port", "443", "444"),
            ("e_cport", "cntarray:port", "8080", "8081"),
        ]
        for name, kind, member, other in cases:
            if kind is not None:
                assert self.cmd("create %s %s" % (name, kind)) == 0, name
            assert self.cmd("add %s %s" % (name, member)) == 0, name
            key = member.split(" ")[0]
            assert self.cmd("test %s %s" % (name, key)) == 0, (name, "member")
            assert self.cmd("test %s %s" % (name, other)) != 0, (name, "not a member")
            assert self.cmd("del %s %s" % (name, member)) == 0, name
            assert self.cmd("test %s %s" % (name, key)) != 0, (name, "deleted")

        self.step("an entry with timeout=2 stops matching and leaves the dump")
        assert self.cmd("add e_ext 10.9.0.0/16 timeout=2 policyid=3") == 0
        t0 = time.monotonic()
        assert self.cmd("test e_ext 10.9.1.1") == 0
        self.wait("the entry to stop matching", lambda: self.cmd("test e_ext 10.9.1.1") != 0, 6)
        assert time.monotonic() - t0 >= 1.5, "it matched for its 2 s"
        self.wait("the entry to leave the dump", lambda: "10.9.0.0/16" not in self.dump("e_ext"), 14)

        self.step("an entry with time-out action 1 is held as exceeded")
        rec = net_ext_record("e_ext", "10.10.0.0", 16, 1, 1, 5)
        assert self.imc(OP_ADD, rec, IMC_IPSET)[0] == 0
        self.wait("timeout=exceeded in the dump", lambda: "10.10.0.0/16 timeout=exceeded" in self.dump("e_ext"), 14)

        self.step("a super set answers through its members; rename and move")
        assert self.cmd("create e_sup super") == 0
        assert self.cmd("add e_net 10.0.0.0/8") == 0
        assert self.cmd("add e_sup e_net") == 0
        assert self.cmd("test e_sup 10.1.2.3") == 0
        assert self.cmd("test e_sup 12.1.2.3") != 0
        assert self.cmd("rename e_net e_net2") == 0
        assert self.cmd("test e_sup 10.1.2.3") == 0, "the member keeps its place under its new name"
        assert self.cmd("create e_net3 hash:net") == 0
        assert self.cmd("move e_net2 e_net3") == 0
        assert self.cmd("test e_net3 10.1.2.3") == 0
        assert "Error happened" in self.dump("e_net2")

        self.step("diff writes four sections into /tmp and refuses a planted link")
        n1, n2 = "d1_" + tag, "d2_" + tag
        assert self.cmd("create %s hash:net" % n1) == 0 and self.cmd("create %s hash:net" % n2) == 0
        for line in ("add %s 10.0.0.0/8" % n1, "add %s 192.0.2.0/24" % n1, "add %s 192.0.2.0/24" % n2,
                     "add %s 2001:db8::/32" % n2):
            assert self.cmd(line) == 0, line
        path = "/tmp/diff_%s_%s" % (n1, n2)
        made.append(path)
        assert self.cmd("diff %s %s %s" % (n1, n2, path)) == 0
        with open(path) as f:
            assert f.read() == "%s\n10.0.0.0/8\n%s\n2001:db8::/32\n" % (n1, n2)
        assert os.stat(path).st_mode & 0o777 == 0o600
        os.unlink(path)
        target = os.path.join(self.work, "target")
        with open(target, "w") as f:
            f.write("keep\n")
        os.symlink(target, path)
        # Refused as an error, never folded into success.
        assert self.cmd("diff %s %s %s" % (n1, n2, path)) == -22
        diff = (name_field(n1) + name_field(n2) + path.encode().ljust(256, b"\0")).ljust(384, b"\0")
        assert self.imc(OP_DIFF, diff, IMC_IPSET)[0] == -22
        assert os.path.islink(path) and open(target).read() == "keep\n"

        self.step("exit leaves nothing behind")
        self.exit_daemon()


if __name__ == "__main__":
    run_scenario(Scenario)

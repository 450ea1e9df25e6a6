#!/usr/bin/python3
"""End-to-end scenario of the NetIo tables and their doors: the real `quiltnet` daemon runs in
namespace A (the datapath scenario's set-up), and raw IMC (root) and dispatch clients inside A
drive NETIO module 5 and dispatch module 4:

  - after start the tables hold one default record each (IMC 5, 11, 17) and the listings print
    "Interface {1}", "{1} Name: mobile", "Lan {1}", "Wan {1}" (dispatch 4, 8, 12);
  - refused operations answer -22 with no data; ADD_LANIF id 0 answers -22 and 17 zero bytes; an
    unknown GET_IF -10004; a WAN on an absent shaper -14501; a WAN on another WAN's interface
    replaces it, with the acknowledgement bits of an add;
  - dispatch 21 "10.8.0.2", then 22 reads it back;
  - IP filter (IMC 23): an IPv4 network, a mask-0 entry and an IPv6 network show in `ipset list`;
    a repeated load answers 0 and keeps every entry; 100,000 entries per family load; a failed
    load answers a negative code; a prefix beyond its family is refused in either list and the
    next loads of both lists do what they ask; nothing is left in /tmp; "stop" empties the sets;
  - capture: dispatch 15 "1" makes dplan0.pcap and dpwan0.pcap (0600) that capinfos reads, with
    IPv6 dissected as IPv6; file_max_size=1 rotates to index 1; a planted link is not followed;
  - the owner's dispatch 1 gets -13, and its type 17 naming another user's folder is refused.

Needs root; exits 77 (skipped) without it.

    netio_tables_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import glob
import json
import os
import re
import struct
import time

from agent_driver import AgentDriver
from datapath_e2e import ADDR_A, ADDR_B, ADDR6_A, ADDR6_B, CHANNELS, OTHER_UID, OWNER_UID, PING
from datapath_e2e import DISPATCH_IPSET_GET, DISPATCH_MOD_IPSET
from datapath_e2e import Scenario as DatapathScenario
from netns_scenario import run_scenario

IMC_NETIO, DISPATCH_NETIO = 5, 4
IF_SIZE, LAN_SIZE, WAN_SIZE, ACK_SIZE = 11880, 400, 736, 17
EACCES, EINVAL = 13, 22

PING6 = r"""
import os, socket, struct, sys, time
s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6); s.settimeout(2)
for i in range(int(sys.argv[2])):
    s.sendto(struct.pack("!BBHHH", 128, 0, 0, os.getpid() & 0xffff, i) + b"qn", (sys.argv[1], 0))
    try:
        s.recvfrom(2048)
    except socket.timeout:
        pass
"""


def u32(v):
    return struct.pack("<I", v)


def ip_mask(text, mask):
    """One 20-byte _QN_CONF_IP_MASK: IPv4 as a host-order u32, IPv6 as its 16 bytes."""
    if ":" in text:
        import ipaddress
        return ipaddress.IPv6Address(text).packed + bytes([1, mask, 0, 0])
    import ipaddress
    return struct.pack("<I", int(ipaddress.IPv4Address(text))) + bytes(12) + bytes([0, mask, 0, 0])


def wan_record(wan_id, ifname, shaper=0, flags=0):
    common = bytearray(176)
    common[0], common[1], common[9] = wan_id, shaper, flags
    rec = bytearray(WAN_SIZE)
    rec[0:176] = common
    rec[400:400 + len(ifname)] = ifname.encode()
    return bytes(rec)


class Scenario(DatapathScenario):
    def imc_raw(self, op, payload=b"", module=IMC_NETIO, uid=None):
        """One IMC request from inside A (as root or as `uid`): the client's JSON answer."""
        user = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] if uid is not None else []
        r = self.a(*(user + CHANNELS + ["imc", str(self.imc_port), str(module), str(op), "-"]),
                   input=payload.hex(), env=dict(os.environ, QN_CHANNEL_TIMEOUT="120"), timeout=150)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def imc(self, op, payload=b"", module=IMC_NETIO):
        got = self.imc_raw(op, payload, module)
        assert got["reply"] is not None, (op, got)
        return got["reply"][0], bytes.fromhex(got["reply"][1])

    def dispatch(self, typ, text="", uid=None, module=DISPATCH_NETIO):
        user = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] if uid is not None else []
        r = self.a(*(user + CHANNELS + ["dispatch", str(self.port), str(module), str(typ),
                                        text.encode().hex()]), timeout=20)
        assert r.returncode == 0, r.stderr
        got = json.loads(r.stdout)
        assert got["reply"] is not None, (typ, got)
        return bytes.fromhex(got["reply"][3])

    def code(self, typ, text="", uid=None, module=DISPATCH_NETIO):
        body = self.dispatch(typ, text, uid, module)
        assert len(body) == 4, (typ, body)
        return struct.unpack("<i", body)[0]

    def notify_port(self):
        """The notify port the service's log gives beside the dispatch port the GUI was told."""
        m = re.search(r"dispatch config=%d, notify=(\d+)" % self.port, self.log("quiltnet_serviced.log"))
        assert m is not None
        return int(m.group(1))

    def start_library(self):
        """The agent's library in A (self.driver_path) on the datapath's three ports, initialised;
        it logs to qn_agent.log."""
        self.d = AgentDriver(self.netns_exec(self.ns_a), self.driver_path, os.path.join(self.work, "qn_agent.log"),
                             ports=(self.port, self.notify_port(), self.imc_port))
        self.call("QN_RTCInit", 0)

    def dump(self, name):
        """The set engine's listing of the set name."""
        return self.dispatch(DISPATCH_IPSET_GET, name, module=DISPATCH_MOD_IPSET).decode()

    def call(self, line, want=None, out=None):
        """One call of the agent's library through self.d, its result and lines checked when given."""
        rc, lines = self.d.call(line)
        if want is not None:
            assert rc == want, "%s: %d, wanted %d (%r)" % (line, rc, want, lines)
        if out is not None:
            assert lines == out, "%s: %r, wanted %r" % (line, lines, out)
        return rc, lines

    def set_members(self, name):
        r = self.a("ipset", "list", name)
        if r.returncode != 0:
            return None
        return r.stdout.split("Members:\n", 1)[1].split() if "Members:\n" in r.stdout else []

    def tmp_left(self):
        """Work files of the filter made since the start (other runs may have left their own)."""
        now = glob.glob("/tmp/qn_whitelist*") + glob.glob("/tmp/qn_blacklist*") + glob.glob("/tmp/qn_ipfilter.*")
        return sorted(set(now) - self.tmp_before)

    def assert_no_tmp_left(self):
        """A scenario running beside this one may be loading its own filter for a moment: only
        what stays is left behind."""
        try:
            self.wait("the filter's work files to go", lambda: not self.tmp_left(), 30)
        except AssertionError:
            raise AssertionError("left in /tmp: %s" % self.tmp_left())

    def start_datapath(self, tun):
        """The daemon in A with the owner set, "start", and the two loopback ports found."""
        t_start = time.monotonic()
        self.start_daemon_datapath("SN-nio-e2e", "token-nio-e2e", "-t", tun, owner=OWNER_UID)
        told = self.gui.wait_for(lambda m: m.startswith(b'{ "type": 8,'), 5, t_start)
        assert told is not None, self.gui.messages()
        self.port = json.loads(told.rstrip(b"\0"))["dispatchConfPort"]
        _, _, self.imc_port = self.served_ports()

    def scenario(self):
        self.step("the daemon starts in A and starts the datapath")
        self.tmp_before = set()
        self.tmp_before = set(self.tmp_left())
        self.start_datapath("qntun6")
        self.wait("NetIo's handlers", lambda: self.code(3) == -EINVAL, 10)

        self.step("one default record per table, and the listings")
        for op, size in ((5, IF_SIZE), (11, LAN_SIZE), (17, WAN_SIZE)):
            code, data = self.imc(op)
            assert code == 0 and len(data) == size, (op, code, len(data))
        text = self.dispatch(4).decode()
        assert text.startswith("Interface {1}\n**Config**\n{1} Name: mobile\n"), text
        assert self.dispatch(8).decode().startswith("Lan {1}\n**Config**\n{1} Name: mobile\n")
        assert self.dispatch(12).decode().startswith("Wan {1}\n**Config**\n{1} Name: mobile\n")

        self.step("refusals, lookups and replacements as the operations say")
        for op in (0, 12, 18, 19, 25, 30, 39, 40):
            assert self.imc(op) == (-EINVAL, b""), op
        lan0 = bytes(LAN_SIZE)
        assert self.imc(8, lan0) == (-EINVAL, bytes(ACK_SIZE))
        q = bytearray(IF_SIZE)
        q[11324:11324 + 6] = b"nosuch"
        assert self.imc(4, bytes(q)) == (-10004, b"")
        assert self.imc(13, wan_record(2, "mobile", shaper=9))[0] == -14501
        code, ack = self.imc(13, wan_record(1, "mobile", flags=0x02))
        assert code == 0 and ack[0] == 0x05, (code, ack.hex())
        code, ack = self.imc(13, wan_record(2, "mobile"))
        assert code == 0 and ack[0] == 0, (code, ack.hex())
        wans = self.dispatch(12).decode()
        assert wans.startswith("Wan {2}\n") and "Wan {1}" not in wans, wans

        self.step("the virtual address over dispatch")
        assert self.code(21, "10.8.0.2") == 0
        assert self.dispatch(22) == b"10.8.0.2, 0000:0000:0000:0000:0000:0000:0000:0000\n"
        # The daemon's type-6 notice sets it with IMC 21 (a QN_IP_TYPE_ADDR), and IMC 22 renews it.
        assert self.imc(21, struct.pack("<I", 0) + bytes([10, 8, 0, 3]) + bytes(12)) == (0, b"")
        assert self.imc(22, bytes(20)) == (0, b"")
        assert self.dispatch(22) == b"10.8.0.3, 0000:0000:0000:0000:0000:0000:0000:0000\n"
        assert self.imc(21, bytes(19))[0] == -EINVAL, "at least 20 bytes"

        self.step("the owner reads but does not change, and names only folders it may")
        assert self.code(1, "ifname=eth9", uid=OWNER_UID) == -EACCES
        assert self.dispatch(22, uid=OWNER_UID).startswith(b"10.8.0.3, ")
        other = os.path.join(self.work, "other")
        os.mkdir(other, 0o755)
        os.chown(other, OTHER_UID, OTHER_UID)
        assert self.code(17, other, uid=OWNER_UID) == -EACCES

        self.step("IP filter loads into the kernel sets")
        # The agent the daemon started has no configuration here: it ends at once and is started
        # again every few seconds, loading its filter file's lists (both, an empty one too) each
        # time, which would replace the loads below. A filter file it refuses ends the restarts.
        with open(os.path.join(self.work, "filterConfig.conf"), "w") as f:
            f.write("not json\n")
        self.wait("the agent's refusal of its filter file",
                  lambda: "agent refused its configuration" in self.log("quiltnet_serviced.log"), 30)
        entries = [ip_mask("10.1.0.0", 16), ip_mask("0.0.0.0", 0), ip_mask("2001:db8::1", 64)]
        rec = u32(len(entries)) + b"".join(entries)
        assert self.imc(23, rec) == (0, b"")
        v4, v6 = self.set_members("qn_whitelist"), self.set_members("qn_whitelistv6")
        for net in ("10.1.0.0/16", "0.0.0.0/1", "128.0.0.0/1"):
            assert net in v4, (net, v4)
        assert "2001:db8::/64" in v6, v6
        assert self.imc(23, rec) == (0, b""), "a repeated load"
        assert sorted(self.set_members("qn_whitelist")) == sorted(v4)
        assert self.set_members("qn_blacklistv6") is not None
        assert self.imc(23, rec[:-1])[0] == -EINVAL, "size other than 4 + 20 x IpCnt"
        self.assert_no_tmp_left()

        n = 100000
        big = [struct.pack("<I", 0x0B000000 + i) + bytes(12) + bytes([0, 32, 0, 0]) for i in range(n)]
        big += [bytes([0x20, 0x01, 0x0d, 0xb9]) + struct.pack(">I", i) + bytes(8) + bytes([1, 128, 0, 0])
                for i in range(n)]
        t0 = time.monotonic()
        assert self.imc(24, u32(2 * n) + b"".join(big)) == (0, b"")
        took = time.monotonic() - t0
        count = lambda s: int(re.search(r"Number of entries: (\d+)", self.a("ipset", "list", "-t", s).stdout).group(1))
        assert count("qn_blacklist") == n and count("qn_blacklistv6") == n, (count("qn_blacklist"),
                                                                              count("qn_blacklistv6"))
        print("    100,000 entries per family loaded in %.1f s" % took, flush=True)
        bad = u32(1) + ip_mask("2001:db8::", 200)
        code, _ = self.imc(23, bad)
        assert code < 0, code
        text = self.dispatch(24).decode()
        assert text.startswith("IP Include Filter:\n") and "10.1.0.0/16" in text, text[:300]

        self.step("a refused filter load leaves the next loads of either list whole")
        # A prefix beyond its family is refused before the set tool sees it, in both lists and
        # both families, behind good entries too; the sets stay as they were and each later load
        # of the list does what it asks.
        v4, v6 = sorted(self.set_members("qn_whitelist")), sorted(self.set_members("qn_whitelistv6"))
        for op, entries in ((23, [ip_mask("10.9.0.0", 16), ip_mask("2001:db8:9::", 200)]),
                            (23, [ip_mask("10.9.0.0", 33)]),
                            (24, [ip_mask("2001:db8:9::", 129)]),
                            (24, [ip_mask("2001:db8:9::", 48), ip_mask("10.9.0.0", 255)])):
            code, _ = self.imc(op, u32(len(entries)) + b"".join(entries))
            assert code == -EINVAL, (op, code)
        assert sorted(self.set_members("qn_whitelist")) == v4 and sorted(self.set_members("qn_whitelistv6")) == v6
        assert count("qn_blacklist") == n and count("qn_blacklistv6") == n
        # Two texts of one network (host bits set or not) are one entry: replacing the one by the
        # other keeps the network.
        for host in ("10.7.1.2", "10.7.0.0"):
            entries = [ip_mask(host, 16), ip_mask("2001:db8:7::1", 48)]
            assert self.imc(23, u32(len(entries)) + b"".join(entries)) == (0, b""), host
            assert sorted(self.set_members("qn_whitelist")) == ["10.7.0.0/16"], self.set_members("qn_whitelist")
            assert sorted(self.set_members("qn_whitelistv6")) == ["2001:db8:7::/48"], \
                self.set_members("qn_whitelistv6")
        assert self.imc(23, rec) == (0, b""), "the first list again"
        assert sorted(self.set_members("qn_whitelist")) == v4, self.set_members("qn_whitelist")
        small = [ip_mask("203.0.113.0", 24), ip_mask("2001:db8:5::", 64)]
        t0 = time.monotonic()
        assert self.imc(24, u32(len(small)) + b"".join(small)) == (0, b""), "the exclusive list replaced"
        print("    200,000 entries replaced by 2 in %.1f s" % (time.monotonic() - t0), flush=True)
        assert self.set_members("qn_blacklist") == ["203.0.113.0/24"], count("qn_blacklist")
        assert self.set_members("qn_blacklistv6") == ["2001:db8:5::/64"], count("qn_blacklistv6")
        self.assert_no_tmp_left()

        self.step("capture: both files, private, readable, IPv6 as IPv6, rotation, no link followed")
        root = os.path.join(self.work, "orvex", "log")
        assert self.code(19, "file_max_size=1") == 0
        assert self.code(15, "1") == 0
        self.wait("the capture files", lambda: os.path.exists(os.path.join(root, "dpwan0.pcap")), 5)
        for f in ("dplan0.pcap", "dpwan0.pcap"):
            st = os.stat(os.path.join(root, f))
            assert st.st_mode & 0o777 == 0o600, (f, oct(st.st_mode))
        for tool in ("iptables", "ip6tables"):
            for chain in ("INPUT", "OUTPUT"):
                self.a(tool, "-t", "mangle", "-D", chain, "-j", "ACCEPT", check=True)
        self.a("ipset", "add", "qn_whitelist", ADDR_B, check=True)
        self.a("ipset", "add", "qn_whitelistv6", ADDR6_B, check=True)
        r = self.b("/usr/bin/python3", "-c", PING, ADDR_A, "3", timeout=20)
        assert r.returncode == 0, r.stderr
        self.b("/usr/bin/python3", "-c", PING6, ADDR6_A, "3", timeout=20)
        lan = os.path.join(root, "dplan0.pcap")
        self.wait("packets in the LAN file", lambda: os.path.getsize(lan) > 24 + 30 + 40, 10)
        r = self.run(["capinfos", "-c", lan])
        assert r.returncode == 0, r.stdout + r.stderr
        r = self.run(["tshark", "-r", lan, "-T", "fields", "-e", "ipv6.src"])
        assert r.returncode == 0 and (ADDR6_A in r.stdout or ADDR6_B in r.stdout), r.stdout + r.stderr
        # Rotation at 1 MiB: enough traffic for the LAN file to pass it.
        self.b("/usr/bin/python3", "-c", "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
               "[s.sendto(bytes(1400),('%s',9)) for _ in range(1200)]" % ADDR_A, timeout=30)
        self.wait("rotation to index 1", lambda: os.path.exists(os.path.join(root, "dplan1.pcap")), 15)
        assert self.code(15, "0") == 0
        victim = os.path.join(self.work, "victim")
        with open(victim, "w") as f:
            f.write("keep")
        for f in ("dplan0.pcap", "dplan1.pcap"):
            os.unlink(os.path.join(root, f))
            os.symlink(victim, os.path.join(root, f))
        assert self.code(15, "1") == 0
        assert self.code(15, "0") == 0
        assert open(victim).read() == "keep"

        self.step("stop empties the sets and leaves nothing in /tmp")
        self.stop_datapath()
        for s in ("qn_whitelist", "qn_whitelistv6", "qn_blacklist", "qn_blacklistv6"):
            members = self.set_members(s)
            assert not members, (s, members)
        self.assert_no_tmp_left()
        self.exit_daemon()


if __name__ == "__main__":
    run_scenario(Scenario)

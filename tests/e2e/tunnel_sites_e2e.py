#!/usr/bin/python3
"""End-to-end scenario of tunnel links between two sites, the real `quiltnet` in each: namespaces
A and B on a veth pair, a daemon with its own work folder in each, the agent's calls (through
`qn_agent_driver`) making each site's served interface WAN 2, and the records of IMC module 3
packed here with `struct`. Link 7 runs from A (initiator) to B (responder) and link 8 from B to
A, so each site's qn_whitelist holds the other and each datapath answers the other's requests.

Checked: each site's initiator link comes UP (LINK_UP, module 2 type 240 type 32, on that site's
notify client; the responder ends go UP quietly); each site's LINK_UP is repeated about 10 s
later and not again once the acknowledgement of that value reaches that site's dispatch module 2; on the wire (tshark with
tests/wireshark/tunnel_v2.lua in B) requests (33) and replies (34) of both links; B's tunnel
port dropped for 6 s (a raw-table rule inside B) gives LINK_DOWN of link 7 in A, and LINK_UP
again once it is let through; malformed datagrams from A leave B's datapath up and link 8
answered; a full configuration in A without its links removes both (op 17 lists none) while B
keeps its own. Needs root; exits 77 (skipped) without it.

    tunnel_sites_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import argparse
import json
import os
import re
import shutil
import struct
import sys
import tempfile
import time

from datapath_e2e import ADDR_A, ADDR_B, CHANNELS, LINK_A, LINK_B, OWNER_UID
from netns_scenario import SHADOW_SH, GuiSocketStandin
from agent_driver import AgentDriver
from tunnel_link_e2e import (DISSECTOR, DISPATCH_MOD_QNCONN, IMC_MOD_DATAPATH, IMC_MOD_QNCONN, LINK_DOWN, LINK_UP,
                             OP_ADD_LINK, OP_ADD_POPIP, OP_FULL_END, OP_FULL_START, OP_GET_LINK_ALL, TYPE_STATE,
                             Scenario as LinkScenario, notice, pop_ip)

WAN_ID = 2
# Link id, the site that initiates it, its port.
LINKS = ((7, "A", 4790), (8, "B", 4791))


def link(link_id, port, responder):
    """QN_CONF_LINK of a C2P link, version 2, keep-alive 1 s, time-out 5 s."""
    flags = (1 << 2) | (1 if responder else 0)
    return struct.pack("<IB3xIBBBBIIHHIIBB2x", link_id << 8, flags, 0, 0, 2, WAN_ID, 0, 0, 0, port, port, 0, 0,
                       1, 5)


class Site:
    """One site: its namespace, work folder, command prefix, ports, driver and notify client."""

    def __init__(self, name, ns, work, shadow):
        self.name, self.ns, self.work, self.shadow = name, ns, work, shadow
        self.ports = None
        self.driver = None
        self.listener = None

    def prefix(self):
        return ["ip", "netns", "exec", self.ns, "sh", "-c", SHADOW_SH, self.shadow]

    def log(self, name="quiltnet_datapath.log"):
        try:
            with open(os.path.join(self.work, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class Scenario(LinkScenario):
    def __init__(self, quiltnet, driver):
        super().__init__(quiltnet, driver)
        self.work_b = None
        self.gui_b = None
        self.sites = {}

    def setup(self):
        super().setup()
        self.work_b = tempfile.mkdtemp(prefix="qn_e2e_siteB.")
        os.chmod(self.work_b, 0o755)
        shadow_b = os.path.join(self.work_b, "max_user_instances")
        shutil.copyfile(self.shadow, shadow_b)
        with open(os.path.join(self.work_b, "product.conf"), "w") as f:
            f.write("# process logs of site B\nLogPath=%s\nLogNum=2\nLogSize=4\n" % self.work_b)
        with open(os.path.join(self.work_b, "filterConfig.conf"), "w") as f:
            f.write('{"ipSetMode": 1}\n')
        self.gui_b = GuiSocketStandin(os.path.join(self.work_b, "UI_SOCKET")).start()
        self.sites = {"A": Site("A", self.ns_a, self.work, self.shadow), "B": Site("B", self.ns_b, self.work_b,
                                                                                   shadow_b)}

    def cleanup(self):
        for s in self.sites.values():
            if s.driver is not None:
                s.driver.close()
        super().cleanup()
        if self.gui_b is not None:
            self.gui_b.stop()
        if self.work_b is not None:
            shutil.rmtree(self.work_b, ignore_errors=True)

    # ---- one site -------------------------------------------------------------------------

    def in_site(self, site, *args, **kw):
        return self.run(site.prefix() + list(args), **kw)

    def site_procs(self, site, comm_prefix):
        return [p[0] for p in self.programs(site.ns, lambda p: p[2].startswith(comm_prefix))]

    def site_imc(self, site, module, op, payload=b""):
        r = self.in_site(site, *(CHANNELS + ["imc", str(site.ports[2]), str(module), str(op), payload.hex()]),
                         timeout=20)
        assert r.returncode == 0, "channel client: %d %s" % (r.returncode, r.stderr)
        got = json.loads(r.stdout)["reply"]
        assert got is not None, (site.name, module, op)
        return got[0], bytes.fromhex(got[1])

    def site_ack(self, site, body):
        args = ["dispatch", str(site.ports[0]), str(DISPATCH_MOD_QNCONN), str(TYPE_STATE), body]
        r = self.in_site(site, *(CHANNELS + args), timeout=20)
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout)["reply"] is not None, r.stdout

    def link_ids(self, site):
        code, data = self.site_imc(site, IMC_MOD_QNCONN, OP_GET_LINK_ALL)
        assert code == 0, code
        _, count, _, _, _ = struct.unpack_from("<IIIB3xI", data)
        # Each QN_IMC_LINK_INFO (136 bytes) carries its QN_CONF_LINK at 44: the link id in the
        # upper 24 bits of its first word.
        return sorted(struct.unpack_from("<I", data, 20 + 136 * i + 44)[0] >> 8 for i in range(count))

    def reply_tick(self, site, link_id):
        """The second tick of the last reply the site's link received."""
        code, data = self.site_imc(site, IMC_MOD_QNCONN, OP_GET_LINK_ALL)
        assert code == 0, code
        count = struct.unpack_from("<I", data, 4)[0]
        for i in range(count):
            rec = 20 + 136 * i
            if struct.unpack_from("<I", data, rec + 44)[0] >> 8 == link_id:
                return data[rec + 40]
        raise AssertionError("no link %d in %s" % (link_id, site.name))

    def start_site(self, site):
        r = self.in_site(site, self.quiltnet, "-p", site.work, "-o", "%d:%d" % (OWNER_UID, OWNER_UID), timeout=40)
        assert r.returncode == 0, "daemon start in %s: %d %s" % (site.name, r.returncode, r.stderr)
        self.wait("quiltnet_serviced in " + site.name, lambda: self.site_procs(site, "quiltnet_servic"), 5)
        r = self.in_site(site, self.quiltnet, "-S", "SN-sites-" + site.name, "-T", "token-sites", "-D", "start",
                         timeout=40)
        assert r.returncode == 0, "start in %s: %d %s %s" % (site.name, r.returncode, r.stdout, r.stderr)

    def serve_wan(self, site, link_if, addr, runs=1):
        """WAN 2 served by the site's datapath once it has started runs times (a datapath the
        daemon started again takes it anew); the ports of its latest start."""
        self.wait("the datapath's poll loop in " + site.name,
                  lambda: site.log().count("<Info>Datapath start to run") >= runs, 30)
        found = re.findall(r"dispatch config=(\d+), notify=(\d+), imc config=(\d+)", site.log("quiltnet_serviced.log"))
        assert found, site.log("quiltnet_serviced.log")
        site.ports = tuple(int(p) for p in found[-1])
        self.wait("the IMC server in " + site.name,
                  lambda: self.site_imc(site, IMC_MOD_QNCONN, OP_GET_LINK_ALL)[0] == 0, 10)
        log = os.path.join(site.work, "driver_agent.log")
        site.driver = AgentDriver(site.prefix(), self.driver_path, log, ports=site.ports)
        for call in ("QN_RTCInit " + log, "QN_NetioOneStaticInterfaceAddByIpv4 IfName=%s Ip=%s/24" % (link_if, addr),
                     "QN_RtcNetioWanAdd WanId=%d PhyIfName=%s Priority=1" % (WAN_ID, link_if)):
            rc, out = site.driver.call(call)
            assert rc == 0, (site.name, call, rc, out)

        def mangle():
            out = self.in_site(site, "iptables-save", "-t", "mangle", check=True).stdout
            return [l for l in out.splitlines() if l.startswith("-A ")]

        self.wait("the rules of %s's served interface" % site.name, lambda: any(link_if in r for r in mangle()), 10)
        for tool in ("iptables", "ip6tables"):
            for chain in ("INPUT", "OUTPUT"):
                self.in_site(site, tool, "-t", "mangle", "-D", chain, "-j", "ACCEPT", check=True)
        site.listener = self.spawn(site.prefix(), *(CHANNELS + ["notify", str(site.ports[1]), "300"]))
        self.stamp_lines(site.listener)

    def link_notices(self, site, want, timeout):
        """Reads the site's notify client until want(notices) holds: (time, type, link, value,
        body) of each link notice."""
        def keep(mod, typ, body):
            if (mod, typ) != (DISPATCH_MOD_QNCONN, TYPE_STATE):
                return None
            t, link_id, value = notice(bytes.fromhex(body))
            return (self.arrival, t, link_id, value, body) if t in (LINK_UP, LINK_DOWN) else None
        return self.read_notify(site.listener, want, timeout, keep, lambda seen: "%s: link notices seen %s\n%s" % (
            site.name, [n[1:4] for n in seen],
            "\n".join(l for l in site.log().splitlines() if "link" in l.lower())[-3000:]), frames_only=False)

    @staticmethod
    def has(t, link_id):
        return lambda seen: any(n[1] == t and n[2] == link_id for n in seen)

    # ---- the scenario ---------------------------------------------------------------------

    def scenario(self):
        a, b = self.sites["A"], self.sites["B"]
        self.step("a daemon in each site starts its datapath; each served interface becomes WAN 2")
        self.start_site(a)
        self.start_site(b)
        self.serve_wan(a, LINK_A, ADDR_A)
        self.serve_wan(b, LINK_B, ADDR_B)

        self.step("each site gets the other's address and both links: its own as initiator")
        for site, peer in ((a, ADDR_B), (b, ADDR_A)):
            code, _ = self.site_imc(site, IMC_MOD_QNCONN, OP_ADD_POPIP, pop_ip(0, peer))
            assert code == 0, (site.name, code)
            for link_id, initiator, port in LINKS:
                code, ack = self.site_imc(site, IMC_MOD_QNCONN, OP_ADD_LINK,
                                          link(link_id, port, responder=initiator != site.name))
                assert code == 0 and ack == bytes(17), (site.name, link_id, code, ack.hex())
        for site, peer in ((a, ADDR_B), (b, ADDR_A)):
            listed = self.in_site(site, "ipset", "list", "qn_whitelist", check=True).stdout
            assert peer in listed.split(), (site.name, listed)
            assert self.link_ids(site) == [7, 8], (site.name, self.link_ids(site))

        self.step("each site's initiator link comes UP: LINK_UP from both sites")
        own = {"A": 7, "B": 8}
        ups = {}
        for site in (a, b):
            seen = self.link_notices(site, self.has(LINK_UP, own[site.name]), 20)
            ups[site.name] = [n for n in seen if n[1] == LINK_UP and n[2] == own[site.name]][0]

        self.step("on the wire in B, as the dissector reads it: requests and replies of both links")
        env = dict(os.environ, QN_TUNNEL_PORT="4790,4791")
        rows = set()
        for port in (4790, 4791):
            env["QN_TUNNEL_PORT"] = str(port)
            r = self.run(["ip", "netns", "exec", self.ns_b, "tshark", "-n", "-i", LINK_B, "-a", "duration:3", "-f",
                          "udp port %d" % port, "-X", "lua_script:" + DISSECTOR, "-T", "fields", "-e", "qnc.version",
                          "-e", "qnc.nexthdr", "-e", "qnc.linkid"], env=env, timeout=30)
            rows |= {tuple(l.split("\t")[:3]) for l in r.stdout.splitlines() if l.strip()}
        for link_id, _, _ in LINKS:
            for nh in ("33", "34"):
                assert ("2", nh, str(link_id)) in rows, (link_id, nh, rows)

        self.step("unacknowledged, each site repeats its LINK_UP about 10 s later")
        for site in (a, b):
            first, l = ups[site.name], own[site.name]
            seen = self.link_notices(site, lambda s: any(n[1] == LINK_UP and n[2] == l and n[0] > first[0] + 5
                                                         for n in s), 20)
            again = [n for n in seen if n[1] == LINK_UP and n[2] == l][-1]
            # Ten of the layer's seconds, which a loaded machine stretches; the next repeat is 20 later.
            assert 8 <= again[0] - first[0] <= 25, (site.name, again[0] - first[0])
            ups[site.name] = again

        self.step("each site's acknowledgement of the value sent ends the repetition there")
        for site in (a, b):
            self.site_ack(site, ups[site.name][4])
        quiet_from = time.monotonic()
        for site in (a, b):
            # Each site's notices are queued as they come: the second site's window is read from
            # the queue after the first's.
            later = []
            try:
                later = self.link_notices(site, self.has(LINK_UP, own[site.name]),
                                          max(1, 25 - (time.monotonic() - quiet_from)))
            except AssertionError:
                pass
            assert not [n for n in later if n[1] == LINK_UP], (site.name, [n[1:4] for n in later])

        self.step("B's tunnel port of link 7 dropped for 6 s: LINK_DOWN in A, then LINK_UP again")
        drop = ["PREROUTING", "-i", LINK_B, "-p", "udp", "--dport", "4790", "-j", "DROP"]
        self.in_site(b, "iptables", "-t", "raw", "-I", *drop, check=True)
        self.link_notices(a, self.has(LINK_DOWN, 7), 15)
        self.in_site(b, "iptables", "-t", "raw", "-D", *drop, check=True)
        self.link_notices(a, self.has(LINK_UP, 7), 15)

        self.step("malformed datagrams from A leave B's datapath up and link 8 answered")
        # Marked as the datapath marks its own packets, so that A's rules let them out untouched.
        sender = ("import socket, sys\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "s.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, 999)\n"
                  "s.bind((sys.argv[1], 4791))\n"
                  "for h in sys.argv[3:]:\n    s.sendto(bytes.fromhex(h), (sys.argv[2], 4791))\n")
        raws = (b"\x40\x09",                                       # short
                bytes([0x40, 40, 0, 0, 33, 0, 0, 8]) + bytes(28),  # header past the datagram
                bytes([0x40, 9, 0, 0, 70, 0, 0, 8]) + bytes(28),   # next header 70
                bytes([0x40, 4, 0, 0, 67, 0, 0, 8]) + bytes(4) + b"\xf0\x0f\x00\x00")  # oversized IKE claim
        r = self.in_site(a, "/usr/bin/python3", "-c", sender, ADDR_A, ADDR_B, *[x.hex() for x in raws])
        assert r.returncode == 0, r.stderr
        # The receive path of B logs the unknown next header: the datagrams reached it.
        self.wait("B's datapath refusing next header 70", lambda: "qncHdr->NextHdr=70" in b.log(), 5)
        assert self.site_procs(b, "quiltnet_datapa"), "B's datapath is gone"
        first = self.reply_tick(b, 8)
        self.wait("a reply on link 8 in B after them", lambda: self.reply_tick(b, 8) != first, 5)

        self.step("a full configuration in A without its links removes both; B keeps its own")
        assert self.site_imc(a, IMC_MOD_DATAPATH, OP_FULL_START)[0] == 0
        assert self.site_imc(a, IMC_MOD_DATAPATH, OP_FULL_END)[0] == 0
        assert self.link_ids(a) == [], self.link_ids(a)
        assert self.link_ids(b) == [7, 8], self.link_ids(b)
        for link_id, _, _ in LINKS:
            self.wait("Delete left link %d logged in A" % link_id,
                      lambda: "Delete left link and temp id(Link id:%d)." % link_id in a.log(), 5)

        self.step("stop and exit in both sites leave nothing behind")
        for site in (a, b):
            site.listener.kill()
            site.driver.call("QN_RTCExit")
            site.driver.close()
            site.driver = None
            for cmd in ("stop", "exit"):
                r = self.in_site(site, self.quiltnet, "-D", cmd, timeout=40)
                assert r.returncode == 0, (site.name, cmd, r)
            self.wait("no quiltnet process left in " + site.name, lambda: not self.site_procs(site, "quiltnet"), 20)
        self.expect_nothing_left()


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--driver", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        sys.exit(77)
    sys.exit(Scenario(args.quiltnet, args.driver).main())

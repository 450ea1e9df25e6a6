#!/usr/bin/python3
"""End-to-end scenario of two sites configured by dispatch module 2 texts alone: the real
`quiltnet` in namespaces A and B (as in tunnel_sites_e2e.py), each served interface WAN 2 through
the agent's calls, then in each site the other's address (type 5), links 7 (A initiates) and 8
(B initiates) (type 9) and connection label 5 over link 7, active in A and passive in B (type 13),
all sent as texts by loopback_channels.py.

Checked: both links come UP in both sites' link texts (type 12); the connection reaches UP in both
connection reports (type 16); the host texts (types 8 and 4, the CPE text counting the
connection's peer host with one connection referring and one UP) and the global configuration
(type 18) answer; the label-switch text (type 19) of each site holds label 5 with its
path time stamp; the counter text (type 20) counts the probes received; the engine text (type 22)
answers its header and the rows of the connection's engine tunnels, for every connection and for
the filter naming it; the owner
user's connection add gets -13 while its reads get the texts; deletes by texts (types 14, 10, 6)
leave the connection and link texts empty. Needs root; exits 77 (skipped) without it.

    conn_text_sites_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import argparse
import json
import os
import sys

from datapath_e2e import ADDR_A, ADDR_B, CHANNELS, LINK_A, LINK_B, OWNER_UID
from tunnel_link_e2e import DISPATCH_MOD_QNCONN
from tunnel_sites_e2e import LINKS, WAN_ID, Scenario as SitesScenario

LABEL = 5
DIAG_HEADER = "SrcIp:SrcPort\t DstIp:DstPort\t "


class Scenario(SitesScenario):
    def text(self, site, typ, body="", uid=None):
        """One module 2 request in the site: (code or None, text)."""
        args = CHANNELS + ["dispatch", str(site.ports[0]), str(DISPATCH_MOD_QNCONN), str(typ)]
        if body:
            args.append((body.encode() + b"\0").hex())
        if uid is not None:
            args = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + args
        r = self.in_site(site, *args, timeout=20)
        assert r.returncode == 0, "channel client: %d %s" % (r.returncode, r.stderr)
        reply = json.loads(r.stdout)["reply"]
        assert reply is not None, (site.name, typ)
        payload = bytes.fromhex(reply[3])
        code = int.from_bytes(payload, "little", signed=True) if len(payload) == 4 else None
        return code, payload.decode(errors="replace").rstrip("\0")

    def code(self, site, typ, body="", uid=None):
        c, t = self.text(site, typ, body, uid)
        assert c is not None, "%s type %d answered a text: %r" % (site.name, typ, t)
        return c

    def scenario(self):
        a, b = self.sites["A"], self.sites["B"]
        self.step("a daemon in each site starts its datapath; each served interface becomes WAN 2")
        self.start_site(a)
        self.start_site(b)
        self.serve_wan(a, LINK_A, ADDR_A)
        self.serve_wan(b, LINK_B, ADDR_B)

        self.step("texts alone: the other site's address, both links, the connection (passive in B)")
        for site, me, peer in ((a, ADDR_A, ADDR_B), (b, ADDR_B, ADDR_A)):
            assert self.code(site, 5, "popid=0 ipid=0 vpnid=0 ipaddr=%s" % peer) == 0, site.name
            for link_id, initiator, port in LINKS:
                role = 0 if initiator == site.name else 1
                body = "LinkId=%d Type=1 ProtoVer=2 WanId=%d SrcPort=%d DstPort=%d Keepalive=1,5 Role=%d" % (
                    link_id, WAN_ID, port, port, role)
                assert self.code(site, 9, body) == 0, (site.name, link_id)
        for site in (a, b):
            for link_id, _, _ in LINKS:
                self.wait("link %d UP in %s's link text" % (link_id, site.name),
                          lambda: "{%d} State: UP\n" % link_id in self.text(site, 12, "LinkId=%d" % link_id)[1], 20)
        tunnel = "VpnId=1 localip=%s peerip=%s timestamp=1 master={label=%d link=7,0,0,0,0,0 wanid=%d%s}"
        assert self.code(a, 13, tunnel % (ADDR_A, ADDR_B, LABEL, WAN_ID, "")) == 0
        assert self.code(b, 13, tunnel % (ADDR_B, ADDR_A, LABEL, WAN_ID, " passive=1")) == 0
        key = "{0:%d:0}" % LABEL
        for site in (a, b):
            self.wait("the connection UP in %s's report" % site.name,
                      lambda: "%s State: UP\n" % key in self.text(site, 16)[1], 30)
        report_b = self.text(b, 16)[1]
        assert "%s Flags: Slave " % key not in report_b and "Passive " in report_b, report_b

        self.step("the host, configuration, label-switch, counter and engine texts of both sites")
        for site, peer in ((a, ADDR_B), (b, ADDR_A)):
            assert "[0.0]%s )" % peer in self.text(site, 8)[1], (site.name, self.text(site, 8)[1])
            cpes = self.text(site, 4)[1]
            assert cpes.split()[:2] == ["customerId", "cpeId"], cpes
            # The connection's peer host (customer 0, site 0) counts it as referring and as UP.
            assert ["0", "0", "1/1"] in [r.split()[:3] for r in cpes.splitlines()[1:]], (site.name, cpes)
            assert self.text(site, 18)[1].startswith("LoadTime: "), site.name
            _, lsw = self.text(site, 19)
            rows = lsw.splitlines()
            assert rows[0] == "label    vni  timestamp   c2s       s2c", lsw
            assert any(r.split()[:2] == [str(LABEL), "0"] for r in rows[1:]), (site.name, lsw)
            _, stats = self.text(site, 20)
            assert stats.startswith("Wan In Process:\n") and stats.endswith("  \n"), stats
            assert "\nrx_probe_cnt" in stats or "\nrx_conn_ctrl_stats" in stats, (site.name, stats)
            _, diag = self.text(site, 22)
            assert diag.startswith(DIAG_HEADER), diag
            # Rows of the connection's engine tunnels, read live: the filter naming it gives the
            # same tunnels (their addresses and ports lead each row).
            tunnels = [r.split("\t")[0] for r in diag.splitlines()[1:]]
            assert tunnels, diag
            filtered = self.text(site, 22, "vni=0 label=%d" % LABEL)[1]
            assert [r.split("\t")[0] for r in filtered.splitlines()[1:]] == tunnels, (diag, filtered)
            _, owner_lsw = self.text(site, 19, uid=OWNER_UID)
            assert owner_lsw.splitlines()[0] == rows[0], owner_lsw
        assert self.code(a, 13, (tunnel % (ADDR_A, ADDR_B, 6, WAN_ID, "")), uid=OWNER_UID) == -13
        assert "{0:6:0}" not in self.text(a, 16)[1]

        self.step("deletes by texts leave the connection and link texts empty")
        for site in (a, b):
            assert self.code(site, 14, "timestamp=2 master={label=%d}" % LABEL) == 0, site.name
            assert self.text(site, 16)[1] == "", site.name
            for link_id, _, _ in LINKS:
                assert self.code(site, 10, "LinkId=%d" % link_id) == 0, (site.name, link_id)
            assert self.text(site, 12)[1] == "", site.name
            assert self.code(site, 6, "popid=0 ipid=0 vpnid=0") == 0, site.name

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

#!/usr/bin/python3
"""End-to-end scenario of a site-to-site connection with the real `quiltnet` in both sites, on
the two-site fixture of tunnel_sites_e2e.py: namespaces A and B on a veth pair, each served
interface WAN 2 through the agent's calls, "LAN" addresses 192.168.10.1 (A) and 192.168.20.1 (B)
on each `lo`. Each site gets the other's address, link 7 (A initiator, B responder) and
connection 5 over it (C2C, A active, B passive), and a Policy rule on IMC module 4 whose output
(type 3) is the connection, for the other site's LAN address.

Checked, with protocol version 2 for suite 1 (AES-256) and the ESP suites 2 (AES-128-CBC,
HMAC-SHA1) and 3 (AES-256-CBC, HMAC-SHA256), then with version 1 for suites 0 (plain) and 4
(SM4-CBC, HMAC-SM3): CONN_UP from both sites on their notify clients, acknowledged there; in the
first run (the connection's simulated-user keepalive on) both sites' reports count keepalives in
and out on each engine tunnel (A's sent and B's echoes); 100 pings from A's LAN
address to B's, none lost; a 50 MB file fetched by curl from an HTTP server on B's LAN address
arrives with the same sha256; on the wire (tshark with the tunnel dissector in B) no IP
fragment, version 1 headers only in the version 1 runs, the data next header 4 (encrypted
payload) for suite 1 and 2 (ESP) for suites 2 to 4, plain text of the file only with suite 0,
and the LAN addresses of an inner IP header readable with every suite but 1 (the ESP suites
encrypt each inner packet's payload, not its IP header); no log holds a key. With suite 1, a
1500-byte ping with don't-fragment from A's LAN is answered "Frag needed and DF set" with the
tunnel's MTU, and a ping of that size passes. A delete of A's connection stops the traffic, and
adding it again restores it. Needs root; exits 77 (skipped) without it.

    site_to_site_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import argparse
import hashlib
import json
import os
import re
import signal
import socket
import struct
import sys
import time

from datapath_e2e import ADDR_A, ADDR_B, CHANNELS, LINK_A, LINK_B
from tunnel_link_e2e import DISSECTOR, OP_ADD_LINK, OP_ADD_POPIP, pop_ip
from tunnel_sites_e2e import IMC_MOD_QNCONN, Scenario as SitesScenario, notice

OP_ADD_TUNNEL, OP_DEL_TUNNEL = 18, 19
IMC_MOD_RULE, RULE_INSERT, RULE_LEN = 4, 0, 17544
DISPATCH_MOD_QNCONN, TYPE_STATE, TYPE_CONN_REPORT = 2, 240, 16
CONN_UP = 0
OUT_C2C = 3
WAN_ID, LINK_ID, PORT, LABEL = 2, 7, 4790, 5
LAN = {"A": "192.168.10.1", "B": "192.168.20.1"}
UNDERLAY = {"A": (LINK_A, ADDR_A), "B": (LINK_B, ADDR_B)}
# Suite: (cipher key, HMAC key, data next header on the wire); suite 0 carries no encryption.
SUITES = {
    0: (b"", b"", 1),
    1: (bytes(range(0x41, 0x61)), b"", 4),
    2: (bytes(range(0x61, 0x71)), bytes(range(0x21, 0x35)), 2),
    3: (bytes(range(0x71, 0x91)), bytes(range(0x91, 0xb1)), 2),
    4: (bytes(range(0x31, 0x41)), bytes(range(0xb1, 0xd1)), 2),
}
FILE_SIZE = 50 * 1024 * 1024
# Plain text repeated through the served file: seen on the wire only if encryption failed.
MARKER = b"quiltnet-site-to-site-plain-text-marker."


def host_order(addr):
    return struct.unpack("!I", socket.inet_aton(addr))[0]


def conn_record(site, suite, stamp, version=2, sim_user=False):
    """QN_CONF_CONN of a persistent C2C connection over link 7 (A active, B passive), one TCP and
    one UDP engine tunnel, keep-alive 1 s, time-out 3 s, with the suite's keys; with sim_user, the
    simulated-user keepalive on its engine tunnels too."""
    key, hmac_key, _ = SUITES[suite]
    r = bytearray(624)
    struct.pack_into("<IIIII", r, 0, 0, LABEL, 0, WAN_ID, 0)
    local, peer = ("172.16.0.1", "172.16.0.2") if site == "A" else ("172.16.0.2", "172.16.0.1")
    struct.pack_into("<I", r, 20, host_order(local))
    struct.pack_into("<I", r, 40, host_order(peer))
    flags = 0x0008 | (0x0002 if site == "B" else 0) | (0x0010 if sim_user else 0)
    struct.pack_into("<IIBBHI", r, 100, 9, 0, 1, version, flags, 77)
    struct.pack_into("<i", r, 116, LINK_ID)
    struct.pack_into("<BBBBBB", r, 140, 1, 1, 3, 1, 1, 0)
    struct.pack_into("<IIBB", r, 148, suite, 1, len(key), len(hmac_key))
    r[148 + 46:148 + 46 + len(key)] = key
    r[148 + 110:148 + 110 + len(hmac_key)] = hmac_key
    struct.pack_into("<HH", r, 522, 100, 0)
    struct.pack_into("<Q", r, 552, stamp)
    return bytes(r)


def conn_rule(rule_id, dst, accelerate=False):
    """A QN_CONF_RULE of the Policy zone: any traffic to dst, output the connection; with
    accelerate, its TCP also split by the engines (and so carried by the TCP engine tunnels)."""
    r = bytearray(RULE_LEN)
    r[2] = 1
    struct.pack_into("<IIII", r, 12, 0xFFFFFFFF, rule_id, 1, 5)
    r[41] = 1  # DstIpNum
    struct.pack_into("<I12xBB", r, 2376, host_order(dst), 0, 32)
    r[14602] = 1
    struct.pack_into("<IB", r, 14632, LABEL, OUT_C2C)
    if accelerate:
        r[14600] |= 0x04  # the rule's action flags: accelerate
    return bytes(r)


class Scenario(SitesScenario):
    # The rule sending the other LAN into the connection also accelerates its TCP.
    accelerate = False

    def __init__(self, quiltnet, driver):
        super().__init__(quiltnet, driver)
        self.served = None

    def cleanup(self):
        if self.served is not None:
            try:
                os.unlink(self.served)
            except OSError:
                pass
        super().cleanup()

    def conn_notices(self, site, want, timeout):
        """Reads the site's notify client until want(notices of connection 5) holds: (time,
        type, value, body) of each."""
        def keep(mod, typ, body):
            if (mod, typ) != (DISPATCH_MOD_QNCONN, TYPE_STATE):
                return None
            t, cid, value = notice(bytes.fromhex(body))
            return (self.arrival, t, value, body) if cid == LABEL and t < 32 else None

        def seen_text(seen):
            return "%s: connection notices seen %s\n%s" % (
                site.name, [n[1:3] for n in seen], "\n".join(
                    "%s: %s" % (s.name, "\n".join(l for l in s.log().splitlines()
                                                  if "conn" in l.lower() or "probe" in l.lower())[-4000:])
                    for s in self.sites.values()))
        return self.read_notify(site.listener, want, timeout, keep, seen_text, frames_only=False)

    def both_up(self):
        """CONN_UP from both sites, each acknowledged on its dispatch module 2."""
        for site in self.sites.values():
            seen = self.conn_notices(site, lambda s: any(n[1] == CONN_UP for n in s), 30)
            self.site_ack(site, [n for n in seen if n[1] == CONN_UP][-1][3])

    def add_conns(self, suite, stamp, version=2, sim_user=False):
        for site in self.sites.values():
            code, ack = self.site_imc(site, IMC_MOD_QNCONN, OP_ADD_TUNNEL,
                                      conn_record(site.name, suite, stamp, version, sim_user))
            assert code == 0, (site.name, suite, code, ack.hex(), site.log()[-2000:])

    def del_conns(self, stamp, names=("A", "B")):
        for name in names:
            site = self.sites[name]
            code, _ = self.site_imc(site, IMC_MOD_QNCONN, OP_DEL_TUNNEL, conn_record(name, 1, stamp))
            assert code == 0, (name, code)

    def conn_report(self, site):
        """The site's connection report (dispatch module 2 type 16)."""
        args = CHANNELS + ["dispatch", str(site.ports[0]), str(DISPATCH_MOD_QNCONN), str(TYPE_CONN_REPORT)]
        r = self.in_site(site, *args, timeout=20)
        assert r.returncode == 0, "channel client: %d %s" % (r.returncode, r.stderr)
        reply = json.loads(r.stdout)["reply"]
        assert reply is not None, site.name
        return bytes.fromhex(reply[3]).decode(errors="replace").rstrip("\0")

    def ltt_ctrl(self, site):
        """(packets in, packets out) of the control traffic of each engine tunnel of the site's
        connection, from its report."""
        return [(int(m.group(3)), int(m.group(4))) for m in re.finditer(
            r"ctrl\(inbytes/outbytes/inpkts/outpkts\):(\d+),(\d+),(\d+),(\d+)", self.conn_report(site))]

    def pings(self, count, interval="0.05"):
        """Echo replies A gets from B's LAN address for count pings from its own."""
        r = self.in_site(self.sites["A"], "ping", "-n", "-q", "-c", str(count), "-i", interval, "-W", "1", "-I",
                         LAN["A"], LAN["B"], timeout=60 + count)
        for line in r.stdout.splitlines():
            if "received" in line:
                return int(line.split(",")[1].split()[0])
        raise AssertionError(r.stdout + r.stderr)

    def frag_needed(self):
        """The MTU of the "Frag needed and DF set" answer to a 1500-byte ping with don't-fragment
        from A's LAN to B's (the host then remembers it: later pings fail locally)."""
        r = self.in_site(self.sites["A"], "ping", "-n", "-c", "1", "-W", "2", "-M", "do", "-s", "1472", "-I",
                         LAN["A"], LAN["B"], timeout=20)
        m = re.search(r"Frag needed and DF set \(mtu = (\d+)\)", r.stdout + r.stderr)
        assert m, (r.stdout, r.stderr, "\n".join("%s: %s" % (s.name, s.log()[-3000:]) for s in self.sites.values()))
        mtu = int(m.group(1))
        assert 576 <= mtu < 1500, mtu
        return mtu

    def fetch(self, suite):
        """Fetches the served file by curl from A while B records the tunnel's datagrams; returns
        (sha256 of what arrived, data next headers seen, a fragment seen, plain text seen,
        header versions the dissector read, an inner IP header's LAN address pair seen)."""
        a = self.sites["A"]
        pcap = os.path.join(self.work_b, "tunnel.pcapng")
        cap = self.spawn(["ip", "netns", "exec", self.ns_b], "tshark", "-n", "-q", "-i", LINK_B, "-f",
                         "udp port %d or (ip[6:2] & 0x3fff != 0)" % PORT, "-w", pcap)
        self.wait("the capture in B", lambda: os.path.exists(pcap), 15)
        time.sleep(1)
        out = os.path.join(self.work, "fetched.bin")
        r = self.in_site(a, "curl", "-s", "-S", "--max-time", "120", "--interface", LAN["A"], "-o", out,
                         "http://%s:8080/%s" % (LAN["B"], os.path.basename(self.served)), timeout=150)
        time.sleep(1)
        cap.send_signal(signal.SIGINT)
        cap.wait(timeout=30)
        assert r.returncode == 0, ("curl", suite, r.returncode, r.stderr, "\n".join(
            "%s: %s" % (s.name, s.log()[-3000:]) for s in self.sites.values()))
        with open(out, "rb") as f:
            got = hashlib.sha256(f.read()).hexdigest()
        os.unlink(out)
        with open(pcap, "rb") as f:
            data = f.read()
        plain = MARKER in data
        # Source and destination side by side, as an inner IPv4 header holds them (the outer
        # headers carry the underlay addresses).
        a_ip, b_ip = socket.inet_aton(LAN["A"]), socket.inet_aton(LAN["B"])
        lan = a_ip + b_ip in data or b_ip + a_ip in data
        env = dict(os.environ, QN_TUNNEL_PORT=str(PORT))
        r = self.run(["tshark", "-n", "-r", pcap, "-X", "lua_script:" + DISSECTOR, "-T", "fields", "-e",
                      "qnc.nexthdr", "-e", "ip.flags.mf", "-e", "ip.frag_offset", "-e", "qnc.version"], env=env, timeout=300)
        os.unlink(pcap)
        nhs, frag, versions = set(), False, set()
        for line in r.stdout.splitlines():
            cols = line.split("\t")
            if cols and cols[0]:
                nhs.update(cols[0].split(","))
            if len(cols) > 3 and cols[3]:
                versions.update(cols[3].split(","))
            if len(cols) > 2 and (cols[1] in ("1", "True") or cols[2] not in ("", "0")):
                frag = True
        return got, nhs, frag, plain, versions, lan

    def rule(self, dst):
        return conn_rule(500, dst, True) if self.accelerate else conn_rule(500, dst)

    def sites_ready(self):
        """Both daemons started, WAN 2 served, LAN addresses routed, POP, link 7 and the rules."""
        a, b = self.sites["A"], self.sites["B"]
        self.step("a daemon in each site starts its datapath; each served interface becomes WAN 2")
        self.start_site(a)
        self.start_site(b)
        self.serve_wan(a, LINK_A, ADDR_A)
        self.serve_wan(b, LINK_B, ADDR_B)

        self.step("LAN addresses on each lo, routed to the other site over the served interface")
        for site, peer_name in ((a, "B"), (b, "A")):
            link_if, _ = UNDERLAY[site.name]
            gw = UNDERLAY[peer_name][1]
            self.in_site(site, "ip", "addr", "add", LAN[site.name] + "/32", "dev", "lo", check=True)
            self.in_site(site, "ip", "route", "add", LAN[peer_name] + "/32", "via", gw, "dev", link_if, "src",
                         LAN[site.name], check=True)
            # Only the tunnel carries LAN traffic: the other LAN's packets arriving bare are dropped.
            self.in_site(site, "iptables", "-t", "raw", "-A", "PREROUTING", "-i", link_if, "-s", LAN[peer_name], "-j",
                         "DROP", check=True)

        self.step("each site gets the other's address, link 7 and the rule sending the other LAN to connection 5")
        for site in (a, b):
            self.site_link(site)
        for site in (a, b):
            self.site_rule(site)

    def site_link(self, site):
        """The other site's address and link 7 (B the responder) in the site."""
        peer = UNDERLAY["B" if site.name == "A" else "A"][1]
        code, _ = self.site_imc(site, IMC_MOD_QNCONN, OP_ADD_POPIP, pop_ip(0, peer))
        assert code == 0, (site.name, code)
        flags = (1 << 2) | (1 if site.name == "B" else 0)
        rec = struct.pack("<IB3xIBBBBIIHHIIBB2x", LINK_ID << 8, flags, 0, 0, 2, WAN_ID, 0, 0, 0, PORT, PORT, 0, 0, 1,
                          5)
        code, ack = self.site_imc(site, IMC_MOD_QNCONN, OP_ADD_LINK, rec)
        assert code == 0, (site.name, code, ack.hex())

    def site_rule(self, site):
        """The other site's addresses in the site's filter list and the rule sending the other
        LAN into connection 5."""
        peer_name = "B" if site.name == "A" else "A"
        # The initiator's address reaches a responder's datapath through the agent's filter
        # list, as does the other site's LAN address: both are put in here.
        for addr in (UNDERLAY[peer_name][1], LAN[peer_name]):
            self.in_site(site, "ipset", "-exist", "add", "qn_whitelist", addr, check=True)
        listed = self.in_site(site, "ipset", "list", "qn_whitelist", check=True).stdout.split()
        assert UNDERLAY[peer_name][1] in listed and LAN[peer_name] in listed, (site.name, listed)
        code, _ = self.site_imc(site, IMC_MOD_RULE, RULE_INSERT, self.rule(LAN[peer_name]))
        assert code == 0, (site.name, code)

    def scenario(self):
        a, b = self.sites["A"], self.sites["B"]
        self.sites_ready()

        self.step("an HTTP server on B's LAN address serves a 50 MB file")
        self.served = os.path.join(self.work_b, "served.bin")
        with open(self.served, "wb") as f:
            chunk = os.urandom(1 << 20)
            for i in range(FILE_SIZE >> 20):
                f.write(chunk[:4096] + MARKER * 64 + chunk[4096 + len(MARKER) * 64:] if i % 2 else chunk)
        with open(self.served, "rb") as f:
            want = hashlib.sha256(f.read()).hexdigest()
        self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-m", "http.server", "-b", LAN["B"],
                   "-d", self.work_b, "8080")
        self.wait("the HTTP server in B", lambda: self.in_site(b, "ss", "-ltn").stdout.count(":8080") > 0, 10)

        stamp = 1000
        keys = []
        # (protocol version, suite): version 2 with each suite, then version 1 plain and with ESP.
        for version, suite in ((2, 1), (2, 2), (2, 3), (1, 0), (1, 4)):
            stamp += 1000
            key, hmac_key, nh = SUITES[suite]
            keys += [k for k in (key, hmac_key) if k]
            tag = "version %d suite %d" % (version, suite)
            # The first run also sends the simulated-user keepalive through the engine tunnels.
            sim_user = (version, suite) == (2, 1)
            self.step(tag + ": connection 5 in both sites; CONN_UP from both")
            self.add_conns(suite, stamp, version, sim_user)
            self.both_up()
            if sim_user:
                self.step(tag + ": the simulated-user keepalive crosses each engine tunnel: A sends and counts "
                          "the echo, B counts it and echoes")
                for site in (a, b):
                    self.wait("%s counting keepalives in and out on each engine tunnel" % site.name,
                              lambda: (lambda c: len(c) == 2 and all(i > 0 and o > 0 for i, o in c))(
                                  self.ltt_ctrl(site)), 30)

            self.step(tag + ": 100 pings from A's LAN to B's, none lost")
            got = self.pings(100)
            assert got == 100, (tag, got, "\n".join(
                "%s: %s" % (s.name, s.log()[-3000:]) for s in self.sites.values()))

            self.step(tag + ": the file by curl has B's sha256; on the wire no fragment, the version's headers, "
                      "the suite's next header and, encrypted, no plain text")
            digest, nhs, frag, plain, versions, lan = self.fetch(suite)
            assert digest == want, (tag, digest, want)
            # The link stays on version 2: version 1 headers show only in the version 1 runs.
            assert ("1" in versions) == (version == 1), (tag, versions)
            if version == 2:
                assert str(nh) in nhs, (tag, nhs)
            assert not frag, tag
            assert plain == (suite == 0), (tag, plain)
            # What README.md's "What the system does not do" says an observer reads on the path.
            assert lan == (suite != 1), (tag, lan)

            if (version, suite) == (2, 1):
                self.step("a ping too big for the tunnel with don't-fragment is answered with the tunnel's MTU, "
                          "and a ping of that size passes")
                mtu = self.frag_needed()
                r = self.in_site(a, "ping", "-n", "-c", "1", "-W", "2", "-M", "do", "-s", str(mtu - 28), "-I",
                                 LAN["A"], LAN["B"], timeout=20)
                assert " 1 received" in r.stdout, (mtu, r.stdout, r.stderr)

                self.step("a delete of A's connection stops the traffic; adding it again restores it")
                self.del_conns(stamp + 1, ("A",))
                assert self.pings(5, "0.2") == 0
                stamp += 10
                code, _ = self.site_imc(a, IMC_MOD_QNCONN, OP_ADD_TUNNEL, conn_record("A", suite, stamp))
                assert code == 0, code
                self.conn_notices(a, lambda s: any(n[1] == CONN_UP for n in s), 30)
                self.wait("pings through the connection again", lambda: self.pings(3, "0.2") == 3, 30)
            self.del_conns(stamp + 500)

        self.step("no log holds a key")
        for site in (a, b):
            for name in ("quiltnet_datapath.log", "quiltnet_serviced.log"):
                text = site.log(name)
                for k in keys:
                    assert k.hex() not in text and k.hex().upper() not in text, (site.name, name)
                    assert k.decode("latin-1") not in text, (site.name, name)

        self.stop_sites(a, b)

    def stop_sites(self, a, b):
        """Stop and exit in both sites, which leave nothing behind."""
        self.step("stop and exit in both sites leave nothing behind")
        for site, peer_name in ((a, "B"), (b, "A")):
            self.in_site(site, "iptables", "-t", "raw", "-D", "PREROUTING", "-i", UNDERLAY[site.name][0], "-s",
                         LAN[peer_name], "-j", "DROP", check=True)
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

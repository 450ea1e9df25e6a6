#!/usr/bin/python3
"""End-to-end scenario of a stranger on the WAN: the two sites of site_to_site_e2e.py (link 7, A
initiator, B responder; connection 5 over it with ESP suite 3, version 2), here on a bridge in a
middle namespace W, and a third host X (10.203.0.66) on that bridge that is no configured peer,
with a raw sender that may also forge the peer's address.

Checked: a link request of link 7 from X's port 53 to each site (the datagram that took a link
over), and requests forged from A's address and another port, change no peer ("peer info
changed" never logged, B's link text keeps 10.203.0.1:4790, B's qn_whitelist keeps A) and every
ping through the connection still arrives; fifty keep-alives from X's port 53 leave connection
5's Rx-Loss where it was; a flood of requests forged from A's
own port is answered a few times a second (B's counter text shows the rest refused) and the
connection carries pings right after it; a NAT in A that moves the tunnel's source port to 5555
is followed by B once the moved peer answers, with pings through the connection again. Needs
root; exits 77 (skipped) without it.

With --bench it asserts nothing further but prints, for each flood (requests forged from the
peer, keep-alives of connection 5 from X's tunnel port and forged from the peer, ESP frames with
a bad ICV forged from the peer, from X's tunnel port and from X's port 53), the connection's TCP
rate (iperf3, 5 s) and pings before and during the flood.

    wan_stranger_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver [--bench]
"""

import argparse
import json
import os
import re
import socket
import struct
import sys
import time

from datapath_e2e import ADDR6_A, ADDR6_B, ADDR_A, ADDR_B, CHANNELS, LINK_A, LINK_B
from site_to_site_e2e import LAN, Scenario as SiteScenario
from tunnel_link_e2e import DISPATCH_MOD_QNCONN

ADDR_X, LINK_X = "10.203.0.66", "qnX"
PORT, LINK_ID, LABEL, SUITE = 4790, 7, 5, 3
NAT_PORT = 5555

# A raw IPv4/UDP sender: source address and port, destination address and port, payload (hex),
# count, and a rate limit in datagrams a second (0: as fast as it goes) or a duration in seconds;
# with an eighth argument, the payload offset of a 32-bit number that grows by one a datagram.
SENDER = r"""
import socket, struct, sys, time
src, sport, dst, dport, payload, count, seconds = (sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]),
                                                  bytes.fromhex(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7]))
seq_at = 28 + int(sys.argv[8]) if len(sys.argv) > 8 else -1
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, socket.inet_aton(src),
                 socket.inet_aton(dst))
pkt = bytearray(ip + udp)
sent = 0
end = time.monotonic() + seconds
while (count and sent < count) or (seconds and time.monotonic() < end):
    if seq_at >= 0:
        struct.pack_into("!I", pkt, seq_at, sent + 1000)
    s.sendto(pkt, (dst, 0))
    sent += 1
print(sent, flush=True)
"""


def link_request(link_id, seq=1):
    """A version-2 link request of the link: the 12-byte header and a 24-byte control header."""
    return bytes([0x40, 9, 0, 0, 33, 0, 0, link_id, 0, 0, 0, 0]) + bytes([seq << 5]) + bytes(23)


def keepalive(conn_id, sent):
    """A version-2 keep-alive of the connection claiming sent packets sent, MTU 1400."""
    ctrl = bytearray(24)
    ctrl[2:4] = (1400).to_bytes(2, "big")
    ctrl[4:8] = sent.to_bytes(4, "big")
    return bytes([0x40, 9, 0, 0, 65, 0, 0, LINK_ID]) + conn_id.to_bytes(4, "big") + bytes(ctrl)


def esp_frame():
    """A version-2 ESP data frame of connection 5 as a captured one looks, its ICV broken: the
    engine tunnel's IPv4 header (protocol 50), ESP header (the connection's SPI 1, sequence 1,
    long taken), IV, 64 bytes of cipher text and a 16-byte ICV."""
    esp = (1).to_bytes(4, "big") + (1).to_bytes(4, "big") + bytes(16) + bytes(64) + bytes(16)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(esp), 0, 0, 64, 50, 0, socket.inet_aton("172.16.0.1"),
                     socket.inet_aton("172.16.0.2"))
    return bytes([0x40, 3, 0, 0, 2, 0, 0, LINK_ID]) + LABEL.to_bytes(4, "big") + ip + esp


class Scenario(SiteScenario):
    def __init__(self, quiltnet, driver, bench=False):
        super().__init__(quiltnet, driver)
        self.bench = bench
        tag = "%d" % os.getpid()
        self.ns_w, self.ns_x = "qn_e2e_strW_" + tag, "qn_e2e_strX_" + tag
        self.namespaces = self.namespaces + [self.ns_w, self.ns_x]

    def setup_links(self):
        """A, B and X on one bridge in W: the WAN that the stranger shares with both sites."""
        self.run(["ip", "-n", self.ns_w, "link", "add", "br0", "type", "bridge"], check=True)
        self.run(["ip", "-n", self.ns_w, "link", "set", "br0", "up"], check=True)
        for ns, link, addr, addr6 in ((self.ns_a, LINK_A, ADDR_A, ADDR6_A), (self.ns_b, LINK_B, ADDR_B, ADDR6_B),
                                      (self.ns_x, LINK_X, ADDR_X, None)):
            port = "w" + link
            self.run(["ip", "-n", ns, "link", "add", link, "type", "veth", "peer", "name", port, "netns", self.ns_w],
                     check=True)
            self.run(["ip", "-n", self.ns_w, "link", "set", port, "master", "br0", "up"], check=True)
            self.run(["ip", "-n", ns, "addr", "add", addr + "/24", "dev", link], check=True)
            if addr6 is not None:
                self.run(["ip", "-n", ns, "-6", "addr", "add", addr6 + "/64", "dev", link, "nodad"], check=True)
            self.run(["ip", "-n", ns, "link", "set", link, "up"], check=True)

    # ---- the stranger ----------------------------------------------------------------------

    def x_send(self, src, sport, dst, payload, count=1, seconds=0, background=False, seq_at=None):
        args = ["ip", "netns", "exec", self.ns_x, "/usr/bin/python3", "-c", SENDER, src, str(sport), dst, str(PORT),
                payload.hex(), str(count), str(seconds)] + ([str(seq_at)] if seq_at is not None else [])
        if background:
            return self.spawn(args[:4], *args[4:])
        r = self.run(args, timeout=60 + seconds)
        assert r.returncode == 0, r.stderr
        return int(r.stdout.split()[0])

    # ---- what the sites say ----------------------------------------------------------------

    def text(self, site, typ, body=""):
        """The text of dispatch module 2 type typ in the site."""
        args = CHANNELS + ["dispatch", str(site.ports[0]), str(DISPATCH_MOD_QNCONN), str(typ)]
        if body:
            args.append((body.encode() + b"\0").hex())
        r = self.in_site(site, *args, timeout=20)
        assert r.returncode == 0, r.stderr
        reply = json.loads(r.stdout)["reply"]
        assert reply is not None, (site.name, typ)
        return bytes.fromhex(reply[3]).decode(errors="replace").rstrip("\0")

    def rx_loss(self, site):
        """The smoothed Rx-Loss of connection 5 in the site's connection report."""
        m = re.search(r"Rx-Loss\(sm/rt\): (\d+),(\d+)", self.text(site, 16))
        assert m, self.text(site, 16)
        return int(m.group(1))

    def counter(self, site, name):
        m = re.search(r"\n%s\s+(\d+)" % name, self.text(site, 20))
        return int(m.group(1)) if m else 0

    def peer_kept(self, what):
        a, b = self.sites["A"], self.sites["B"]
        for site in (a, b):
            changed = [l for l in site.log().splitlines() if "peer info changed" in l and
                       (ADDR_X in l or "=> %s:%d" % (ADDR_A, PORT) not in l)]
            assert not changed, (what, site.name, changed)
        listed = self.in_site(b, "ipset", "list", "qn_whitelist", check=True).stdout.split()
        assert ADDR_A in listed, (what, listed)
        got = self.pings(20, "0.05")
        assert got == 20, (what, got, b.log()[-3000:])

    # ---- figures ----------------------------------------------------------------------------

    def figures(self, what, flood=None):
        """iperf3 (5 s, A's LAN to B's) and 20 pings, with the flood running meanwhile when given."""
        a, b = self.sites["A"], self.sites["B"]
        server = self.spawn(["ip", "netns", "exec", self.ns_b], "iperf3", "-s", "-1", "-B", LAN["B"])
        self.wait("iperf3 in B", lambda: ":5201" in self.in_site(b, "ss", "-ltn").stdout, 10)
        proc = flood() if flood is not None else None
        try:
            r = self.in_site(a, "iperf3", "-c", LAN["B"], "-B", LAN["A"], "-t", "5", "-J", timeout=60)
            rate = json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"] / 1e6 if r.returncode == 0 else 0.0
            p = self.in_site(a, "ping", "-n", "-q", "-c", "20", "-i", "0.05", "-W", "2", "-I", LAN["A"], LAN["B"],
                             timeout=60)
        finally:
            if proc is not None:
                proc.kill()
                proc.wait()
            server.kill()
            server.wait()
        loss = re.search(r"(\d+)% packet loss", p.stdout)
        rtt = re.search(r"= [\d.]+/([\d.]+)/([\d.]+)/", p.stdout)
        print("BENCH %-38s tcp %7.1f Mbit/s  ping loss %s%%  rtt avg/max %s/%s ms" % (
            what, rate, loss.group(1) if loss else "?", rtt.group(1) if rtt else "-", rtt.group(2) if rtt else "-"),
            flush=True)

    def run_bench(self):
        # X's address in B's filter list, as another link's peer's would be: its floods reach B's
        # datapath. ESP frames carry a fresh sequence number each (the ESP header's at 12 + 20 + 4).
        self.in_site(self.sites["B"], "ipset", "-exist", "add", "qn_whitelist", ADDR_X, check=True)
        floods = (
            ("requests forged from the peer", ADDR_A, PORT, link_request(LINK_ID, 0), None),
            ("keep-alives from X's tunnel port", ADDR_X, PORT, keepalive(LABEL, 1000), None),
            ("keep-alives forged from the peer", ADDR_A, PORT, keepalive(LABEL, 1000), None),
            ("bad-ICV ESP forged from the peer", ADDR_A, PORT, esp_frame(), 36),
            ("bad-ICV ESP from X's tunnel port", ADDR_X, PORT, esp_frame(), 36),
            ("bad-ICV ESP from X's port 53", ADDR_X, 53, esp_frame(), 36),
        )
        self.figures("no flood")
        for what, src, sport, payload, seq_at in floods:
            before = self.text(self.sites["B"], 20)
            self.figures("flood: " + what,
                         lambda: self.x_send(src, sport, ADDR_B, payload, 0, 12, background=True, seq_at=seq_at))
            self.wait("the connection after the flood", lambda: self.pings(3, "0.2") == 3, 30)
            self.figures("after: " + what)
            print("BENCH B's peer-check counters before/after: %s / %s" % (
                re.findall(r"rx_(?:link|conn_ka)_\w+\s+\d+", before),
                re.findall(r"rx_(?:link|conn_ka)_\w+\s+\d+", self.text(self.sites["B"], 20))),
                flush=True)

    # ---- the scenario ---------------------------------------------------------------------

    def scenario(self):
        a, b = self.sites["A"], self.sites["B"]
        self.sites_ready()
        self.step("connection 5 with ESP suite 3 in both sites; CONN_UP from both; pings through it")
        self.add_conns(SUITE, 2000)
        self.both_up()
        self.wait("pings through connection 5", lambda: self.pings(5, "0.1") == 5, 20)
        if self.bench:
            self.run_bench()
            return

        self.step("X: a request of link 7 from its port 53 to each site, and forged from A's port 9999: "
                  "no peer changes, the connection carries every ping")
        for dst in (ADDR_B, ADDR_A):
            self.x_send(ADDR_X, 53, dst, link_request(LINK_ID))
        self.x_send(ADDR_A, 9999, ADDR_B, link_request(LINK_ID), count=5)
        time.sleep(1)
        self.peer_kept("requests from X")
        assert "%s:%d" % (ADDR_A, PORT) in self.text(b, 12, "LinkId=%d" % LINK_ID), self.text(b, 12)

        self.step("fifty keep-alives from X's port 53 leave B's Rx-Loss of connection 5 alone")
        before = self.rx_loss(b)
        self.x_send(ADDR_X, 53, ADDR_B, keepalive(LABEL, 0x7FFFFFFF), count=50)
        time.sleep(1)
        after = self.rx_loss(b)
        assert after <= before + 20, (before, after)
        self.peer_kept("keep-alives from X")

        self.step("a flood of requests forged from A's own address and port: refused past a few a second, "
                  "and the connection carries pings right after it")
        sent = self.x_send(ADDR_A, PORT, ADDR_B, link_request(LINK_ID, 0), count=0, seconds=2)
        self.wait("the refused requests counted in B", lambda: self.counter(b, "rx_link_req_limit_drop") > 0, 10)
        refused = self.counter(b, "rx_link_req_limit_drop")
        assert refused > 0, (sent, self.text(b, 20))
        self.wait("pings through connection 5 after the flood", lambda: self.pings(5, "0.1") == 5, 15)

        self.step("a NAT in A moves the tunnel's source port to %d: B follows once it answers" % NAT_PORT)
        snat = ["POSTROUTING", "-o", LINK_A, "-p", "udp", "--sport", str(PORT), "-j", "SNAT", "--to-source",
                "%s:%d" % (ADDR_A, NAT_PORT)]
        # As a router would, the NAT lets nothing from the WAN reach A's tunnel port itself: what B
        # still sends to A's old source would otherwise make a flow on which A answers untranslated.
        closed = ["PREROUTING", "-i", LINK_A, "-p", "udp", "--dport", str(PORT), "-j", "DROP"]
        self.in_site(a, "iptables", "-t", "nat", "-A", *snat, check=True)
        self.in_site(a, "iptables", "-t", "raw", "-A", *closed, check=True)
        self.flush_conntrack(a)
        self.wait("B's link 7 toward port %d" % NAT_PORT,
                  lambda: "%s:%d" % (ADDR_A, NAT_PORT) in self.text(b, 12, "LinkId=%d" % LINK_ID), 40)
        self.wait("pings through connection 5 behind the NAT", lambda: self.pings(5, "0.2") == 5, 40)
        self.in_site(a, "iptables", "-t", "raw", "-D", *closed, check=True)
        self.in_site(a, "iptables", "-t", "nat", "-D", *snat, check=True)

    def flush_conntrack(self, site):
        """Forgets the site's connection tracking, so that a NAT rule applies to the running flow."""
        code = ("import socket, struct\n"
                "s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12)\n"
                "msg = struct.pack('=BBH', socket.AF_INET, 0, 0)\n"
                "s.send(struct.pack('=IHHII', 16 + len(msg), (1 << 8) | 2, 1 | 4, 1, 0) + msg)\n"
                "s.recv(4096)\n")
        self.in_site(site, "/usr/bin/python3", "-c", code, check=True)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--bench", action="store_true")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        sys.exit(77)
    sys.exit(Scenario(args.quiltnet, args.driver, args.bench).main())

#!/usr/bin/python3
"""End-to-end scenario of a site behind a NAT, on the sites, bridge and third host C (10.203.0.66)
of wan_peer_e2e.py: A reaches the bridge in W through wan_shim (a plain wire whose delay can be
changed) and a NAT in A's namespace translates the source port of its tunnel, 4790, to 40001
(iptables SNAT) from the start; as a router would, the NAT lets no datagram from the WAN reach
A's tunnel port itself, only what its mappings translate. B's link 7 (responder) has A at
10.203.0.1:4790 as its configured peer; it never hears from that port.

Checked:
- link 7 of version 2 with connection 5 (ESP suite 3) comes up through the port translation: B's
  link 7 takes A at 40001, CONN_UP from both sites, pings cross;
- a latency jump (the shim's delay from 0 to 150 ms each way) while pings cross: the loss that
  connection 5 measures in either site stays 0, and B takes every keep-alive of the
  re-measurement that the jump sets off;
- the NAT moves A to 40002 and back to 40001 (a router's port mapping changed, then restored): B
  follows each time and pings cross again;
- from before B's link 7 exists until it is UP, C forges a link request a second from A's
  configured address and port: link 7 still comes up with A at 40001 within the wait (B challenges
  the forged source, nobody there answers, and A's proof takes the link);
- a link request forged from A's configured address and port (sent by C in A's name) while link 7
  is UP: B keeps A at 40001, and pings cross;
- a second site behind A's router (a site that cannot prove, configured at the router's address
  10.203.0.1 as A is, asking for B's link 8 from its own port, which the router translates to
  40003 of A's address): B's link 8 takes it at 40003 and comes UP, while link 7 stays A's at
  40001 and pings cross;
- while the second site holds link 8, C (in B's qn_whitelist, and away from link 8's configured
  address) sends ONE request forged in its exact address and port with the loss marker
  (8000/8000), then asks for link 8 from its own address and echoes its challenges without a
  proof, first on link 8 without keys, then with B's connection 6 (ESP suite 3) over it (a keyed
  link whose peer gives no proof), then on link 8 anew in version 1 without keys: C is challenged,
  the second site is answered in every second after the forged request, link 8 is UP toward it,
  and C is never its peer;
- link 7 anew, of version 1, with connection 5 of version 1 and the SM4 suite 4: it comes up
  through the NAT, follows A to 40002 and back; while A is cut off C (no link's peer, but in B's
  qn_whitelist) asks for link 7 with version-1 requests twice a second and echoes every
  challenge: B's link 7 stays A's, and with A back pings cross;
- B's links 10 and 11 both toward C's one site: C asks for both from its one address and port and
  echoes their challenges; both come UP.
A is off the bridge while each link is configured, so that B's link holds its connection's keys
before it first hears of A.
Needs root; exits 77 (skipped) without it.

    wan_nat_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver \\
        --shim build/tests/stubs/wan_shim
"""

import json
import os
import queue
import re
import signal
import struct
import subprocess
import threading
import time

from datapath_e2e import ADDR6_A, ADDR6_B, ADDR_A, ADDR_B, LINK_A, LINK_B
from netns_scenario import run_scenario
from site_to_site_e2e import IMC_MOD_QNCONN, LAN, OP_ADD_TUNNEL, OP_DEL_TUNNEL, WAN_ID, conn_record, host_order
from tunnel_link_e2e import OP_ADD_LINK
from tunnel_link_e2e import OP_ADD_POPIP, pop_ip
from wan_peer_e2e import C_LINK, C_SITE, OP_DEL_LINK, Scenario as PeerScenario, link_record
from wan_stranger_e2e import ADDR_X, LINK_ID, LINK_X, PORT, link_request

NAT_PORTS = (40001, 40002)
SHIM_A, SHIM_BR = "sa0", "sa1"
JUMP_MS = 150

# C asking for a version-1 link as a site would: from its own tunnel port a Link-Request every
# 0.5 s, and every challenge (Link-Dummy-Request) echoed as the Link-Dummy-Reply a peer sends,
# without any proof; at the end it prints how many challenges it got.
C_V1_SH = r"""
import select, socket, sys, time
me, peer, port, link_id, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((me, port))
req = bytes([0x3A, 0, 0, 0, 0, 0, 0, 0, 0, 0x70]) + bytes(14) + link_id.to_bytes(4, "big") + bytes(8)
challenges = 0
end = time.monotonic() + seconds
next_req = 0.0
while time.monotonic() < end:
    now = time.monotonic()
    if now >= next_req:
        s.sendto(req, (peer, port))
        next_req = now + 0.5
    if select.select([s], [], [], 0.05)[0]:
        d, _ = s.recvfrom(2048)
        if len(d) >= 36 and d[0] == 0x3A and d[8] == 7:
            challenges += 1
            s.sendto(d[:8] + bytes([8]) + d[9:], (peer, port))
print(challenges, flush=True)
"""


# C forging a version-2 link request from A's configured address and port once a second (a raw
# socket writes the source), until killed.
FORGER_SH = r"""
import socket, struct, sys, time
src, sport, dst, dport, payload = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), bytes.fromhex(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, socket.inet_aton(src),
                 socket.inet_aton(dst))
print("ready", flush=True)
while True:
    s.sendto(ip + udp, (dst, 0))
    time.sleep(1)
"""

# The link messages of both wire versions that SITE_SH and TAKER_SH speak.
LINK_WIRE = r"""
def link_request(version, link, loss=0):
    # A Link-Request of the link, its two loss fields (current, smoothed) set to loss.
    both = loss.to_bytes(2, "big") * 2
    if version == 1:
        return bytes([0x3A, 0, 0, 0, 0, 0, 0, 0, 0, 0x70]) + bytes(14) + link.to_bytes(4, "big") + bytes(4) + both
    return bytes([0x40, 9, 0, 0, 33, 0, 0, link, 0, 0, 0, 0]) + bytes(8) + both + bytes(12)

def link_answer(version, d):
    # ("reply" or "challenge", link, the echo of a challenge without a proof) of a frame from the
    # peer; (None, 0, None) for anything else.
    if len(d) < 36:
        return None, 0, None
    if version == 1:
        if d[0] != 0x3A or d[8] not in (1, 7):
            return None, 0, None
        return "reply" if d[8] == 1 else "challenge", int.from_bytes(d[24:28], "big"), d[:8] + bytes([8]) + d[9:]
    if d[4] not in (34, 35):
        return None, 0, None
    return "reply" if d[4] == 34 else "challenge", d[7], d[:4] + bytes([36]) + d[5:]
"""

# A site asking for links as a site would: from its address and tunnel port (with the given
# socket mark, 0 for none) a Link-Request of each link every 0.5 s in the given wire version, and
# every challenge (Link-Dummy-Request) echoed without a proof; each reply and challenge from the
# peer goes to stdout as it comes ("reply|challenge LINK MONOTONIC-TIME"). It ends when stdin
# closes or its time is up.
SITE_SH = LINK_WIRE + r"""
import select, socket, sys, time
me, myport, peer, port, mark, seconds, version = (sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]),
                                                  int(sys.argv[5]), float(sys.argv[6]), int(sys.argv[7]))
links = [int(n) for n in sys.argv[8].split(",")]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if mark:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, mark)
s.bind((me, myport))
reqs = [link_request(version, n) for n in links]
print("ready", flush=True)
end = time.monotonic() + seconds
next_req = 0.0
while time.monotonic() < end:
    now = time.monotonic()
    if now >= next_req:
        for req in reqs:
            s.sendto(req, (peer, port))
        next_req = now + 0.5
    ready = select.select([s, sys.stdin], [], [], 0.05)[0]
    if sys.stdin in ready and not sys.stdin.readline():
        break
    if s in ready:
        what, link, echo = link_answer(version, s.recvfrom(2048)[0])
        if what is not None:
            print("%s %d %.3f" % (what, link, time.monotonic()), flush=True)
            if what == "challenge":
                s.sendto(echo, (peer, port))
"""

# C taking a link from its live peer: ONE link request forged in the peer's exact address and
# port carrying the loss marker (both loss fields 8000), then from its own address and port a
# Link-Request every 0.1 s (and once more right after an echo, at most once a second, so that a
# link it took comes UP at once), every challenge echoed without a proof, all in the given wire
# version. It prints, as JSON, when it sent the forged request (monotonic) and how many
# challenges and replies it got.
TAKER_SH = LINK_WIRE + r"""
import json, select, socket, struct, sys, time
fsrc, fport, dst, dport, link, me, myport, seconds, version = (
    sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], int(sys.argv[7]),
    float(sys.argv[8]), int(sys.argv[9]))
marker = link_request(version, link, 8000)
udp = struct.pack("!HHHH", fport, dport, 8 + len(marker), 0) + marker
ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, socket.inet_aton(fsrc),
                 socket.inet_aton(dst))
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((me, myport))
req = link_request(version, link)
raw.sendto(ip + udp, (dst, 0))
forged = time.monotonic()
got = {"forged": forged, "challenges": 0, "replies": 0}
end = forged + seconds
next_req, quick = 0.0, -1.0
while time.monotonic() < end:
    now = time.monotonic()
    if now >= next_req:
        s.sendto(req, (dst, dport))
        next_req = now + 0.1
    if select.select([s], [], [], 0.02)[0]:
        what, _, echo = link_answer(version, s.recvfrom(2048)[0])
        if what == "challenge":
            got["challenges"] += 1
            s.sendto(echo, (dst, dport))
            if now - quick >= 1:
                s.sendto(req, (dst, dport))
                quick = now
        elif what == "reply":
            got["replies"] += 1
print(json.dumps(got), flush=True)
"""
SITE2_PORT, SITE2_NAT_PORT = 4791, 40003
# The second site's id: its configured address is its router's, A's.
SITE2 = 9
# C's own port when it takes a link; connection 6, with keys, over B's link 8; two links of B
# toward C's one site.
TAKER_PORT, KEYED_LABEL, PAIR_LINKS = 4792, 6, (10, 11)


def link7(responder, version, timeout=3):
    """QN_CONF_LINK of link 7 (C2P, WAN 2, port 4790 both ends) in the given protocol version,
    keep-alive 1 s and the given time-out."""
    flags = (1 << 2) | (1 if responder else 0)
    return struct.pack("<IB3xIBBBBIIHHIIBB2x", LINK_ID << 8, flags, 0, 0, version, WAN_ID, 0, 0, 0, PORT, PORT, 0, 0,
                       1, timeout)


def site2_link_v1(link_id):
    """link_record's link toward the second site in wire version 1."""
    r = bytearray(link_record(link_id, True, SITE2))
    assert r[13] == 2, r.hex()  # its version
    r[13] = 1
    return bytes(r)


def keyed_conn(stamp):
    """B's passive connection 6 over link 8 with the keys of ESP suite 3: nobody asks for it, it
    only gives link 8 keys."""
    r = bytearray(conn_record("B", 3, stamp))
    struct.pack_into("<I", r, 4, KEYED_LABEL)
    struct.pack_into("<I", r, 20, host_order("172.16.1.2"))
    struct.pack_into("<I", r, 40, host_order("172.16.1.1"))
    struct.pack_into("<i", r, 116, C_LINK)
    return bytes(r)


class LiveSite:
    """A SITE_SH run in the background: what the peer sent it is gathered as it comes."""

    def __init__(self, proc):
        self.proc = proc
        assert proc.stdout.readline().strip() == "ready", "site script"
        self.events = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            kind, link, at = line.split()
            with self.lock:
                self.events.append((kind, int(link), float(at)))

    def times(self, kind, link, since=0.0):
        with self.lock:
            return [at for k, n, at in self.events if k == kind and n == link and at >= since]

    def stop(self):
        """Ends the script (stdin closed) and its reader; the counts of what it got by link."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=10)
        with self.lock:
            counts = {}
            for kind, link, _ in self.events:
                counts["%s %d" % (kind, link)] = counts.get("%s %d" % (kind, link), 0) + 1
            return counts


class Scenario(PeerScenario):
    def __init__(self, quiltnet, driver, shim):
        super().__init__(quiltnet, driver)
        self.shim_path = os.path.abspath(shim)
        self.shim_proc = None
        self.shim_delay = 0
        self.nat_port = None

    def setup_links(self):
        """B and C on the bridge in W as before; A's end in W is relayed by wan_shim to a veth
        whose other end is on the bridge."""
        self.run(["ip", "-n", self.ns_w, "link", "add", "br0", "type", "bridge"], check=True)
        self.run(["ip", "-n", self.ns_w, "link", "set", "br0", "up"], check=True)
        self.run(["ip", "-n", self.ns_w, "link", "add", SHIM_A, "type", "veth", "peer", "name", SHIM_BR], check=True)
        self.run(["ip", "-n", self.ns_w, "link", "set", SHIM_BR, "master", "br0", "up"], check=True)
        self.run(["ip", "-n", self.ns_w, "link", "set", SHIM_A, "up"], check=True)
        for ns, link, addr, addr6 in ((self.ns_a, LINK_A, ADDR_A, ADDR6_A), (self.ns_b, LINK_B, ADDR_B, ADDR6_B),
                                      (self.ns_x, LINK_X, ADDR_X, None)):
            port = "w" + link
            self.run(["ip", "-n", ns, "link", "add", link, "type", "veth", "peer", "name", port, "netns", self.ns_w],
                     check=True)
            if link == LINK_A:
                self.run(["ip", "-n", self.ns_w, "link", "set", port, "up"], check=True)
            else:
                self.run(["ip", "-n", self.ns_w, "link", "set", port, "master", "br0", "up"], check=True)
            self.run(["ip", "-n", ns, "addr", "add", addr + "/24", "dev", link], check=True)
            if addr6 is not None:
                self.run(["ip", "-n", ns, "-6", "addr", "add", addr6 + "/64", "dev", link, "nodad"], check=True)
            self.run(["ip", "-n", ns, "link", "set", link, "up"], check=True)

    def shim(self, delay_ms=0):
        """Starts the relay of A's wire, delay_ms each way (0: a plain wire), whose delay jump()
        changes."""
        self.shim_proc = self.spawn(["ip", "netns", "exec", self.ns_w], self.shim_path, "--if-a", "w" + LINK_A,
                                    "--if-b", SHIM_A, "--delay-ab", str(delay_ms), "--delay-ba", str(delay_ms),
                                    "--delay-next-ab", str(JUMP_MS), "--delay-next-ba", str(JUMP_MS))
        assert self.shim_proc.stdout.readline().strip() == "ready", "wan_shim"
        self.shim_delay = delay_ms

    def jump(self, delay_ms):
        """The relay's delay each way becomes delay_ms (0 or JUMP_MS) on a wire that stays up: a
        restart of the relay cuts A off for as long as the restart takes, which a busy machine
        stretches, and a cut of 1.4 s already cost more than 20 of the pings that follow. Returns
        once the relay says new frames take it."""
        if delay_ms == self.shim_delay:
            return
        lines = self.stamp_lines(self.shim_proc)
        self.shim_proc.send_signal(signal.SIGUSR2)
        want = "delay ab=%d ba=%d" % (delay_ms, delay_ms)
        deadline = time.monotonic() + 10
        while True:
            left = deadline - time.monotonic()
            assert left > 0, "the relay never said: " + want
            try:
                _, line = lines.get(timeout=left)
            except queue.Empty:
                continue
            assert line, "the relay ended"
            if line.strip() == want:
                break
        self.shim_delay = delay_ms

    def cut_a(self, cut):
        """Takes A's wire off the bridge (A falls silent and hears nothing), or puts it back."""
        args = ["nomaster"] if cut else ["master", "br0", "up"]
        self.run(["ip", "-n", self.ns_w, "link", "set", SHIM_BR] + args, check=True)

    def nat(self, port):
        """A's tunnel port leaves translated to port (replacing the translation before)."""
        rule = ["POSTROUTING", "-o", LINK_A, "-p", "udp", "--sport", str(PORT), "-j", "SNAT", "--to-source"]
        a = self.sites["A"]
        if self.nat_port is not None:
            self.in_site(a, "iptables", "-t", "nat", "-D", *rule, "%s:%d" % (ADDR_A, self.nat_port), check=True)
        self.in_site(a, "iptables", "-t", "nat", "-A", *rule, "%s:%d" % (ADDR_A, port), check=True)
        self.nat_port = port
        self.flush_conntrack(a)

    def b_peer(self):
        """B's link 7 as its link text shows it."""
        return self.text(self.sites["B"], 12, "LinkId=%d" % LINK_ID)

    def follows(self, port, what):
        """B's link 7 UP with A at the port, and pings through connection 5."""
        want = "%s:%d" % (ADDR_A, port)
        try:
            self.wait("B's link 7 UP toward port %d (%s)" % (port, what),
                      lambda: (lambda t: want in t and "State: UP" in t)(self.b_peer()), 40)
        except AssertionError:
            b = self.sites["B"]
            print("B's link 7:\n%s\nB's counters:\n%s\nB's log on links:\n%s" % (
                self.b_peer(), self.text(b, 20),
                "\n".join(l for l in b.log().splitlines() if "link" in l.lower())[-5000:]), flush=True)
            raise
        self.wait("pings through connection 5 (%s)" % what, lambda: self.pings(3, "0.2") == 3, 40)

    def answered(self, count, interval):
        """Echo replies A gets from B's LAN address for count pings from its own, each awaited
        until a deadline rather than for 2 round trips after the last request (what a busy
        machine holds back longer would read as lost)."""
        deadline = int(count * float(interval)) + 10
        r = self.in_site(self.sites["A"], "ping", "-n", "-q", "-c", str(count), "-i", interval, "-w", str(deadline),
                         "-I", LAN["A"], LAN["B"], timeout=deadline + 30)
        m = re.search(r"(\d+) received", r.stdout)
        assert m, r.stdout + r.stderr
        return int(m.group(1))

    def losses(self):
        """(smoothed, real-time) Rx-Loss of connection 5 in A and in B, in permille."""
        out = {}
        for name in ("A", "B"):
            m = re.search(r"Rx-Loss\(sm/rt\): (\d+),(\d+)", self.text(self.sites[name], 16))
            assert m, self.text(self.sites[name], 16)
            out[name] = (int(m.group(1)), int(m.group(2)))
        return out

    def kept_from_taker(self, site2, what, version=2):
        """C sends one request forged in the second site's name on link 8 with the loss marker, then
        asks for link 8 from its own address and echoes its challenges for a few seconds, all in
        link 8's wire version: the second site, asking twice a second, is answered in every second
        from half a second after the forged request on, link 8 is UP toward it, and C is never its
        peer."""
        b = self.sites["B"]
        live, taker = "%s:%d" % (ADDR_A, SITE2_NAT_PORT), "%s:%d" % (ADDR_X, TAKER_PORT)
        r = self.run(["ip", "netns", "exec", self.ns_x, "/usr/bin/python3", "-c", TAKER_SH, ADDR_A,
                      str(SITE2_NAT_PORT), ADDR_B, str(PORT), str(C_LINK), ADDR_X, str(TAKER_PORT), "3.6",
                      str(version)], timeout=30)
        assert r.returncode == 0, r.stderr
        got = json.loads(r.stdout)
        forged = got["forged"]
        windows = [(forged + 0.5 + k, forged + 1.5 + k) for k in range(3)]

        def answered():
            replies = site2.times("reply", C_LINK, forged)
            return all(any(lo <= at < hi for at in replies) for lo, hi in windows)
        try:
            self.wait("the second site answered in each second after the forged request (%s)" % what, answered, 3)
            self.wait("B's link 8 UP toward the second site at %s (%s)" % (live, what),
                      lambda: (lambda t: live in t and "State: UP" in t)(self.text(b, 12, "LinkId=%d" % C_LINK)), 3)
        except AssertionError:
            print("%s: C got %s; the second site's replies since the forged request (s): %s\nB's link 8:\n%s" % (
                what, got, ["%.2f" % (at - forged) for at in site2.times("reply", C_LINK, forged)],
                self.text(b, 12, "LinkId=%d" % C_LINK)), flush=True)
            raise
        print("%s: C got %d challenges and %d replies" % (what, got["challenges"], got["replies"]), flush=True)
        # Each of C's requests draws a challenge: C reaches B's link 8, and what it echoes counts.
        assert got["challenges"] > 0, (what, "C was never challenged", got)
        assert got["replies"] == 0, (what, got)
        assert taker not in self.text(b, 12, "LinkId=%d" % C_LINK), what
        changed = [l for l in b.log().splitlines() if "peer info changed" in l and "=> " + taker in l]
        assert not changed, (what, changed)

    def links(self, version):
        for site in self.sites.values():
            self.link_imc(site, OP_ADD_LINK, link7(site.name == "B", version))

    def scenario(self):
        a, b = self.sites["A"], self.sites["B"]
        self.shim()
        self.nat(NAT_PORTS[0])
        # What B sends to A's configured port (a challenge of a source forged there) would otherwise
        # reach A's tunnel port, and A's answer would leave untranslated on that flow's entry.
        self.in_site(a, "iptables", "-t", "raw", "-A", "PREROUTING", "-i", LINK_A, "-p", "udp", "--dport", str(PORT),
                     "-j", "DROP", check=True)
        # A is off the bridge while the sites are configured: B's link 7 holds the keys of
        # connection 5 before it first hears of A.
        self.cut_a(True)
        self.sites_ready()
        self.step("C forges a link request a second from A's configured address and port from before link 7 "
                  "exists; link 7 (version 2) in both sites with the time-out of 3 s, connection 5 with ESP suite "
                  "3, then A on the bridge: it comes up through the port translation")
        forger = self.spawn(["ip", "netns", "exec", self.ns_x], "/usr/bin/python3", "-c", FORGER_SH, ADDR_A,
                            str(PORT), ADDR_B, str(PORT), link_request(LINK_ID, 0).hex())
        assert forger.stdout.readline().strip() == "ready", "forger"
        try:
            time.sleep(2)
            self.links(2)
            self.add_conns(3, 2000)
            time.sleep(3)
            self.cut_a(False)
            self.both_up()
            self.follows(NAT_PORTS[0], "through the NAT, a forger asking in A's name")
        finally:
            forger.kill()
            forger.wait()
        assert "%s:%d" % (ADDR_A, PORT) not in self.b_peer(), self.b_peer()

        self.step("a latency jump of %d ms each way while pings cross: connection 5 measures no loss" % JUMP_MS)
        self.pings(100)
        refused = self.counter(b, "rx_conn_ka_limit_drop")
        self.jump(JUMP_MS)
        # While 200 pings cross, the real-time loss of each new loss sample is watched (the figures
        # read first are those of the last sample before the jump): the samples come every 100
        # packets or so, and one packet still on its way when a keep-alive overtakes it reads as
        # 10 permille.
        stale = self.losses()
        # With a deadline ping waits for every answer (until then) instead of 2 round trips after
        # the last request: an answer that a busy machine holds back still counts.
        ping = self.spawn(a.prefix(), "ping", "-n", "-q", "-c", "200", "-i", "0.05", "-w", "20", "-I", LAN["A"],
                          LAN["B"])
        worst, sampled = {"A": 0, "B": 0}, set()
        while ping.poll() is None:
            for name, figures in self.losses().items():
                if name in sampled or figures != stale[name]:
                    sampled.add(name)
                    worst[name] = max(worst[name], figures[1])
            time.sleep(0.2)
        out = ping.stdout.read()
        got = int(re.search(r"(\d+) received", out).group(1))
        refused = self.counter(b, "rx_conn_ka_limit_drop") - refused
        print("worst real-time loss of connection 5 (permille) %s; %d keep-alives past B's limit; %d of 200 pings" % (
            worst, refused, got), flush=True)
        assert got >= 190, out
        assert refused == 0, "a re-measurement's keep-alives are all taken"
        assert max(worst.values()) <= 30, worst
        self.jump(0)

        for port in (NAT_PORTS[1], NAT_PORTS[0]):
            self.step("the NAT moves A to %d: B follows" % port)
            self.nat(port)
            self.follows(port, "moved to %d" % port)

        self.step("a request forged from A's configured address and port while link 7 is UP: B keeps A at %d"
                  % NAT_PORTS[0])
        # Each draws a challenge toward A's configured address and port at most (no state, no reply),
        # which A's router drops.
        self.x_send(ADDR_A, PORT, ADDR_B, link_request(LINK_ID, 0), count=5)
        time.sleep(2)
        assert "%s:%d" % (ADDR_A, NAT_PORTS[0]) in self.b_peer(), self.b_peer()
        assert self.answered(5, "0.1") == 5

        self.step("a second site behind A's router asks for B's link 8 from %s:%d: B takes it there, and "
                  "link 7 stays A's" % (ADDR_A, SITE2_NAT_PORT))
        # A site behind A's router is configured at the router's address; C, which takes the link
        # of a peer standing elsewhere from the configured address, stands away from it here.
        code, _ = self.site_imc(b, IMC_MOD_QNCONN, OP_ADD_POPIP, pop_ip(SITE2, ADDR_A))
        assert code == 0, code
        self.link_imc(b, OP_ADD_LINK, link_record(C_LINK, True, SITE2))
        self.in_site(b, "ipset", "-exist", "add", "qn_whitelist", ADDR_X, check=True)
        snat = ["POSTROUTING", "-o", LINK_A, "-p", "udp", "--sport", str(SITE2_PORT), "-j", "SNAT", "--to-source",
                "%s:%d" % (ADDR_A, SITE2_NAT_PORT)]
        # Its answers carry the bypass mark too before A's datapath would see them.
        mark = ["PREROUTING", "-i", LINK_A, "-p", "udp", "--dport", str(SITE2_NAT_PORT), "-j", "MARK", "--set-mark",
                "999"]
        self.in_site(a, "iptables", "-t", "nat", "-A", *snat, check=True)
        self.in_site(a, "iptables", "-t", "mangle", "-I", *mark[:1], "1", *mark[1:], check=True)
        site2 = LiveSite(self.spawn(a.prefix(), "/usr/bin/python3", "-c", SITE_SH, ADDR_A, str(SITE2_PORT), ADDR_B,
                                    str(PORT), "999", "60", "2", str(C_LINK)))
        try:
            want = "%s:%d" % (ADDR_A, SITE2_NAT_PORT)
            self.wait("B's link 8 UP toward the second site at %s" % want,
                      lambda: (lambda t: want in t and "State: UP" in t)(self.text(b, 12, "LinkId=%d" % C_LINK)), 15)
            assert "%s:%d" % (ADDR_A, NAT_PORTS[0]) in self.b_peer(), self.b_peer()
            assert self.answered(5, "0.1") == 5

            self.step("C forges one request with the loss marker in the second site's name on link 8 (no keys), "
                      "then asks for link 8 from %s:%d and echoes its challenges: the second site keeps it"
                      % (ADDR_X, TAKER_PORT))
            self.kept_from_taker(site2, "link 8 without keys")

            self.step("the same with connection 6 (ESP suite 3) over B's link 8, whose peer gives no proof: the "
                      "second site keeps it")
            code, _ = self.site_imc(b, IMC_MOD_QNCONN, OP_ADD_TUNNEL, keyed_conn(2100))
            assert code == 0, code
            try:
                # A held peer of a keyed link is asked for its proof once a second.
                start = time.monotonic()
                self.wait("B asking the second site for its proof on keyed link 8",
                          lambda: site2.times("challenge", C_LINK, start), 5)
                self.kept_from_taker(site2, "link 8 with keys, its peer not proving")
            finally:
                code, _ = self.site_imc(b, IMC_MOD_QNCONN, OP_DEL_TUNNEL, keyed_conn(2200))
                assert code == 0, code

            self.step("link 8 anew in version 1 (no keys), the second site asking in version 1: C's one forged "
                      "request with the loss marker and its asking from %s:%d leave it the second site's"
                      % (ADDR_X, TAKER_PORT))
            print("the second site got %s" % site2.stop(), flush=True)
            self.link_imc(b, OP_DEL_LINK, link_record(C_LINK, True, SITE2))
            self.link_imc(b, OP_ADD_LINK, site2_link_v1(C_LINK))
            site2 = LiveSite(self.spawn(a.prefix(), "/usr/bin/python3", "-c", SITE_SH, ADDR_A, str(SITE2_PORT),
                                        ADDR_B, str(PORT), "999", "60", "1", str(C_LINK)))
            self.wait("B's link 8 of version 1 UP toward the second site at %s" % want,
                      lambda: (lambda t: want in t and "State: UP" in t)(self.text(b, 12, "LinkId=%d" % C_LINK)), 15)
            self.kept_from_taker(site2, "link 8 of version 1 without keys", version=1)
        finally:
            print("the second site got %s" % site2.stop(), flush=True)
            self.in_site(a, "iptables", "-t", "nat", "-D", *snat)
            self.in_site(a, "iptables", "-t", "mangle", "-D", *mark)
        self.link_imc(b, OP_DEL_LINK, link_record(C_LINK, True, SITE2))

        self.step("link 7 anew in version 1, connection 5 in version 1 with the SM4 suite 4, configured while A "
                  "is cut off: it comes up through the NAT and follows A to %d and back" % NAT_PORTS[1])
        self.cut_a(True)
        self.del_conns(2500)
        for site in self.sites.values():
            self.link_imc(site, OP_DEL_LINK, link7(site.name == "B", 2))
        self.links(1)
        self.add_conns(4, 3000, version=1)
        self.cut_a(False)
        self.both_up()
        self.follows(NAT_PORTS[0], "version 1 through the NAT")
        for port in (NAT_PORTS[1], NAT_PORTS[0]):
            self.nat(port)
            self.follows(port, "version 1 moved to %d" % port)

        self.step("A cut off: C, in B's qn_whitelist but no link's peer, asks for link 7 and echoes every "
                  "challenge; B's link 7 stays A's")
        self.in_site(b, "ipset", "-exist", "add", "qn_whitelist", ADDR_X, check=True)
        self.cut_a(True)
        self.c_asks(C_V1_SH, [ADDR_X, ADDR_B, str(PORT), str(LINK_ID), "8"])
        assert "%s:%d" % (ADDR_A, NAT_PORTS[0]) in self.b_peer(), self.b_peer()
        self.cut_a(False)
        self.wait("pings through connection 5 after A's return", lambda: self.pings(3, "0.2") == 3, 40)

        # Last, as C here rightly becomes the peer of two links: the steps before check B's whole
        # log for C as a new peer.
        self.step("B's links %d and %d both toward C's site at %s:%d: C asks for both from there and echoes its "
                  "challenges; both come UP" % (PAIR_LINKS + (ADDR_X, PORT)))
        code, _ = self.site_imc(b, IMC_MOD_QNCONN, OP_ADD_POPIP, pop_ip(C_SITE, ADDR_X))
        assert code == 0, code
        for link_id in PAIR_LINKS:
            self.link_imc(b, OP_ADD_LINK, link_record(link_id, True, C_SITE))
        c_site = LiveSite(self.spawn(["ip", "netns", "exec", self.ns_x], "/usr/bin/python3", "-c", SITE_SH, ADDR_X,
                                     str(PORT), ADDR_B, str(PORT), "0", "60", "2", ",".join(map(str, PAIR_LINKS))))
        try:
            want = "%s:%d" % (ADDR_X, PORT)
            for link_id in PAIR_LINKS:
                try:
                    self.wait("B's link %d UP toward C at %s" % (link_id, want),
                              lambda: (lambda t: want in t and "State: UP" in t)(
                                  self.text(b, 12, "LinkId=%d" % link_id)), 10)
                except AssertionError:
                    print("B's links:\n%s" % "\n".join(self.text(b, 12, "LinkId=%d" % n) for n in PAIR_LINKS),
                          flush=True)
                    raise
        finally:
            print("C got %s" % c_site.stop(), flush=True)
        for link_id in PAIR_LINKS:
            self.link_imc(b, OP_DEL_LINK, link_record(link_id, True, C_SITE))


if __name__ == "__main__":
    run_scenario(Scenario, paths=("driver", "shim"))

#!/usr/bin/python3
"""End-to-end scenario of a site-to-site connection over a tunnel link: the real `quiltnet` runs in
namespace A as the active end, a Python raw peer in B answers as the passive end. The agent's own
calls (through `qn_agent_driver`) put A's served interface in as WAN 2; the point of presence, the
link and the connection (suite 1, AES-256, persistent) are records packed here with `struct` and
sent on IMC module 3 (ops 9, 13, 18).

Checked: A's probe requests (next header 49) reach B, carrying the connection's parameter
extension; B's probe reply (50) makes A open the connection's engine tunnels: a SYN on the TCP and
on the NON-TCP half, each with window 63473 and the tunnel option; while B leaves them unanswered
the connection is not UP; B's SYN-ACKs, acknowledged by A on each tunnel, bring it UP: CONN_UP
(type 0) from A on the notify listener, repeated, none after the acknowledgement of its value on
dispatch module 2; keepalives (65) flow and B echoes them; B silent: KEEPALIVE_TIMEOUT (type 2),
then, persistent while no controller is connected, A probes again and B's reply brings it UP
again; a delete (op 19) stops A's keepalives. No log holds the key, and B opens every tunnel
segment A sends. Needs root; exits 77 (skipped) without.

    site_conn_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import argparse
import os
import re
import select
import struct
import sys
import time

from agent_driver import AgentDriver
from datapath_e2e import ADDR_A, ADDR_B, CHANNELS, LINK_A, OWNER_UID
from tunnel_link_e2e import Scenario as LinkScenario, link, notice, pop_ip

IMC_MOD_QNCONN = 3
OP_ADD_POPIP, OP_ADD_LINK, OP_GET_LINK_ALL, OP_ADD_TUNNEL, OP_DEL_TUNNEL = 9, 13, 17, 18, 19
DISPATCH_MOD_QNCONN, TYPE_STATE = 2, 240
CONN_UP, CONN_KEEPALIVE_TIMEOUT = 0, 2
WAN_ID, LINK_ID, PORT, LABEL = 2, 7, 4790, 5
KEY = bytes(range(0x41, 0x61))  # 32 bytes
LTT_A, LTT_B = "172.16.0.1", "172.16.0.2"  # the engine tunnels' addresses

# The passive end in B: answers link requests (33) with replies (34), probe requests (49) with
# probe replies (50), echoes keepalives (65) as the passive end does, and is the passive end of the
# connection's engine tunnels: their segments come as payloads (next header 4) encrypted with the
# connection's key (AES-256, each block alone, padded to the block with the pad length last); B
# answers each tunnel SYN with a SYN-ACK that announces a tunnel (window 63473 and the tunnel
# option) and acknowledges what A sends on each tunnel. It prints "rx <next header>" for every
# datagram, "syn <source port> <destination port> <window> <options hex>" for every tunnel SYN and
# "established <source port> <destination port>" when A acknowledges B's SYN-ACK; it obeys
# "silent" and "talk" (all answers), "hold" and "answer" (the SYN-ACKs) on its standard input,
# answering "ok <command>". The key comes first on the standard input.
PEER = r"""
import os, select, socket, struct, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
aes = Cipher(algorithms.AES(bytes.fromhex(sys.stdin.readline().strip())), modes.ECB())
local, remote = socket.inet_aton(sys.argv[3]), socket.inet_aton(sys.argv[4])
print("ready", flush=True)
talk, answer, sent, tunnels = True, True, 0, {}
SYN, RST, ACK, FIN = 0x02, 0x04, 0x10, 0x01
# MSS 1400, no-operation, window scale 7, two no-operations, SACK permitted, tunnel option
# (experimental kind 254, "OV", version 2), end of options.
OPTIONS = bytes([2, 4, 0x05, 0x78, 1, 3, 3, 7, 1, 1, 4, 2, 254, 6, 0x4F, 0x56, 0x80, 0x00, 0, 0])

def csum(data):
    if len(data) % 2:
        data += b"\0"
    t = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while t >> 16:
        t = (t & 0xFFFF) + (t >> 16)
    return t

def tcp(sport, dport, seq, ack, flags, win, opts=b""):
    h = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                    (20 + len(opts)) // 4 << 4, flags, win, 0, 0) + opts
    c = 0xFFFF & ~csum(local + remote + struct.pack("!BBH", 0, 6, len(h)) + h)
    return h[:16] + struct.pack("!H", c) + h[18:]

def seal(hdr, seg):
    pad = 16 - len(seg) % 16
    e = aes.encryptor()
    return hdr + e.update(seg + bytes(pad - 1) + bytes([pad])) + e.finalize()

def unseal(body):
    if not body or len(body) % 16:
        return None
    d = aes.decryptor()
    p = d.update(body) + d.finalize()
    return p[:-p[-1]] if 1 <= p[-1] <= 16 else None

def tunnel(d, a):
    hl = d[1] * 4
    seg = unseal(d[hl:])
    if seg is None or len(seg) < 20:
        print("bad tunnel segment", flush=True)
        return
    sport, dport, seq, ack, off, flags, win = struct.unpack_from("!HHIIBBH", seg)
    doff = (off >> 4) * 4
    data = seg[doff:]
    hdr = bytearray(d[:12])
    hdr[0] |= 0x10
    hdr[1] = 3
    if flags & SYN and not flags & ACK:
        print("syn %d %d %d %s" % (sport, dport, win, seg[20:doff].hex() or "-"), flush=True)
        t = tunnels.get((sport, dport))
        if t is None or t["irs"] != seq:
            t = tunnels[(sport, dport)] = {"irs": seq, "iss": int.from_bytes(os.urandom(4), "big"),
                                           "rcv": seq + 1}
        if talk and answer:
            s.sendto(seal(bytes(hdr), tcp(dport, sport, t["iss"], t["rcv"], SYN | ACK, 63473, OPTIONS)), a)
        return
    t = tunnels.get((sport, dport))
    if t is None or flags & RST:
        return
    if flags & ACK and ack == (t["iss"] + 1) & 0xFFFFFFFF and not t.get("up"):
        t["up"] = True
        print("established %d %d" % (sport, dport), flush=True)
    if seq == t["rcv"] & 0xFFFFFFFF:
        t["rcv"] += len(data) + (1 if flags & FIN else 0)
    if talk and (data or flags & FIN):
        s.sendto(seal(bytes(hdr), tcp(dport, sport, t["iss"] + 1, t["rcv"], ACK, 0xFFFF)), a)

while True:
    r, _, _ = select.select([s, sys.stdin], [], [])
    if sys.stdin in r:
        line = sys.stdin.readline().split()
        if not line:
            break
        if line[0] in ("silent", "talk"):
            talk = line[0] == "talk"
        elif line[0] in ("hold", "answer"):
            answer = line[0] == "answer"
        print("ok " + line[0], flush=True)
        continue
    d, a = s.recvfrom(4096)
    if len(d) < 36:
        continue
    nh = d[4]
    print("rx %d" % nh, flush=True)
    if nh == 4:
        tunnel(d, a)
        continue
    if not talk:
        continue
    if nh == 33:
        sent += 1
        reply = bytearray(d[:36])
        reply[4] = 34
        struct.pack_into(">I", reply, 16, sent)
        struct.pack_into(">HH", reply, 20, 0, 0)
        s.sendto(bytes(reply), a)
    elif nh == 49 and len(d) >= 12 + 40 + 16 + 64 + 36 + 64:
        reply = bytearray(d)
        reply[0] |= 0x10
        reply[4] = 50
        e2 = 12 + 40 + 16 + 64 + 36
        reply[e2 + 8:e2 + 12], reply[e2 + 12:e2 + 16] = d[e2 + 12:e2 + 16], d[e2 + 8:e2 + 12]
        reply[e2 + 16:e2 + 32], reply[e2 + 32:e2 + 48] = d[e2 + 32:e2 + 48], d[e2 + 16:e2 + 32]
        s.sendto(bytes(reply), a)
    elif nh == 65:
        reply = bytearray(d)
        reply[0] |= 0x10
        s.sendto(bytes(reply), a)
"""


def conn_record(label, wan_id, link_id, stamp):
    """QN_CONF_CONN (624 bytes) of an active, persistent C2C connection of suite 1 (AES-256) over
    one link, one TCP and one UDP engine tunnel, keep-alive 1 s, time-out 3 s."""
    r = bytearray(624)
    struct.pack_into("<IIIII", r, 0, 0, label, 0, wan_id, 0)
    struct.pack_into("<I", r, 20, 0xAC100001)  # engine-tunnel addresses 172.16.0.1 -> .2
    struct.pack_into("<I", r, 40, 0xAC100002)
    struct.pack_into("<IIBBHI", r, 100, 9, 0, 1, 2, 0x0008, 77)
    struct.pack_into("<i", r, 116, link_id)
    struct.pack_into("<BBBBBB", r, 140, 1, 1, 3, 1, 1, 0)
    struct.pack_into("<IIBB", r, 148, 1, 1, len(KEY), 0)
    r[194:194 + len(KEY)] = KEY
    struct.pack_into("<HH", r, 522, 100, 0)
    struct.pack_into("<Q", r, 552, stamp)
    return bytes(r)


def tcp_options(raw):
    """(kind, value) of each option of a TCP header's option bytes; None for a malformed list."""
    out, i = [], 0
    while i < len(raw) and raw[i] != 0:
        if raw[i] == 1:
            i += 1
            continue
        if i + 2 > len(raw) or raw[i + 1] < 2 or i + raw[i + 1] > len(raw):
            return None
        out.append((raw[i], raw[i + 2:i + raw[i + 1]]))
        i += raw[i + 1]
    return out


class Scenario(LinkScenario):
    def peer_read(self, peer, want, timeout):
        """Reads B's lines until want(line) holds; keeps the tunnel SYNs and bad tunnel segments B
        reports on the way."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([peer.stdout], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                continue
            line = peer.stdout.readline().strip()
            if line.startswith("established "):
                self.established.add(int(line.split()[1]))
            elif line.startswith("syn "):
                sport, dport, win, opts = line.split()[1:]
                self.syns.append((int(sport), int(dport), int(win), b"" if opts == "-" else bytes.fromhex(opts)))
            elif line == "bad tunnel segment":
                self.bad_segments += 1
            if want(line):
                return True
        return False

    def peer_saw(self, peer, nh, timeout):
        return self.peer_read(peer, lambda line: line == "rx %d" % nh, timeout)

    def conn_notices(self, listener, want, timeout):
        """Reads the notify client until want(notices of the connection) holds."""
        def keep(mod, typ, body):
            if (mod, typ) == (DISPATCH_MOD_QNCONN, TYPE_STATE):
                n = notice(bytes.fromhex(body))
                if n[1] == LABEL and n[0] < 32:
                    return (self.arrival, n[0], n[2], body)
            return None

        def seen_text(seen):
            return "connection notices seen: %s\nthe datapath's lines:\n%s" % (
                seen, "\n".join(l for l in self.log().splitlines() if "{0:5:0}" in l or "probe" in l)[-3000:])
        return self.read_notify(listener, want, timeout, keep, seen_text, frames_only=False)

    def scenario(self):
        self.syns, self.established, self.bad_segments = [], set(), 0
        self.step("the daemon starts in A and starts the datapath")
        r = self.q("-p", self.work, "-o", "%d:%d" % (OWNER_UID, OWNER_UID))
        assert r.returncode == 0, "daemon start: %d %s" % (r.returncode, r.stderr)
        self.wait("quiltnet_serviced", lambda: self.procs("quiltnet_servic"), 5)
        r = self.q("-S", "SN-site-e2e", "-T", "token-site-e2e", "-D", "start")
        assert r.returncode == 0, "start: %d %s %s" % (r.returncode, r.stdout, r.stderr)
        self.wait("the datapath's poll loop", lambda: "<Info>Datapath start to run" in self.log(), 30)
        m = re.search(r"dispatch config=(\d+), notify=(\d+), imc config=(\d+)", self.log("quiltnet_serviced.log"))
        assert m is not None, self.log("quiltnet_serviced.log")
        dispatch_port, notify_port, port = int(m.group(1)), int(m.group(2)), int(m.group(3))
        self.wait("the IMC server", lambda: self.imc(port, IMC_MOD_QNCONN, OP_GET_LINK_ALL)[0] == 0, 10)

        self.step("A's served interface becomes WAN 2 through the agent's calls; bypass removed")
        self.d = AgentDriver(self.netns_exec(self.ns_a), self.driver_path, os.path.join(self.work, "driver_agent.log"),
                             ports=(dispatch_port, notify_port, port))
        rc, out = self.d.call("QN_RTCInit " + os.path.join(self.work, "driver_agent.log"))
        assert rc == 0, (rc, out)
        rc, out = self.d.call("QN_NetioOneStaticInterfaceAddByIpv4 IfName=%s Ip=%s/24" % (LINK_A, ADDR_A))
        assert rc == 0, (rc, out)
        rc, out = self.d.call("QN_RtcNetioWanAdd WanId=%d PhyIfName=%s Priority=1" % (WAN_ID, LINK_A))
        assert rc == 0, (rc, out)
        self.wait("the rules of the served interface",
                  lambda: any(LINK_A in r for r in self.rules("iptables-save", "mangle")), 10)
        for tool in ("iptables", "ip6tables"):
            for chain in ("INPUT", "OUTPUT"):
                self.a(tool, "-t", "mangle", "-D", chain, "-j", "ACCEPT", check=True)

        self.step("the passive end in B, a notify client in A, the POP, the link and the connection")
        peer = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", PEER, ADDR_B, str(PORT),
                          LTT_B, LTT_A)
        # The key goes on the standard input: never on a command line.
        self.peer_cmd(peer, KEY.hex())
        assert peer.stdout.readline().strip() == "ready"
        listener = self.spawn(self.netns_exec(self.ns_a), *(CHANNELS + ["notify", str(notify_port), "300"]))
        self.stamp_lines(listener)
        assert self.imc(port, IMC_MOD_QNCONN, OP_ADD_POPIP, pop_ip(0, ADDR_B))[0] == 0
        code, ack = self.imc(port, IMC_MOD_QNCONN, OP_ADD_LINK, link(LINK_ID, WAN_ID, PORT, 0))
        assert code == 0, (code, ack.hex())
        assert self.peer_saw(peer, 33, 10), "no link request reached B"
        self.peer_cmd(peer, "hold")
        code, ack = self.imc(port, IMC_MOD_QNCONN, OP_ADD_TUNNEL, conn_record(LABEL, WAN_ID, LINK_ID, 1000))
        assert code == 0, (code, ack.hex(), self.log()[-2000:])

        self.step("probe requests (49) reach B; its reply (50) makes A open the connection's engine tunnels:"
                  " a SYN on each half with window 63473 and the tunnel option")
        assert self.peer_saw(peer, 49, 10), "no probe request reached B"
        halves = lambda: {sport & 0x40 for sport, _, _, _ in self.syns}
        assert self.peer_read(peer, lambda _: halves() == {0, 0x40}, 15), "tunnel SYNs seen: %s" % self.syns
        for sport, dport, win, opts in self.syns:
            assert sport == dport and win == 63473, (sport, dport, win)
            listed = tcp_options(opts)
            assert len(opts) == 20 and listed is not None, opts.hex()
            assert (254, bytes([0x4F, 0x56, 0x80, 0x00])) in listed, opts.hex()
            assert [len(v) for k, v in listed if k == 2] == [2], opts.hex()

        self.step("with the tunnel SYNs unanswered the connection does not go UP")
        early = []
        try:
            early = self.conn_notices(listener, lambda s: any(t == CONN_UP for _, t, _, _ in s), 5)
        except AssertionError:
            pass
        assert not [n for n in early if n[1] == CONN_UP], "CONN_UP before the tunnels: %s" % early

        self.step("B's SYN-ACKs establish every engine tunnel and bring the connection UP: CONN_UP")
        self.peer_cmd(peer, "answer")
        seen = self.conn_notices(listener, lambda s: any(t == CONN_UP for _, t, _, _ in s), 40)
        first = [n for n in seen if n[1] == CONN_UP][0]
        assert self.peer_read(peer, lambda _: self.established >= {p for p, _, _, _ in self.syns}, 10), (
            "tunnels A acknowledged: %s of %s" % (self.established, self.syns))
        assert self.peer_saw(peer, 65, 10), "no keepalive reached B"

        self.step("unacknowledged, CONN_UP is repeated with the same value")
        again = [n for n in self.conn_notices(listener, lambda s: any(t == CONN_UP for _, t, _, _ in s), 15)
                 if n[1] == CONN_UP][0]
        assert again[2] == first[2], (first[:3], again[:3])
        assert "up notify timeout, re-notify again!" in self.log()
        self.step("the acknowledgement of that value on dispatch module 2 ends the repetition")
        rep = self.channel("dispatch", dispatch_port, DISPATCH_MOD_QNCONN, TYPE_STATE, payload=bytes.fromhex(again[3]))
        assert rep["reply"] is not None, rep
        more = []
        try:
            more = self.conn_notices(listener, lambda s: any(t == CONN_UP for _, t, _, _ in s), 25)
        except AssertionError:
            pass
        assert not [n for n in more if n[1] == CONN_UP], "CONN_UP after the acknowledgement: %s" % more

        self.step("B silent: KEEPALIVE_TIMEOUT; persistent, A probes again and B's reply brings it UP")
        self.peer_cmd(peer, "silent")
        self.conn_notices(listener, lambda s: any(t == CONN_KEEPALIVE_TIMEOUT for _, t, _, _ in s), 20)
        self.peer_cmd(peer, "talk")
        self.conn_notices(listener, lambda s: any(t == CONN_UP for _, t, _, _ in s), 30)

        self.step("a delete of the connection stops its keepalives")
        code, _ = self.imc(port, IMC_MOD_QNCONN, OP_DEL_TUNNEL, conn_record(LABEL, WAN_ID, LINK_ID, 2000))
        assert code == 0, code
        time.sleep(2)
        # Everything B printed before its answer to this command is older than the pause.
        self.peer_cmd(peer, "mark")
        while peer.stdout.readline().strip() != "ok mark":
            pass
        late = []
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            if select.select([peer.stdout], [], [], 0.2)[0]:
                late.append(peer.stdout.readline().strip())
        assert "rx 65" not in late, late

        self.step("no log holds the key")
        for name in ("quiltnet_datapath.log", "quiltnet_serviced.log"):
            text = self.log(name)
            assert KEY.hex() not in text and KEY.hex().upper() not in text and KEY.decode() not in text, name
        assert self.bad_segments == 0, "B could not open %d tunnel segments" % self.bad_segments
        listener.kill()
        peer.stdin.close()

        self.d.call("QN_RTCExit")
        self.d.close()
        self.d = None
        self.step("stop and exit leave nothing behind")
        r = self.q("-D", "stop")
        assert r.returncode == 0, r
        self.wait("the datapath gone", lambda: not self.procs("quiltnet_datapa"), 15)
        r = self.q("-D", "exit")
        assert r.returncode == 0, r
        self.wait("no quiltnet process left", lambda: not self.procs("quiltnet"), 20)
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

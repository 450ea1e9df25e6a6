#!/usr/bin/python3
"""End-to-end scenario of a tunnel link: the real `quiltnet` runs in namespace A, its peer in B
answers as the far end of the link with a Python raw peer. The agent's own calls (through
`qn_agent_driver`) put A's served interface in as WAN 2; the point of presence's address and the
link are records packed here with `struct` and sent on IMC module 3 (ops 9 and 13).

Checked: A sends link requests (next header 33, read on the wire in B by tshark with the dissector
tests/wireshark/tunnel_v2.lua) to B's tunnel port and B's replies (34) bring the
link UP; a notify client in A sees LINK_UP (module 2, type 240, type 32), repeated about 10 and
20 s later, and none once the agent's acknowledgement of that value arrives on dispatch module 2;
A's qn_whitelist holds B; B silent for 6 s gives LINK_DOWN, its replies again LINK_UP; malformed
datagrams from B (short, a header longer than the datagram, next header 70, an oversized IKE
claim) leave the datapath up and the link answered; a full configuration without the link removes
it (op 17 lists none). Needs root; exits 77 (skipped) without it.

    tunnel_link_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import os
import select
import socket
import struct
import time

from datapath_e2e import ADDR_A, ADDR_B, CHANNELS, LINK_B, OWNER_UID
from flow_e2e import Scenario as FlowScenario
from netns_scenario import run_scenario

IMC_MOD_DATAPATH, IMC_MOD_QNCONN = 2, 3
OP_ADD_POPIP, OP_ADD_LINK, OP_GET_LINK_ALL = 9, 13, 17
OP_FULL_START, OP_FULL_END = 2, 3
DISPATCH_MOD_QNCONN, TYPE_STATE = 2, 240
LINK_UP, LINK_DOWN = 32, 33
WAN_ID, LINK_ID, PORT = 2, 7, 4790
DISSECTOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wireshark", "tunnel_v2.lua")

# The far end of the link in B: answers each link request (33) with a reply (34) carrying the
# request's sequence and time stamp, prints "rx <next header>" for every datagram, and obeys
# "silent", "talk" and "raw <hex>" (send those bytes as one datagram) on its standard input.
PEER = r"""
import select, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
peer = (sys.argv[3], int(sys.argv[2]))
print("ready", flush=True)
talk, sent = True, 0
while True:
    r, _, _ = select.select([s, sys.stdin], [], [])
    if sys.stdin in r:
        line = sys.stdin.readline().split()
        if not line:
            break
        if line[0] == "silent":
            talk = False
        elif line[0] == "talk":
            talk = True
        elif line[0] == "raw":
            s.sendto(bytes.fromhex(line[1]), peer)
        print("ok", flush=True)
        continue
    d, a = s.recvfrom(2048)
    if len(d) < 36:
        continue
    print("rx %d" % d[4], flush=True)
    if d[4] != 33 or not talk:
        continue
    sent += 1
    reply = bytearray(d[:36])
    reply[4] = 34
    struct.pack_into(">I", reply, 16, sent)
    struct.pack_into(">HH", reply, 20, 0, 0)
    s.sendto(bytes(reply), a)
"""


def pop_ip(site_id, ip):
    """QN_CONF_LINK_IP_ENTRY of a point of presence: type 2, with an IPv4 address."""
    host = struct.unpack(">I", socket.inet_aton(ip))[0]
    return struct.pack("<BBBxIIII16s", 2, 0, 0x02, 0, site_id, 0, host, b"")


def link(link_id, wan_id, port, site_id):
    """QN_CONF_LINK of an initiator C2P link, version 2, keep-alive 1 s, time-out 5 s."""
    return struct.pack("<IB3xIBBBBIIHHIIBB2x", link_id << 8, 1 << 2, 0, 0, 2, wan_id, 0, 0, 0, port, port,
                       site_id, 0, 1, 5)


def notice(body):
    """(Type, Id, Value) of a QN_CON_STATE_NOTIFY."""
    return struct.unpack_from("<BxxxII", body)


class Scenario(FlowScenario):
    def peer_cmd(self, peer, line):
        peer.stdin.write(line + "\n")
        peer.stdin.flush()

    def notices(self, listener, want, timeout):
        """Reads the notify client until want(notices) holds; the link notices seen with the
        monotonic time each arrived."""
        def keep(mod, typ, body):
            if (mod, typ) != (DISPATCH_MOD_QNCONN, TYPE_STATE):
                return None
            n = notice(bytes.fromhex(body))
            return (self.arrival, n[0], n[2], body) if n[1] == LINK_ID else None
        return self.read_notify(listener, want, timeout, keep, lambda seen: (
            "link notices seen: %s\nthe datapath's link lines:\n%s" % (
                seen, "\n".join(l for l in self.log().splitlines() if "link" in l.lower())[-3000:])),
            frames_only=False)

    def peer_saw(self, peer, nh, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([peer.stdout], [], [], deadline - time.monotonic())
            if ready and peer.stdout.readline().strip() == "rx %d" % nh:
                return True
        return False

    def scenario(self):
        self.step("the daemon starts in A and starts the datapath")
        dispatch_port, notify_port, port = self.start_daemon_datapath(
            "SN-link-e2e", "token-link-e2e", owner=OWNER_UID,
            imc_ready=lambda p: self.imc(p, IMC_MOD_QNCONN, OP_GET_LINK_ALL)[0] == 0)

        self.step("A's served interface becomes WAN 2 through the agent's calls; bypass removed")
        self.start_driver(self.driver_path, (dispatch_port, notify_port, port))
        self.served_wan(WAN_ID)
        self.remove_bypass()

        self.step("the peer in B, a notify client in A, then the POP address and the link on IMC 3")
        peer = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", PEER, ADDR_B, str(PORT),
                          ADDR_A)
        assert peer.stdout.readline().strip() == "ready"
        listener = self.spawn(self.netns_exec(self.ns_a), *(CHANNELS + ["notify", str(notify_port), "200"]))
        self.stamp_lines(listener)
        code, _ = self.imc(port, IMC_MOD_QNCONN, OP_ADD_POPIP, pop_ip(0, ADDR_B))
        assert code == 0, code
        code, ack = self.imc(port, IMC_MOD_QNCONN, OP_ADD_LINK, link(LINK_ID, WAN_ID, PORT, 0))
        assert code == 0 and ack == bytes(17), (code, ack.hex())

        self.step("requests (33) reach B, its replies (34) bring the link UP: LINK_UP from A")
        assert self.peer_saw(peer, 33, 10), "no link request reached B"
        seen = self.notices(listener, lambda s: any(t == LINK_UP for _, t, _, _ in s), 15)
        up = [n for n in seen if n[1] == LINK_UP]
        code, data = self.imc(port, IMC_MOD_QNCONN, OP_GET_LINK_ALL)
        total, count = struct.unpack_from("<II", data)
        assert code == 0 and count == 1, (code, total, count)
        self.step("on the wire in B, as the dissector reads it: requests and replies of link 7")
        env = dict(os.environ, QN_TUNNEL_PORT=str(PORT))
        r = self.run(["ip", "netns", "exec", self.ns_b, "tshark", "-n", "-i", LINK_B, "-a", "duration:4", "-f",
                      "udp port %d" % PORT, "-X", "lua_script:" + DISSECTOR, "-T", "fields", "-e", "qnc.version",
                      "-e", "qnc.nexthdr", "-e", "qnc.linkid", "-e", "qnc.ctrl.pkts"], env=env, timeout=30)
        rows = {tuple(l.split("\t")[:3]) for l in r.stdout.splitlines() if l.strip()}
        assert ("2", "33", str(LINK_ID)) in rows and ("2", "34", str(LINK_ID)) in rows, (rows, r.stderr[-500:])
        self.step("A's qn_whitelist holds B")
        listed = self.a("ipset", "list", "qn_whitelist", check=True).stdout
        assert ADDR_B in listed.split(), listed

        self.step("unacknowledged, LINK_UP is repeated about 10 and 20 s later")
        ups = [up[0]]
        for limit in (15, 25):
            ups += [n for n in self.notices(listener, lambda s: any(t == LINK_UP for _, t, _, _ in s), limit)
                    if n[1] == LINK_UP]
        gaps = [round(b[0] - a[0]) for a, b in zip(ups, ups[1:])]
        assert 9 <= gaps[0] <= 11 and 19 <= gaps[1] <= 21, gaps
        self.step("the acknowledgement of that value on dispatch module 2 ends the repetition")
        last = ups[-1]
        rep = self.channel("dispatch", dispatch_port, DISPATCH_MOD_QNCONN, TYPE_STATE,
                           payload=bytes.fromhex(last[3]))
        assert rep["reply"] is not None, rep
        denied = self.channel("dispatch", dispatch_port, DISPATCH_MOD_QNCONN, TYPE_STATE, uid=OWNER_UID,
                              payload=bytes.fromhex(last[3]))
        assert denied["reply"] is not None and struct.unpack_from("<i", bytes.fromhex(denied["reply"][3]))[0] == -13, \
            denied
        quiet_from = time.monotonic()
        more = []
        try:
            more = self.notices(listener, lambda s: any(t == LINK_UP for _, t, _, _ in s), 25)
        except AssertionError:
            pass
        assert not [n for n in more if n[1] == LINK_UP], "LINK_UP after the acknowledgement: %s" % more
        assert time.monotonic() - quiet_from >= 24

        self.step("B silent for 6 s: LINK_DOWN; B answering again: LINK_UP")
        self.peer_cmd(peer, "silent")
        down = self.notices(listener, lambda s: any(t == LINK_DOWN for _, t, _, _ in s), 15)
        assert [n for n in down if n[1] == LINK_DOWN][0][2] == 0
        self.peer_cmd(peer, "talk")
        self.notices(listener, lambda s: any(t == LINK_UP for _, t, _, _ in s), 15)

        self.step("malformed datagrams from B leave the datapath up and the link answered")
        for raw in (b"\x40\x09",                                          # short
                    bytes([0x40, 40, 0, 0, 33, 0, 0, LINK_ID]) + bytes(28),  # header past the datagram
                    bytes([0x40, 9, 0, 0, 70, 0, 0, LINK_ID]) + bytes(28),   # next header 70
                    bytes([0x40, 4, 0, 0, 67, 0, 0, LINK_ID]) + bytes(4) + b"\xf0\x0f\x00\x00"):  # oversized IKE
            self.peer_cmd(peer, "raw " + raw.hex())
        assert self.procs("quiltnet_datapa"), "the datapath is gone"
        assert self.peer_saw(peer, 33, 10), "no link request after the malformed datagrams"

        self.step("a full configuration without the link removes it")
        assert self.imc(port, IMC_MOD_DATAPATH, OP_FULL_START)[0] == 0
        assert self.imc(port, IMC_MOD_DATAPATH, OP_FULL_END)[0] == 0
        code, data = self.imc(port, IMC_MOD_QNCONN, OP_GET_LINK_ALL)
        assert code == 0 and struct.unpack_from("<II", data) == (0, 0), data.hex()
        self.wait("Delete left link logged", lambda: "Delete left link and temp id(Link id:%d)." % LINK_ID in
                  self.log(), 5)
        listener.kill()
        peer.stdin.close()

        self.close_driver()
        self.stop_and_exit()


if __name__ == "__main__":
    run_scenario(Scenario, paths=("driver",))

#!/usr/bin/python3
"""The whole road, one phase per run: a desktop signs in through AeroSpan, connects under the
controller and carries its traffic to a server behind a remote site (the fixture is described in
whole_road.py).

    whole_road_e2e.py --phase N --quiltnet Q --aerospan A --server comm_server_standin.py --py DIR
                      --driver qn_agent_driver --shim wan_shim

Each phase brings the road up as far as it needs (the earlier phases' steps, with their checks)
and then checks its own:
 1. sign-in and connect through the GUI's accessibility tree as the desktop user; the GUI writes
    its files and starts quiltnet, the agent logs in to the controller and takes its configuration,
    the main window says connected;
 2. the site-to-site connection comes up over both links with ESP, in both sites;
 3. TCP and UDP from the desktop to H by address with equal checksums, traffic elsewhere left
    alone, the flow in the datapath's dump and the GUI's rates; then H by its access name's domain
    (the lookup through the tunnel fills the access name) and another domain answered by C and
    reached directly;
 4. a failover policy over both connections, with the policy probe measuring each: a stream moves
    to connection 6 when link 1 is black-holed and back to connection 5 when it returns;
 5. with 50 ms RTT and 1 % loss on link 1, the same bulk transfer from H accelerated (C's policy
    for that port carries the accelerate action) and with the accelerate action off: both arrive
    whole, only the first is split by the engines and rides the connection's TCP engine tunnel;
    both goodputs and their ratio are printed; the road is whole once the loss is gone;
 6. (faults)
 7. stop and quit from the GUI and exit of the daemon leave D as it was before the first start.
Needs root; exits 77 (skipped) without it, without a tool, or for a phase today's system cannot
pass (the reason is printed).
"""

import argparse
import hashlib
import json
import os
import queue
import re
import shutil
import subprocess
import signal
import socket
import struct
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import whole_road as wr  # noqa: E402
from whole_road import ADDR, USER, check, run, wait  # noqa: E402

SKIP = 77


DISSECTOR = os.path.join(HERE, "..", "wireshark", "tunnel_v2.lua")
FILE_MB = 24
# Plain text through the served file: seen on the wire only if encryption failed.
MARKER = b"quiltnet-whole-road-plain-text-marker."
RATE = re.compile(r"label\|([1-9][0-9]*\.[0-9]|0\.[1-9])$")
UDP_ECHO = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 7000))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(4096)
    s.sendto(d, a)
"""
# Sends a datagram every 100 ms from one socket and prints the time of each echo that comes back.
UDP_STREAM = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.1)
i = 0
while True:
    s.sendto(b"stream %d " % i * 20, (sys.argv[1], 7000))
    i += 1
    end = time.time() + 0.1
    while time.time() < end:
        try:
            s.recv(4096)
            print(time.time(), flush=True)
        except socket.timeout:
            break
        except OSError:
            time.sleep(0.05)
"""
CONN_DOWN = 1
CONN_KA_TIMEOUT = 2
LINK_UP = 32
# Phase 3's names: the access unit holding H's domain, the policy sending it into connection 5
# (ahead of the address policy), and a domain of C's own that stays outside.
H_NAME = "h.road.example"
OTHER_NAME = "portal.test.example"
UNIT_ID = 9
NAME_POLICY = 32
DNS_STANDIN = os.path.join(HERE, "..", "gui", "dns_standin.py")
UDP_SEND = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
got = 0
for i in range(int(sys.argv[2])):
    body = (b"road datagram %d " % i) * 40
    for attempt in range(3):
        s.sendto(body, (sys.argv[1], 7000))
        try:
            d, _ = s.recvfrom(4096)
        except socket.timeout:
            continue
        got += d == body
        break
print(got, flush=True)
"""


class Skip(Exception):
    """A phase today's system cannot pass: the reason is printed and the test counts as skipped."""


def enable_vpn(tid):
    return {"send": {"type": 1, "envelope": {
        "transactionId": tid, "businessKey": "bk-%d" % tid,
        "msgBase": {"configure": {"tasks": [{"category": 46, "method": 1, "enableVPN": {"enable": True}}]}}}}}


def configure(tid, tasks):
    return {"send": {"type": 1, "envelope": {"transactionId": tid, "businessKey": "bk-%d" % tid,
                                             "msgBase": {"configure": {"tasks": tasks}}}}}


def v4(addr):
    return wr.host_order(addr)


def road_tasks(labels=(5,)):
    """What the controller gives the desktop for the road to S: S's two addresses, a link to
    each over the desktop's WAN (the one the agent makes of the interface with the default
    route), a connection over each link with the ESP suite, and the policy sending H's LAN into
    connection 5."""
    ips = [{"customerId": 0, "clientId": 0, "wanId": i, "ip": v4(ADDR["S%d" % i])} for i in (1, 2)]
    links, conns = [], []
    for label, link_id, peer_ip, port in wr.CONNS:
        me = {"customerId": 1000, "clientId": 42, "wanId": 1, "port": port}
        peer = {"customerId": 0, "clientId": 0, "wanId": peer_ip, "port": port}
        links.append({"linkId": link_id, "linkType": 2, "initiator": me, "responder": peer, "role": 0, "kaItv": 1,
                      "kaTimeout": 5, "protoVersion": 2})
        conns.append({"netId": 0, "vni": 0, "label": label, "wanId": 1, "tunnelType": 1,
                      "localIp": v4(wr.OVERLAY[label][0]), "remoteIp": v4(wr.OVERLAY[label][1]), "passive": 0,
                      "path": [link_id],
                      "pathTimestamp": wr.STAMP, "tcpTunnelNum": 1, "udpTunnelNum": 1, "kaInterval": 1,
                      "kaTimeout": 3, "sessionId": 77, "customerId": 9, "peerId": 0, "lttPortSeed": label - 4,
                      "protoVersion": 2, "persistentFlag": True,
                      "cryptoConf": {"cryptoSuite": wr.SUITE, "cipherKeyLen": len(wr.CIPHER_KEY),
                                     "hmacKeyLen": len(wr.HMAC_KEY), "cipherKey": wr.CIPHER_KEY.hex(),
                                     "hmacKey": wr.HMAC_KEY.hex(), "keyTimestamp": 1}})
    policy = {"forwardParams": {"id": 31, "preId": 0, "dualFlag": False, "zone": 1, "revalFlag": True},
              "ratelimitid": 0,
              "match": {"fiveTuple": {"dstIps": [{"cidr": {"ip": v4("192.168.50.0"), "mask": 24}}]}},
              "action": {"drop": False, "strategy": 0, "policyOutput": [{"outputType": 3,
                                                                          "conn": {"label": label, "vni": 0}}
                                                                         for label in labels]}}
    return ([{"category": 4, "method": 1, "linkIpTable": ips}] +
            [{"category": 5, "method": 1, "link": [l]} for l in links] +
            [{"category": 6, "method": 1, "tunnelRtt": [c]} for c in conns] +
            [{"category": 13, "method": 1, "policy": policy}])


def name_tasks(labels=(5,)):
    """An access unit with H's domain, then a policy (first in its zone) sending the unit's
    destinations into the connections: one configure message each, the unit first."""
    unit = {"id": UNIT_ID, "name": "road", "version": "1", "ipNum": 0, "domainNum": 1, "domainList": [H_NAME]}
    policy = {"forwardParams": {"id": NAME_POLICY, "preId": 0, "dualFlag": False, "zone": 1, "revalFlag": True},
              "ratelimitid": 0, "match": {"dstAccessUnitId": UNIT_ID},
              "action": {"drop": False, "strategy": 0, "policyOutput": [{"outputType": 3,
                                                                          "conn": {"label": label, "vni": 0}}
                                                                         for label in labels]}}
    return [[{"category": 15, "method": 1, "accessname": [unit]}], [{"category": 13, "method": 1, "policy": policy}]]


# Phase 5: H serves the same file on two ports; C's policy for the first carries the accelerate
# action (ahead of the address policy), the second stays under the address policy, unaccelerated.
ACC_PORT, PLAIN_PORT = 8081, 8080
ACC_POLICY = 33
BULK_MB = 16
# Link 1 in phase 5: 25 ms each way and 1 % random loss both ways (permille).
LOSS_DELAY_MS, LOSS_PERMILLE = 25, 10
DISPATCH_MOD_QNCONN, DISPATCH_MOD_DP, DISPATCH_MOD_ENGINE = 2, 3, 7
CONN_TEXT, FLOW_TEXT, ENGINE_STATS, ENGINE_FLOWS = 16, 1, 307, 322


def accelerate_task(label):
    """The policy a controller sends to accelerate TCP to H's ACC_PORT through the connection."""
    policy = {"forwardParams": {"id": ACC_POLICY, "preId": 0, "dualFlag": False, "zone": 1, "revalFlag": True},
              "ratelimitid": 0,
              "match": {"fiveTuple": {"ipProto": [6], "dstIps": [{"cidr": {"ip": v4(ADDR["H"]), "mask": 32}}],
                                      "dstPorts": [{"begin": ACC_PORT, "len": 1}]}},
              "action": {"drop": False, "strategy": 0, "accelerate": True,
                         "policyOutput": [{"outputType": 3, "conn": {"label": label, "vni": 0}}]}}
    return {"category": 13, "method": 1, "policy": policy}


def ltt_bytes(conn_text, label):
    """{"tcp[0]": (in bytes, out bytes), "udp[0]": ...} of connection label's engine tunnels in a
    connection text (dispatch module 2, type 16)."""
    out, cur, mine = {}, None, False
    for line in conn_text.splitlines():
        head = re.match(r"Conn \{\d+:(\d+):\d+\}", line)
        if head:
            mine = int(head.group(1)) == label
            continue
        if not mine:
            continue
        m = re.search(r"\b((?:tcp|udp)\[\d+\]):", line)
        if m:
            cur = m.group(1)
            continue
        m = re.search(r"ltt\(inbytes/outbytes/inpkts/outpkts\):(\d+),(\d+),", line)
        if m and cur:
            out[cur] = (int(m.group(1)), int(m.group(2)))
            cur = None
    return out


# The policy probe's round in phase 4, in seconds (category 94), and the delay link 2 adds from
# D to S in that phase (ms), so the probe's figures tell the two connections apart.
PROBE_INTERVAL = 10
LINK2_DELAY = 30


def failover_probe_tasks(labels):
    """The controller turns the policy probe on for the failover policy: access unit 5 holds H
    and pings it, the policy matches the unit and asks for both connections to be probed, and
    the rounds run every PROBE_INTERVAL seconds."""
    unit = {"id": 5, "name": "u5", "version": "1", "ipNum": 1, "ipList": [{"ip": v4(ADDR["H"])}],
            "probeItem": {"probeProtocol": [101], "netAddrType": 1, "dstIpv4List": [v4(ADDR["H"])]}}
    policy = {"forwardParams": {"id": 31, "preId": 0, "dualFlag": False, "zone": 1, "revalFlag": True},
              "ratelimitid": 0, "probeEnable": True, "match": {"dstAccessUnitId": 5},
              "action": {"drop": False, "strategy": 0,
                         "policyOutput": [{"outputType": 3, "conn": {"label": label, "vni": 0}, "probeFlag": True}
                                          for label in labels]}}
    return [{"category": 15, "method": 1, "accessname": [unit]},
            {"category": 13, "method": 2, "policy": policy},
            {"category": 94, "method": 1, "policyProbeConf": {"probeInterval": PROBE_INTERVAL}}]


def repath_task(label):
    """The path of a connection given again (category 8): a connection that is down probes."""
    link_id = [c[1] for c in wr.CONNS if c[0] == label][0]
    return {"category": 8, "method": 1, "pathChanged": {"netId": 0, "vni": 0, "label": label, "sessionId": 77,
                                                         "path": [link_id], "pathTimestamp": wr.STAMP,
                                                         "protoVersion": 2}}


class Phases(wr.Road):
    road = False
    # The connections the desktop's policy and the site's rule name, in failover order.
    labels = (5,)
    # The controller gives its configuration again at every log-in.
    every_login = False
    # The controller also names H's domain (phase 3), once the road is connected.
    names = False

    def controller_script(self):
        if not self.road:
            return [enable_vpn(900), {"expect": 2}]
        script = [configure(800, road_tasks(self.labels)), {"expect": 2}, enable_vpn(900), {"expect": 2}]
        if self.names:
            unit, policy = name_tasks(self.labels)
            # The unit's result report (419) goes out before the task's reply: confirmed at once.
            script += [configure(810, unit), {"expect": 2},
                       {"send": {"type": 420, "envelope": {"msgBase": {"auConfigResult": {
                           "accessUnitId": UNIT_ID, "version": "1", "result": 0}}}}},
                       configure(811, policy), {"expect": 2}]
        return script

    # ---- phase 1 ---------------------------------------------------------------------------------

    def phase1(self):
        self.step("D before the first start")
        self.snapshot_before = self.snapshot()
        self.step("the controller in C: orchestrator and comm server")
        self.orchestrator()
        self.comm_server(self.controller_script(), self.every_login)
        self.step("the daemon as root, owned by the desktop user")
        self.start_daemon()
        self.step("sign-in through the GUI as the desktop user")
        self.sign_in()
        # A new session connects by itself once the main window opens.
        self.step("the GUI writes its files and starts quiltnet; the agent logs in to C")
        login = self.frame(401, 90, "the agent's login at C")
        mobile = login["envelope"]["msgBase"]["login"]["mobileInfo"]
        check(mobile.get("token") == "tokRoad" and len(mobile.get("sn", "")) == 32,
              "the login carries the GUI's serial and the session token")
        check(login["customer"] == 1000 and login["client"] == 42 and login["orch"] == 7,
              "the login carries the ids of the connect reply")
        with open(os.path.join(self.prog, "zovorivu.conf")) as f:
            conf = f.read()
        check("commaddr=%s:%d\n" % (ADDR["C"], wr.COMM_PORT) in conf and "cpeid=42\n" in conf,
              "zovorivu.conf names C's comm server")
        with open(os.path.join(self.prog, "filterConfig.conf")) as f:
            filt = json.load(f)
        check(filt.get("ipSetMode") == 1 and filt.get("whiteIpSet") == [wr.LAN_NET],
              "filterConfig.conf steers the site's LAN")
        for comm in ("quiltnet_datapa", "quiltnet_agent"):
            check(self.procs(comm), comm + " runs")
        st = os.stat(os.path.join(self.prog, "zovorivu.conf"))
        check(st.st_uid == USER, "the GUI wrote its files as the desktop user")
        self.step("the configuration taken: every task answered 0; the main window shows connected")
        if self.road:
            reply = self.frame(2, 60, "the road's configuration reply")
            results = reply["envelope"]["msgBase"]["configureReply"]["results"]
            check(results == [0] * len(road_tasks(self.labels)), "S's addresses, links, connections and policy "
                  "answered 0 (%s)" % results)
        reply = self.frame(2, 60, "the configuration reply")
        check(reply["envelope"]["msgBase"]["configureReply"]["results"] == [0],
              "the enable-VPN task answered 0")
        self.connected()
        log = self.ui_log()
        check("tokRoad" not in log and "pw-road-1" not in log, "no token or password in ui.log")
        for name in ("qn_agent.log", "quiltnet_serviced.log", "quiltnet_datapath.log"):
            check("tokRoad" not in self.log(name), "no token in " + name)

    # ---- phase 2 ---------------------------------------------------------------------------------

    def site_up(self):
        self.step("S: the daemon, both WANs, D's addresses, links and connections as responder")
        self.site = wr.Site(self)
        self.site.start()
        self.site.configure(self.labels)

    def phase2(self):
        self.road = True
        self.site_up()
        self.phase1()
        self.step("both connections come up in both sites")
        for label, _, _, _ in wr.CONNS:
            self.site.conn_up(label, 60)
            rep = self.next_event(lambda e: e["event"] == "frame" and
                                  (e["envelope"].get("msgBase") or {}).get("connReport", {}).get("label") == label and
                                  (e["envelope"]["msgBase"]["connReport"].get("notifyType") or 0) == wr.CONN_UP,
                                  60, "C's report of connection %d up" % label)
            check(True, "connection %d up in S and reported up to C (%s)" % (label, rep["envelope"]["msgBase"]))
        self.phase2_checks()

    def phase2_checks(self):
        self.step("both links reported up to C; on both wires the version-2 headers of their link")
        for link_id in (7, 8):
            self.next_event(lambda e: e["event"] == "frame" and
                            (e["envelope"].get("msgBase") or {}).get("linkReport", {}).get("linkId") == link_id,
                            30, "C's report of link %d" % link_id) if not self.reported_link(link_id) else None
        rows = self.wire(("wr1", "wr2"), 3)
        for ifname, link_id in (("wr1", "7"), ("wr2", "8")):
            check(any(r[0] == ifname and r[1] == "2" and r[3] == link_id for r in rows),
                  "link %s's datagrams cross %s (%s)" % (link_id, ifname, sorted(set(rows))[:8]))
        tree = self.tree()
        check("push button|Stop" in tree, "the GUI still shows the connection")

    def reported_link(self, link_id):
        return any((f["envelope"].get("msgBase") or {}).get("linkReport", {}).get("linkId") == link_id
                   for f in self.frames)

    def wire(self, ifnames, seconds, during=None):
        """(interface, version, next header, link id) of the tunnel's datagrams S receives on each
        interface for a few seconds (or while during() runs), as the dissector reads them."""
        caps = []
        for ifname in ifnames:
            pcap = os.path.join(self.site.work, "wire-%s.pcapng" % ifname)
            p = self.spawn(["ip", "netns", "exec", self.ns["S"], "tshark", "-n", "-q", "-i", ifname, "-f",
                            "udp portrange 4790-4791", "-w", pcap], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            caps.append((ifname, pcap, p))
        for _, pcap, _ in caps:
            wait("the capture " + pcap, lambda: os.path.exists(pcap), 15)
        time.sleep(1)
        result = during() if during else time.sleep(seconds)
        time.sleep(1)
        rows = []
        self.plain_seen = False
        for ifname, pcap, p in caps:
            p.send_signal(signal.SIGINT)
            p.wait(timeout=30)
            with open(pcap, "rb") as f:
                self.plain_seen = self.plain_seen or MARKER in f.read()
            # The dissector takes one port at a time.
            for port in ("4790", "4791"):
                env = dict(os.environ, QN_TUNNEL_PORT=port)
                r = run(["tshark", "-n", "-r", pcap, "-X", "lua_script:" + DISSECTOR, "-Y", "udp.port == " + port,
                         "-T", "fields", "-e", "qnc.version", "-e", "qnc.nexthdr", "-e", "qnc.linkid"], env=env,
                        timeout=300)
                for line in r.stdout.splitlines():
                    cols = line.split("\t")
                    if len(cols) >= 3 and cols[0]:
                        for nh in cols[1].split(","):
                            rows.append((ifname, cols[0].split(",")[0], nh, cols[2].split(",")[0]))
            os.unlink(pcap)
        self.wire_result = result
        return rows

    # ---- phase 3 ---------------------------------------------------------------------------------

    def phase3(self):
        self.names = True
        self.phase2()
        self.step("H serves a file over HTTP and echoes UDP on its LAN address")
        served = os.path.join(self.root, "served")
        os.makedirs(served)
        with open(os.path.join(served, "file.bin"), "wb") as f:
            chunk = os.urandom(1 << 20)
            for i in range(FILE_MB):
                f.write(chunk[:4096] + MARKER * 64 + chunk[4096 + len(MARKER) * 64:] if i % 2 else chunk)
        with open(os.path.join(served, "file.bin"), "rb") as f:
            want = hashlib.sha256(f.read()).hexdigest()
        self.spawn(["ip", "netns", "exec", self.ns["S"], "/usr/bin/python3", "-m", "http.server", "-b", ADDR["H"],
                    "-d", served, "8080"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        echo = self.spawn(["ip", "netns", "exec", self.ns["S"], "/usr/bin/python3", "-c", UDP_ECHO, ADDR["H"]],
                          stdout=subprocess.PIPE, text=True)
        check(echo.stdout.readline().strip() == "ready", "H's UDP echo runs")
        wait("H's HTTP server", lambda: ":8080" in self.in_ns("S", ["ss", "-ltn"]).stdout, 15)

        self.step("TCP: the file from H by address, through the connection, with H's checksum")
        out = os.path.join(self.root, "fetched.bin")

        self.rate_labels = []

        def fetch():
            # Paced so that the GUI's 3 s reads see it: its rates are sampled meanwhile.
            p = subprocess.Popen(["curl", "-s", "-S", "--max-time", "120", "--limit-rate", "3M", "-o", out,
                                  "http://%s:8080/file.bin" % ADDR["H"]], stderr=subprocess.PIPE, text=True)
            self.helpers.append(p)
            while p.poll() is None:
                self.rate_labels += [l.strip() for l in self.tree().splitlines() if "label|" in l]
                time.sleep(0.5)
            return p.returncode, p.stderr.read()
        rows = self.wire(("wr1",), 0, during=fetch)
        rc, err = self.wire_result
        check(rc == 0, "curl from D to H (%s)" % err.strip())
        with open(out, "rb") as f:
            got = hashlib.sha256(f.read()).hexdigest()
        check(got == want, "the file's sha256 equals H's")
        check(any(r[2] == "2" for r in rows) and not self.plain_seen,
              "on the wire only ESP carries it: no plain text of the file")

        self.step("UDP: datagrams to H's echo come back whole")
        r = run(["/usr/bin/python3", "-c", UDP_SEND, ADDR["H"], "40"], timeout=120)
        check(r.stdout.strip() == "40", "40 of 40 datagrams echoed (%s)" % r.stdout.strip())

        self.step("traffic elsewhere leaves directly: the orchestrator's address is not the datapath's")
        r = run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                 "https://%s/static/version/privacyversion.json" % wr.ORCH], timeout=40)
        check(r.stdout == "200", "D reaches the orchestrator in C directly (%s)" % r.stdout)

        self.step("the flows in the datapath's dump, at C's statistics and in the GUI's rates")
        m = re.search(r"imc config=(\d+)", self.log("quiltnet_serviced.log"))
        port = int(m.group(1))
        flows = self.dp_flows(port)
        check(any(f.startswith("%s:" % ADDR["DESK"]) and (">%s:8080" % ADDR["H"]) in f and "(3, 5)" in f
                  and "pkts=0" not in f for f in flows),
              "the TCP flow to H, out of connection 5 (output 3), with its counters in D's flow dump (%s)"
              % flows[:6])
        check(any((">%s:7000" % ADDR["H"]) in f and "(3, 5)" in f and "pkts=0" not in f for f in flows),
              "the UDP flow to H, out of connection 5, in D's flow dump")
        check(not any(ADDR["C"] in f for f in flows), "nothing to C in the dump")
        try:
            stats = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 635 and
                                    self.conn_bytes(e, 5) > 0, 40, "a statistics report at C with connection 5's bytes")
        except AssertionError:
            last = [f for f in self.frames if f["type"] == 635][-3:]
            print(json.dumps([f["envelope"] for f in last])[:12000], flush=True)
            raise
        check(True, "C's statistics report counts connection 5's bytes (%d)" % self.conn_bytes(stats, 5))
        seen = any(RATE.search(l) for l in self.rate_labels)
        check(seen, "the GUI's rates moved during the transfer (%s)" % sorted(set(self.rate_labels))[:6])
        self.phase3_names(port, want)

    def phase3_names(self, port, want):
        """H by its access name's domain, looked up through D's resolver (C's DNS): the datapath
        sends the lookup into connection 5, where it comes out in S and is answered by the site's
        resolver at the address D asked; the answer fills the access name, and the fetch by name
        leaves by the name's policy. Another domain is answered by C and reached directly."""
        self.step("the controller names H's domain: the access unit and its policy answered 0")
        for tid, what in ((810, "the access unit"), (811, "the access name's policy")):
            def mine(e, tid=tid):
                return e["event"] == "frame" and e["type"] == 2 and e["envelope"].get("transactionId") == tid
            # Earlier steps may have read it off the queue already.
            reply = next((f for f in self.frames if mine(f)), None) or self.next_event(mine, 60, "the reply to " + what)
            check(reply["envelope"]["msgBase"]["configureReply"]["results"] == [0], what + " answered 0")
        self.step("resolvers: C's DNS for D, the site's at the same address in S; D's resolver names C")
        logs = {n: os.path.join(self.root, "dns-%s.log" % n) for n in ("C", "S")}
        for cmd in (["ip", "-n", self.ns["S"], "addr", "add", ADDR["C"] + "/32", "dev", "lo"],
                    ["ip", "-n", self.ns["S"], "route", "add", ADDR["DC"], "via", ADDR["D1"], "dev", "wr1"]):
            run(cmd, check_rc=True)
        # The site carries D's controller-side address back through the tunnel, as it does D's own.
        self.site.run("ipset", "-exist", "add", "qn_whitelist", ADDR["DC"], check_rc=True)
        code, _ = self.site.imc(wr.IMC_MOD_RULE, 0, wr.conn_rule(501, ADDR["DC"], 32, self.labels))
        check(code == 0, "S's rule for D's controller-side address")
        # Answers from C's address reach D only through the tunnel.
        for i in (1, 2):
            run(["iptables", "-t", "raw", "-A", "PREROUTING", "-i", "wr%d" % i, "-s", ADDR["C"], "-j", "DROP"],
                check_rc=True)
        for n, records in (("C", [OTHER_NAME + "=" + ADDR["C"]]), ("S", [H_NAME + "=" + ADDR["H"]])):
            args = ["ip", "netns", "exec", self.ns[n], "/usr/bin/python3", DNS_STANDIN, "--bind", ADDR["C"],
                    "--port", "53", "--log", logs[n]]
            for r in records:
                args += ["--record", r]
            p = self.spawn(args, stdout=subprocess.PIPE, text=True)
            check(p.stdout.readline().strip() == "READY", "the DNS stand-in runs in " + n)
        resolv = os.path.join(self.root, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:2 attempts:3\n" % ADDR["C"])
        run(["mount", "--bind", resolv, "/etc/resolv.conf"], check_rc=True)

        def asked(n):
            try:
                with open(logs[n]) as f:
                    return [l.split(" ", 1)[1].strip() for l in f if " " in l]
            except OSError:
                return []

        self.step("D looks up H's domain: the lookup crosses connection 5 and answers H's address")
        r = run(["getent", "ahostsv4", H_NAME], timeout=30)
        check(r.returncode == 0 and r.stdout.split()[:1] == [ADDR["H"]],
              "%s resolves to H's address (%s)" % (H_NAME, r.stdout.split("\n")[0] or r.returncode))
        check(H_NAME in asked("S") and H_NAME not in asked("C"),
              "the lookup of %s crossed the tunnel to S's resolver, not to C (S %s, C %s)"
              % (H_NAME, asked("S"), asked("C")))
        dns = self.dp_records(port, 17, 53)
        check(any(f["dst"] == (ADDR["C"], 53) and f["out"] == (3, 5) and f["policy"] == NAME_POLICY and
                  f["acs"] not in (0, 0xFFFF) and f["domain"] == H_NAME for f in dns),
              "D's flow dump: the lookup to C's address left by connection 5 under the access name's policy, "
              "marked with the access name and the domain (%s)" % dns[:4])
        dispatch = int(re.search(r"dispatch config=(\d+)", self.log("quiltnet_serviced.log")).group(1))
        r = run(self.channels + ["dispatch", str(dispatch), "6", "10", ("aces%d" % UNIT_ID).encode().hex()], timeout=20)
        learned = [l for l in bytes.fromhex(json.loads(r.stdout)["reply"][3]).decode(errors="replace").splitlines()
                   if l.startswith(ADDR["H"] + "/32 ")]
        check(any("domain=" + H_NAME in l for l in learned),
              "the answer is in the access name's set with its domain (%s)" % learned)

        self.step("TCP: the file from H by its domain, through connection 5, with H's checksum")
        out = os.path.join(self.root, "fetched-by-name.bin")
        r = run(["curl", "-s", "-S", "--max-time", "60", "-o", out, "http://%s:8080/file.bin" % H_NAME], timeout=90)
        check(r.returncode == 0, "curl from D to %s (%s)" % (H_NAME, r.stderr.strip()))
        with open(out, "rb") as f:
            check(hashlib.sha256(f.read()).hexdigest() == want, "the file fetched by name has H's sha256")
        check(H_NAME not in asked("C"), "no lookup of %s reached C" % H_NAME)
        web = self.dp_records(port, 6, 8080)
        check(any(f["dst"] == (ADDR["H"], 8080) and f["out"] == (3, 5) and f["policy"] == NAME_POLICY and
                  f["pkts"] > 0 for f in web),
              "D's flow dump: the fetch by name left by connection 5 under the access name's policy (%s)" % web[:4])

        self.step("another domain: answered by C's DNS, and its traffic leaves directly")
        r = run(["curl", "-k", "-s", "-o", "/dev/null", "-w", "%{http_code} %{remote_ip}", "--max-time", "20",
                 "https://%s/static/version/privacyversion.json" % OTHER_NAME], timeout=40)
        check(r.stdout == "200 " + ADDR["C"], "D reaches %s in C directly (%s)" % (OTHER_NAME, r.stdout))
        check(OTHER_NAME in asked("C") and OTHER_NAME not in asked("S"), "%s was asked of C's DNS" % OTHER_NAME)
        check(not any(f["dst"][0] == ADDR["C"] for f in self.dp_records(port, 6, 443)),
              "nothing to C's web port in D's flow dump")

    def dp_records(self, port, proto, dport):
        """The forward flows of D's datapath to dport: destination, output, policy, access name,
        domain and packets."""
        from flow_e2e import query_param
        r = run(self.channels + ["imc", str(port), "11", "2", query_param(proto=proto, dport=dport, count=64).hex()],
                timeout=20)
        got = json.loads(r.stdout)["reply"]
        assert got and got[0] == 0, ("the flow query", r.stdout[:300], r.stderr[-300:])
        data = bytes.fromhex(got[1])
        out = []
        for i in range(struct.unpack_from("<I", data)[0]):
            rec = data[8 + i * 528:8 + (i + 1) * 528]
            _, dport_ = struct.unpack_from("<HH", rec, 44)
            out_id, _, out_type = struct.unpack_from("<IIB", rec, 104)
            out.append({"dst": (socket.inet_ntoa(rec[16:20]), dport_), "out": (out_type, out_id),
                        "policy": struct.unpack_from("<I", rec, 80)[0], "acs": struct.unpack_from("<H", rec, 72)[0],
                        "pkts": struct.unpack_from("<Q", rec, 88)[0],
                        "domain": rec[272:528].split(b"\0", 1)[0].decode(errors="replace")})
        return out

    def dp_flows(self, port, prefix=()):
        from flow_e2e import describe, query_param
        r = run(list(prefix) + self.channels + ["imc", str(port), "11", "2", query_param(count=64).hex()], timeout=20)
        got = json.loads(r.stdout)["reply"]
        assert got and got[0] == 0, ("the flow query", r.stdout[:300], r.stderr[-300:])
        return describe(bytes.fromhex(got[1]))

    @staticmethod
    def conn_bytes(frame, label):
        """The bytes a statistics report counts for connection label."""
        total = 0

        def walk(o):
            nonlocal total
            if isinstance(o, dict):
                if "connInterface" in o and (o.get("connId") or {}).get("label") == label:
                    itf = o["connInterface"]
                    total += sum(int(v) for k, v in itf.items() if "yte" in k and str(v).isdigit())
                for v in o.values():
                    walk(v)
            elif isinstance(o, list):
                for v in o:
                    walk(v)
        walk(frame["envelope"])
        return total

    # ---- phase 4 ---------------------------------------------------------------------------------

    def conn_report(self, label, kind, timeout, what):
        return self.next_event(lambda e: e["event"] == "frame" and
                               (e["envelope"].get("msgBase") or {}).get("connReport", {}).get("label") == label and
                               (e["envelope"]["msgBase"]["connReport"].get("notifyType") or 0) == kind,
                               timeout, what)

    def probe_ports(self, timeout, what, pred):
        """The outPorts by connection label of the first 677 of the failover policy that passes
        pred, with the time it came."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            f = self.frame(677, max(left, 0.1), what)
            items = f["envelope"]["msgBase"]["policyProbeReport"]["policyProbeItem"]
            check(len(items) == 1 and items[0]["policyId"] == 31, "a 677 of the failover policy (%s)" % items)
            ports = {p.get("outPortConn", {}).get("label"): p for p in items[0].get("outPort", [])}
            print("    677: %r" % [ports[k] for k in sorted(ports, key=str)], flush=True)
            check(sorted(ports, key=str) == [5, 6] and all(p["outPortType"] == 3 for p in ports.values()),
                  "the report names both connections")
            if pred(ports):
                return ports, time.time()

    def stream_flows(self):
        return [f for f in self.dp_flows(self.dp_port()) if f.startswith(ADDR["DESK"]) and
                (">%s:7000" % ADDR["H"]) in f]

    def stream_on(self, label):
        """The stream's flow from D leaves by connection label and names no other."""
        return any("(3, %d)" % label in f and all("(3, %d)" % o not in f for o in self.labels if o != label)
                   for f in self.stream_flows())

    def phase4(self):
        self.labels = (5, 6)
        gate, repath = os.path.join(self.cdir, "probe.go"), os.path.join(self.cdir, "repath.go")
        # After the road's configuration C holds the probe's back until the road is up, then
        # connection 5's path until link 7 has come back.
        self.controller_script = lambda: Phases.controller_script(self) + [
            {"wait_file": gate}, configure(820, failover_probe_tasks(self.labels)), {"expect": 2},
            {"wait_file": repath}, configure(821, [repath_task(5)]), {"expect": 2}]
        self.phase2()
        self.step("C turns the policy probe on for the failover policy: both connections measured every %d s"
                  % PROBE_INTERVAL)
        self.shim(2, "--delay-ab", str(LINK2_DELAY))
        with open(gate, "w"):
            pass
        reply = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == 820,
                                30, "the reply to the probe's configuration")
        results = reply["envelope"]["msgBase"]["configureReply"]["results"]
        check(results == [0, 0, 0], "the access unit, the probed policy and the interval answered 0 (%s)" % results)
        self.probe_ports(4 * PROBE_INTERVAL, "a round with each connection measured on its own link",
                         lambda ps: all(p.get("errCode", 0) == 0 and p.get("realtimePktLoss", 0) == 0
                                        for p in ps.values()) and
                         ps[5].get("realtimeLatency", 0) < LINK2_DELAY <= ps[6].get("realtimeLatency", 0))

        self.step("a UDP stream from D to H's echo, one socket, a datagram every 100 ms")
        echo = self.spawn(["ip", "netns", "exec", self.ns["S"], "/usr/bin/python3", "-c", UDP_ECHO, ADDR["H"]],
                          stdout=subprocess.PIPE, text=True)
        check(echo.stdout.readline().strip() == "ready", "H's UDP echo runs")
        stream = self.spawn(["/usr/bin/python3", "-c", UDP_STREAM, ADDR["H"]], stdout=subprocess.PIPE, text=True)
        answered = []

        def pump(out):
            for line in out:
                answered.append(float(line))
        threading.Thread(target=pump, args=(stream.stdout,), daemon=True).start()
        wait("echoes through connection 5", lambda: len(answered) >= 10, 20)
        check(self.stream_on(5), "the stream leaves by connection 5 (%s)" % self.stream_flows())

        self.step("W black-holes link 1: connection 5 goes down and the stream moves to connection 6")
        # The link goes dark when its relay stops, before the new relay is ready (a second or
        # more on a loaded machine): the cut is timed from the stop.
        cut = time.time()
        self.shim(1, "--loss-ab", "1000", "--loss-ba", "1000")

        def resumed():
            """(last echo before the stream's gap, first echo after it) once the stream answers
            again after the cut."""
            prev = cut
            for t in [t for t in answered if t > cut]:
                if t - prev > 1:
                    return prev, t
                prev = t
            return None
        try:
            wait("echoes again after the cut", resumed, 30)
        except AssertionError:
            r = run(["/usr/bin/python3", "-c", UDP_SEND, ADDR["H"], "5"], timeout=120)
            print("a new socket's datagrams echoed:", r.stdout.strip(), flush=True)
            print("D's flows:", [f for f in self.dp_flows(self.dp_port()) if ":7000" in f], flush=True)
            print("S's flows:", [f for f in self.dp_flows(self.site.ports[2], self.site.prefix()) if ":7000" in f],
                  flush=True)
            raise
        last, back = resumed()
        check(self.stream_on(6), "the stream's flow now leaves by connection 6 (%s)" % self.stream_flows())
        # The keep-alive time-out is reported at once, the connection's DOWN when it is repeated.
        self.next_event(lambda e: e["event"] == "frame" and
                        (e["envelope"].get("msgBase") or {}).get("connReport", {}).get("label") == 5 and
                        (e["envelope"]["msgBase"]["connReport"].get("notifyType") or 0) in (CONN_DOWN, CONN_KA_TIMEOUT),
                        30, "C's report of connection 5 down")
        down = time.time()
        _, seen = self.probe_ports(3 * PROBE_INTERVAL, "a round that finds connection 5 gone",
                                   lambda ps: ps[5].get("errCode", 0) != 0 and ps[6].get("errCode", 0) == 0 and
                                   ps[6].get("realtimeLatency", 0) >= LINK2_DELAY)
        print("    link 1 cut at 0 s: the last echo through connection 5 at %.1f s, the stream answered again through "
              "connection 6 at %.1f s, C had connection 5's report at %.1f s, the probe reported connection 5 gone "
              "at %.1f s" % (last - cut, back - cut, down - cut, seen - cut), flush=True)
        check(back - cut <= PROBE_INTERVAL, "the stream moved within one probe round of the cut")
        rows = self.wire(("wr2",), 2)
        check(any(r[2] == "2" and r[3] == "8" for r in rows), "ESP data crosses link 8 on wr2")

        self.step("link 1 returns: C hears link 7 up and offers connection 5 its path again; the connection comes "
                  "up and the stream goes back to it")
        self.shim(1)
        mend = time.time()
        # While the controller link is up a connection that went down waits for the controller:
        # C offers the path again once link 7 answers, and the connection probes at once. A link
        # report gives the link's state when it is sent, so one that comes after the drain is new.
        self.drain()
        self.next_event(lambda e: e["event"] == "frame" and
                        (e["envelope"].get("msgBase") or {}).get("linkReport", {}).get("linkId") == 7 and
                        (e["envelope"]["msgBase"]["linkReport"].get("notifyType") or 0) == LINK_UP,
                        30, "C's report of link 7 up again")
        with open(repath, "w"):
            pass
        self.conn_report(5, wr.CONN_UP, 30, "C's report of connection 5 up again")
        up = time.time()
        wait("the stream's flow back on connection 5", lambda: self.stream_on(5), 2 * PROBE_INTERVAL)
        home = time.time()
        wait("echoes through connection 5 again", lambda: [t for t in answered if t > home], 10)
        rows = self.wire(("wr1",), 2)
        check(any(r[2] == "2" and r[3] == "7" for r in rows), "ESP data crosses link 7 on wr1 again")
        _, seen = self.probe_ports(3 * PROBE_INTERVAL, "a round with connection 5 answering again",
                                   lambda ps: all(p.get("errCode", 0) == 0 for p in ps.values()) and
                                   ps[5].get("realtimeLatency", 0) < LINK2_DELAY)
        print("    link 1 back at 0 s: connection 5 up at %.1f s, the stream on it at %.1f s, the probe measured it "
              "again at %.1f s" % (up - mend, home - mend, seen - mend), flush=True)
        reply = [f for f in self.frames if f["type"] == 2 and f["transaction_id"] == 821]
        check(reply and reply[0]["envelope"]["msgBase"]["configureReply"]["results"] == [0],
              "connection 5's path answered 0")
        stream.kill()

        self.step("stop from the GUI: nothing of the road is left in D's kernel")
        self.stop_from_gui()
        self.same_as_before("after the stop")

    def dp_port(self):
        return int(re.search(r"imc config=(\d+)", self.log("quiltnet_serviced.log")).group(1))

    def stop_from_gui(self):
        self.press("Stop")
        wait("the stop prompt", lambda: "Are you sure to stop" in self.tree(), 30)
        self.press("Yes", done=lambda: "Are you sure to stop" not in self.tree())
        wait("the Connect button", lambda: "push button|Connect" in self.tree(), 60)
        wait("the datapath and agent gone", lambda: not self.procs("quiltnet_datapa") and
             not self.procs("quiltnet_agent"), 30)

    # ---- phase 5 ---------------------------------------------------------------------------------

    def phase5(self):
        self.controller_script = lambda: Phases.controller_script(self) + [
            configure(830, [accelerate_task(5)]), {"expect": 2}]
        self.phase2()
        self.step("C accelerates TCP to H's port %d through connection 5: the policy answered 0" % ACC_PORT)
        reply = next((f for f in self.frames if f["type"] == 2 and f["transaction_id"] == 830), None) or \
            self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == 830, 60,
                            "the reply to the accelerate policy")
        check(reply["envelope"]["msgBase"]["configureReply"]["results"] == [0], "the accelerate policy answered 0")

        self.step("H serves the same %d MB file on port %d and port %d" % (BULK_MB, ACC_PORT, PLAIN_PORT))
        served = os.path.join(self.root, "served")
        os.makedirs(served)
        with open(os.path.join(served, "bulk.bin"), "wb") as f:
            f.write(os.urandom(BULK_MB << 20))
        with open(os.path.join(served, "bulk.bin"), "rb") as f:
            want = hashlib.sha256(f.read()).hexdigest()
        for port in (ACC_PORT, PLAIN_PORT):
            self.spawn(["ip", "netns", "exec", self.ns["S"], "/usr/bin/python3", "-m", "http.server", "-b",
                        ADDR["H"], "-d", served, str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait("H's HTTP servers", lambda: all(":%d" % p in self.in_ns("S", ["ss", "-ltn"]).stdout
                                             for p in (ACC_PORT, PLAIN_PORT)), 15)

        self.step("W: link 1 delays %d ms each way and loses %.1f %% of the frames both ways"
                  % (LOSS_DELAY_MS, LOSS_PERMILLE / 10))
        self.shim(1, "--delay-ab", str(LOSS_DELAY_MS), "--delay-ba", str(LOSS_DELAY_MS), "--loss-ab",
                  str(LOSS_PERMILLE), "--loss-ba", str(LOSS_PERMILLE))
        got = {}
        for name, port in (("accelerated", ACC_PORT), ("accelerate off", PLAIN_PORT)):
            self.step("the bulk transfer from H:%d, %s" % (port, name))
            got[port] = self.bulk(port, want)
            g = got[port]
            print("    %s: %d bytes in %.1f s, %.2f Mbit/s; H's socket RTT %s ms, the least D's saw %s ms; bytes "
                  "into connection 5's engine tunnels %s; D's engine counters moved %s; D's flow: %s"
                  % (name, g["bytes"], g["secs"], g["mbit"], g["rtt"], g["d_minrtt"], g["moved"], g["engine"],
                     [re.sub(r" stats=\(.*?zero_win=\d+\)", "", l) for l in g["flow"]]), flush=True)
            print("    %s: D's engine NumOfAccFlows %s before, at most %s during; (counted, listed, this transfer's) "
                  "%s; its rows of this transfer: %s" % (name, g["acc_before"], g["acc_flows"], g["acc_listed"],
                                                         g["acc_rows"]), flush=True)

        acc, plain = got[ACC_PORT], got[PLAIN_PORT]
        check(acc["flow"] and all("acce=true" in l and "policyid=%d(" % ACC_POLICY in l for l in acc["flow"]),
              "D's flow dump: the accelerated transfer's flow is under policy %d with the accelerate flag" % ACC_POLICY)
        check(plain["flow"] and not any("acce=true" in l for l in plain["flow"]),
              "D's flow dump: the other transfer's flow has no accelerate flag")
        check(acc["acc_flows"] is not None and acc["acc_flows"] > acc["acc_before"],
              "D's engine counted the split flow among its accelerated flows (NumOfAccFlows %s before, at most %s "
              "during)" % (acc["acc_before"], acc["acc_flows"]))
        check(any(n == listed and mine for n, listed, mine in acc["acc_listed"]),
              "its count and its list of accelerated flows agree while the split flow runs ((counted, listed, this "
              "transfer's) %s)" % acc["acc_listed"])
        moved = [sum(int(v) for v in l.split("\t ")[6].split()[0].split(",")) for l in acc["acc_rows"]
                 if len(l.split("\t ")) > 6]
        check(moved and max(moved) > 0, "D's engine lists the split flow with its addresses, ports and data bytes "
              "(%s)" % acc["acc_rows"])
        check(not plain["acc_rows"], "and does not list the other transfer (%s)" % plain["acc_rows"])
        path_rtt = 2 * LOSS_DELAY_MS
        check(acc["rtt"] is not None and acc["rtt"] < path_rtt,
              "split: H's socket of the accelerated transfer is answered by S's engine, its RTT %s ms below the "
              "path's %d ms" % (acc["rtt"], path_rtt))
        check(plain["rtt"] is not None and plain["rtt"] >= path_rtt,
              "not split: H's socket of the other transfer sees the path's round trip (%s ms)" % plain["rtt"])
        check(acc["d_minrtt"] is not None and acc["d_minrtt"] < path_rtt,
              "split: curl's socket in D is answered by D's engine (least RTT %s ms)" % acc["d_minrtt"])
        check(plain["d_minrtt"] is not None and plain["d_minrtt"] >= path_rtt,
              "not split: curl's socket of the other transfer waits for H (least RTT %s ms)" % plain["d_minrtt"])
        tcp_ltt = acc["engine"]["Ltt.TunnelT.InBytes"] + acc["engine"]["Ltt.TunnelT.OutBytes"]
        check(tcp_ltt >= BULK_MB << 20, "D's engine counted the accelerated transfer on its TCP engine tunnel "
              "(%s)" % acc["engine"])
        udp_ltt = plain["engine"]["Ltt.TunnelU.InBytes"] + plain["engine"]["Ltt.TunnelU.OutBytes"]
        check(udp_ltt >= BULK_MB << 20 and plain["engine"]["Ltt.TunnelT.OutBytes"] < BULK_MB << 18,
              "and the other one on its NON-TCP engine tunnel (%s)" % plain["engine"])
        check(acc["moved"].get("tcp[0]", 0) >= BULK_MB << 20,
              "the accelerated transfer rode connection 5's TCP engine tunnel (%s)" % acc["moved"])
        check(plain["moved"].get("udp[0]", 0) >= BULK_MB << 20 and plain["moved"].get("tcp[0]", 0) < BULK_MB << 18,
              "the unaccelerated transfer rode connection 5's NON-TCP engine tunnel (%s)" % plain["moved"])
        ratio = acc["mbit"] / plain["mbit"] if plain["mbit"] else float("nan")
        print("    goodput at %d ms RTT and %.1f %% loss: accelerated %.2f Mbit/s, accelerate off %.2f Mbit/s, "
              "ratio %.2f (load %s)" % (2 * LOSS_DELAY_MS, LOSS_PERMILLE / 10, acc["mbit"], plain["mbit"], ratio,
                                        open("/proc/loadavg").read().split()[:3]), flush=True)

        self.step("the loss and delay removed: the road is whole, H answers through connection 5")
        self.shim(1)
        echo = self.spawn(["ip", "netns", "exec", self.ns["S"], "/usr/bin/python3", "-c", UDP_ECHO, ADDR["H"]],
                          stdout=subprocess.PIPE, text=True)
        check(echo.stdout.readline().strip() == "ready", "H's UDP echo runs")
        # The connection may have gone down under the loss: it comes back through its own probes,
        # as after the other faults of the road (which wait up to 90 s).
        healed = time.time()
        wait("H answering through the road", self.echoes, 60)
        print("    H answered through the road %.1f s after the loss went" % (time.time() - healed), flush=True)
        for port in (ACC_PORT, PLAIN_PORT):
            r = run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                     "http://%s:%d/" % (ADDR["H"], port)], timeout=40)
            check(r.stdout == "200", "H's port %d answers again (%s)" % (port, r.stdout))

    def dispatch_text(self, module, typ, body=""):
        """The text of one request to D's dispatch channel."""
        port = int(re.search(r"dispatch config=(\d+)", self.log("quiltnet_serviced.log")).group(1))
        args = self.channels + ["dispatch", str(port), str(module), str(typ)]
        if body:
            args.append((body.encode() + b"\0").hex())
        r = run(args, timeout=20)
        reply = json.loads(r.stdout)["reply"] if r.returncode == 0 else None
        return bytes.fromhex(reply[3]).decode(errors="replace").rstrip("\0") if reply else ""

    def engine_stats(self):
        """D's engine statistics, each counter summed over its engines."""
        total = {}
        for engine in range(8):
            for k, v in re.findall(r"^(\S+)\s*=\s*(\d+)$", self.dispatch_text(DISPATCH_MOD_ENGINE, ENGINE_STATS,
                                                                           "engine=%d" % engine), re.M):
                total[k] = total.get(k, 0) + int(v)
        return total

    def server_rtt(self, port, seen):
        """The smoothed RTT (ms) of H's busiest socket serving port: a split flow is answered by
        S's engine, next to H; one that is not waits for D, a path's round trip away."""
        r = self.in_ns("S", ["ss", "-tin", "state", "established", "sport", "=", ":%d" % port])
        for block in re.split(r"\n(?=\S)", r.stdout):
            rtt = re.search(r"\brtt:([0-9.]+)/", block)
            acked = re.search(r"\bbytes_acked:(\d+)", block)
            if rtt and acked and int(acked.group(1)) > seen["acked"]:
                seen["acked"], seen["rtt"] = int(acked.group(1)), float(rtt.group(1))

    def bulk(self, port, want):
        """Fetches the file from H's port; while it runs, samples D's flow dump, the engine's
        accelerated flows and their count. Returns what it saw and the tunnels' byte counts."""
        out = os.path.join(self.root, "bulk-%d.bin" % port)
        before = ltt_bytes(self.dispatch_text(DISPATCH_MOD_QNCONN, CONN_TEXT), 5)
        # Read before the transfer starts: its own flow is not among the engine's flows yet.
        engine_before = self.engine_stats()
        p = self.spawn(["curl", "-s", "-S", "--max-time", "150", "-o", out, "-w", "%{size_download} %{time_total}",
                        "http://%s:%d/bulk.bin" % (ADDR["H"], port)], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
        seen = {"flow": [], "acked": -1, "rtt": None, "d_minrtt": None, "acc_flows": None, "acc_rows": [],
                "acc_listed": []}
        def acc_rows():
            # The engine's own list of accelerated flows: every row, and the rows of this transfer.
            rows = [l for l in self.dispatch_text(DISPATCH_MOD_ENGINE, ENGINE_FLOWS).splitlines()
                    if re.match(r"[0-9a-f.:]+:\d+ [0-9a-f.:]+:\d+\t", l)]
            ends = {"%s:%d" % (ADDR["H"], port)}
            return rows, [l for l in rows if ends & set(l.split("\t")[0].split()) and
                          l.split("\t")[0].count(ADDR["DESK"] + ":") == 1]
        # H's socket and curl's socket in D are read on their own every 50 ms: the loop below takes
        # a second or more a round, and a transfer of a few seconds could end between two of its
        # readings.
        done = threading.Event()

        def sample_server():
            while not done.is_set():
                self.server_rtt(port, seen)
                d = run(["ss", "-tin", "state", "established", "dst", "%s:%d" % (ADDR["H"], port)]).stdout
                seen["d_minrtt"] = min([float(v) for v in re.findall(r"\bminrtt:([0-9.]+)", d)] +
                                       ([seen["d_minrtt"]] if seen["d_minrtt"] is not None else []), default=None)
                done.wait(0.05)
        sampler = threading.Thread(target=sample_server, daemon=True)
        sampler.start()
        samples = 0
        def flows():
            return [l for l in self.dispatch_text(DISPATCH_MOD_DP, FLOW_TEXT).splitlines()
                    if "srcip=%s dstip=%s proto=tcp " % (ADDR["DESK"], ADDR["H"]) in l and "dstport=%d)" % port in l]
        try:
            while p.poll() is None:
                seen["flow"] = flows() or seen["flow"]
                if samples % 4 == 0:
                    n = self.engine_stats().get("NumOfAccFlows")
                    if n is not None and (seen["acc_flows"] is None or n > seen["acc_flows"]):
                        seen["acc_flows"] = n
                    rows, mine = acc_rows()
                    seen["acc_rows"] = mine or seen["acc_rows"]
                    # The count and the list, read one after the other: (counted, listed, this transfer's rows).
                    seen["acc_listed"].append((n, len(rows), len(mine)))
                samples += 1
                time.sleep(0.3)
            stdout, stderr = p.communicate()
        finally:
            # Also when a reading fails: the sampler must not outlive the namespaces it reads.
            done.set()
            sampler.join()
        # A flow outlives its transfer for a while: one that ended between two readings is read now.
        seen["flow"] = seen["flow"] or flows()
        check(p.returncode == 0, "curl from D to H:%d (%s)" % (port, stderr.strip()))
        with open(out, "rb") as f:
            check(hashlib.sha256(f.read()).hexdigest() == want, "the file from port %d has H's sha256" % port)
        size, secs = stdout.split()
        after = ltt_bytes(self.dispatch_text(DISPATCH_MOD_QNCONN, CONN_TEXT), 5)
        # Bytes each tunnel received: the transfer comes from H, in through connection 5.
        seen["moved"] = {k: after[k][0] - before.get(k, (0, 0))[0] for k in after}
        engine_after = self.engine_stats()
        seen["acc_before"] = engine_before.get("NumOfAccFlows", 0)
        seen["engine"] = {k: engine_after.get(k, 0) - engine_before.get(k, 0) for k in
                          ("NumOfAccFlows", "Ltt.TunnelT.InBytes", "Ltt.TunnelT.OutBytes", "Ltt.TunnelU.InBytes",
                           "Ltt.TunnelU.OutBytes")}
        seen.update(bytes=int(size), secs=float(secs), mbit=int(size) * 8 / float(secs) / 1e6)
        os.unlink(out)
        return seen

    # ---- phase 6 ---------------------------------------------------------------------------------

    def store_files(self):
        """The files of the agent's store and configuration in the work folder."""
        return sorted(n for n in os.listdir(self.prog) if n.endswith((".db", ".conf", ".key")))

    def mangle_rules(self):
        return sorted(l for l in run(["iptables-save", "-t", "mangle"]).stdout.splitlines() if l.startswith("-A"))

    def echoes(self, n=5):
        return run(["/usr/bin/python3", "-c", UDP_SEND, ADDR["H"], str(n)], timeout=120).stdout.strip() == str(n)

    def road_back(self, what, logins_before):
        """After a fault: a new log-in at C, connection 5 up again in both sites, H answering."""
        wait("a new log-in at C after " + what,
             lambda: self.drain() or sum(1 for f in self.frames if f["type"] == 401) > logins_before, 90)
        wait("H answering through the road again after " + what, self.echoes, 90)
        check(True, "after %s the agent logged in again and H answers through connection 5" % what)

    def drain(self):
        """Moves the comm server's pending events into self.frames."""
        while True:
            try:
                ev = self.events.get_nowait()
            except Exception:
                return False
            if ev.get("event") == "frame":
                self.frames.append(ev)

    def logins(self):
        self.drain()
        return sum(1 for f in self.frames if f["type"] == 401)

    def phase6(self):
        self.every_login = True
        self.phase2()
        echo = self.spawn(["ip", "netns", "exec", self.ns["S"], "/usr/bin/python3", "-c", UDP_ECHO, ADDR["H"]],
                          stdout=subprocess.PIPE, text=True)
        check(echo.stdout.readline().strip() == "ready", "H's UDP echo runs")
        wait("H answering through the road", self.echoes, 30)
        rules, store = self.mangle_rules(), self.store_files()
        check(rules and store, "the datapath's rules %d, the store's files %s" % (len(rules), store))

        for victim in ("quiltnet_agent", "quiltnet_datapa"):
            self.step("kill -9 of D's %s in the middle of a transfer" % victim)
            logins = self.logins()
            stream = self.spawn(["/usr/bin/python3", "-c", UDP_STREAM, ADDR["H"]], stdout=subprocess.DEVNULL)
            pids = self.procs(victim)
            check(len(pids) == 1, "one %s (%s)" % (victim, pids))
            os.kill(pids[0], signal.SIGKILL)
            wait("a new " + victim, lambda: [p for p in self.procs(victim) if p != pids[0]], 60)
            self.road_back("the kill of " + victim, logins)
            stream.kill()
            wait("the GUI connected", lambda: "push button|Stop" in self.tree(), 60)
            check(self.mangle_rules() == rules, "the host's rules are whole again")
            check(set(store) <= set(self.store_files()), "no file of the store is lost (%s)" % self.store_files())

        self.step("C vanishes and returns: the agent logs in again and takes the configuration")
        logins = self.logins()
        self.stop_comm_server()
        self.events = queue.Queue()
        time.sleep(3)
        self.comm_server(self.controller_script(), True)
        self.road_back("the controller's return", 0)
        check(self.logins() >= 1, "a log-in at the returned controller")

        self.step("the GUI signs out and in again")
        connects = self.ui_log().count("[NOTICE]  Connected")
        old = self.gui_pids()
        self.open_page("Quit")
        self.press("Switch Account")
        wait("the switch prompt", lambda: "Are you sure to switch account?" in self.tree(), 30)
        self.press("Yes", done=lambda: [p for p in self.gui_pids() if p not in old])
        wait("the GUI started again", lambda: [p for p in self.gui_pids() if p not in old], 60)
        wait("the login window", lambda: "push button|Login" in self.tree(), 60)
        wait("the road stopped with the sign-out", lambda: not self.procs("quiltnet_datapa"), 60)
        self.type_into("Enter the password", "pw-road-1")
        self.login()
        self.connected(times=connects + 1, timeout=120)
        wait("H answering through the road after signing in again", self.echoes, 90)
        check(True, "signed in again, connected, H answers")

    # ---- phase 7 ---------------------------------------------------------------------------------

    def phase7(self):
        self.phase1()
        connected = self.snapshot()
        check(connected["iptables-save"] != self.snapshot_before["iptables-save"] and
              connected["ipset"] != self.snapshot_before["ipset"],
              "while connected D holds the datapath's rules and sets")
        self.step("Stop from the GUI, answered Yes")
        self.stop_from_gui()
        self.step("Quit from the GUI, answered Yes")
        self.open_page("Quit")
        self.press("Quit Application")
        wait("the quit dialog", lambda: "Are you sure to quit?" in self.tree(), 30)
        self.press("Yes", done=lambda: not self.gui_pids())
        wait("the GUI gone", lambda: not self.gui_pids(), 30)
        self.step("D is as before the first start, with the daemon running and after its exit")
        self.same_as_before("after stop and quit")
        r = run([self.quiltnet, "-D", "exit"], timeout=40)
        check(r.returncode == 0, "quiltnet -D exit")
        wait("no quiltnet process left", lambda: not self.procs("quiltnet"), 30)
        self.same_as_before("after the daemon's exit")

    def same_as_before(self, when):
        now = self.snapshot()
        diff = {k: (self.snapshot_before[k], now[k]) for k in now if now[k] != self.snapshot_before[k]}
        check(not diff, "%s: rules, sets, routes, sysctls and interfaces as before (%s)" % (when, diff))

    def open_page(self, name):
        xy = wait("the %s button's place" % name, lambda: self.atspi("center", name).stdout.split(), 30)
        run(["xdotool", "mousemove", xy[0], xy[1], "click", "1"], env=self.env)


def inner(a):
    road = Phases(a)
    try:
        road.desktop()
        getattr(road, "phase%d" % a.phase)()
        print("PASS", flush=True)
        return 0
    except Skip as e:
        print("skipped: " + str(e), flush=True)
        return SKIP
    except Exception:
        traceback.print_exc()
        print("---- tree\n" + (road.tree() if road.env else ""), flush=True)
        for name in ("ui.log", "quiltnet_serviced.log", "quiltnet_datapath.log", "qn_agent.log"):
            print("==== %s ====\n%s" % (name, road.log(name)[-6000:]), flush=True)
        if road.site is not None:
            print("==== S: quiltnet_datapath.log ====\n%s" % road.site.log()[-6000:], flush=True)
        return 1
    finally:
        for p in road.helpers:
            if p.poll() is None:
                p.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--phase", type=int, required=True)
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--aerospan", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--py", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--shim", required=True)
    ap.add_argument("--inner", action="store_true")
    ap.add_argument("--root")
    ap.add_argument("--ns")
    a = ap.parse_args()
    for k in ("quiltnet", "aerospan", "server", "py", "driver", "shim"):
        setattr(a, k, os.path.abspath(getattr(a, k)))
    if a.inner:
        return inner(a)
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        return SKIP
    missing = [t for t in wr.TOOLS if shutil.which(t) is None]
    if missing:
        print("skipped: missing " + " ".join(missing))
        return SKIP
    argv = [os.path.abspath(__file__), "--phase", str(a.phase)]
    for k in ("quiltnet", "aerospan", "server", "py", "driver", "shim"):
        argv += ["--" + k, getattr(a, k)]
    return wr.outer(argv, str(a.phase))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""quiltnet's road beside the tunnels a user would pick instead, in one run (a driver, not a
Google Benchmark; needs root, iperf3, wireguard-go, wg and openvpn: scripts/install-bench-deps.sh).

Namespaces: D (site A of the site-to-site fixture, LAN address 192.168.10.1) and S (site B, whose
LAN address 192.168.20.1 stands for the server H), joined through a middle namespace W by two veth
pairs; W bridges them (kernel speed) or runs wan_shim. Every arm crosses that same path.

1. TCP goodput D to H, iperf3 with 4 streams for --seconds (20) per arm: plain forwarding (no
   tunnel), wireguard-go (default settings), OpenVPN 2.6 (AES-256-GCM over UDP, no data channel
   offload), then quiltnet in both sites, connection 5 with encryption off (suite 0) and with each
   ESP suite (2, 3, 4). Per arm: Mbit/s, ratios to plain, wireguard-go and OpenVPN, the CPU
   seconds per GB moved that the tunnel's processes spent in both namespaces, and the connect
   time: from starting the tunnel (wireguard-go and OpenVPN: their processes; quiltnet: the
   connection's records sent to both running sites, the passive site B's first, as a probe that
   finds no record is sent again only 200 ms later) to the first datagram echoed through it.
2. Memory: resident size of the service daemon, the datapath and the agent (the agent driver
   that hosts the agent's calls in this fixture) in D and S, idle with the connection up, and
   while 10,000 TCP connections from D to H are open through it.
3. 25 ms each way (50 ms RTT) and 1 % random loss both ways in wan_shim (offloads off, a frame is
   a segment), one iperf3 stream: plain kernel TCP, kernel TCP through wireguard-go, and TCP from
   D's LAN address to H through connection 5 (ESP suite 3): accelerated (a Policy rule with the
   accelerate action sends ports 7300-7399 into the connection, so both sites' engines split it and
   it rides the connection's TCP engine tunnel) and the same transfer to a port that rule does not
   name, unaccelerated (the NON-TCP engine tunnel). Each quiltnet row says what D's flow dump showed
   for its flow: "acce" when the flow carries the accelerate flag, "plain" when it does not.
   --congestion cubic (or bbr) sets the senders' TCP congestion control (iperf3 -C); by default
   they keep the machine's. --congestion cubic,bbr runs the loss arms once with each and prints a
   loss table for each (the goodput arms use the first).
4. A clean path of 30 ms RTT (15 ms each way in wan_shim, no loss), one iperf3 stream with the
   first algorithm: plain kernel TCP D to H ("others") and accelerated TCP through connection 5
   ("accel"), with the ratio.
5. Part "cut": the 50 ms path of the loss arms without random loss, cut both ways by wan_shim
   (its control pipe) for each of --cuts (0.2, 0.5, 1 and 2 s) under one CUBIC stream D to H,
   --cut-repeat times (3): kernel TCP through wireguard-go (before the sites start, as the loss
   arms), then accelerated TCP through connection 5 (suite 3, up over that path). H counts the
   goodput in 100-ms bins of the monotonic clock, on which wan_shim tells the cut's begin and
   end; the rate before is the median bin of the 3 s before the cut (after 6 s of the stream),
   and the stream is back when a bin after the cut's end, and the mean of the 0.5 s it begins,
   reach 90 % (and 50 %) of it: the seconds from the cut's end to the end of that bin, median
   (range) per cut and system (not back within 15 s: "> 15"), with each repeat's. The goals are
   reported: accelerated back no later than kernel TCP through wireguard-go, and within 1.5 s of
   a 0.5 s cut. --results FILE appends one JSON line per stream, its bins included.

Each delay or loss arm also says how many frames W took in each way per MB of payload (and their
mean size) and which threads of the tunnel's processes and wan_shim were busiest. --path shim2
runs one wan_shim per direction instead of one for both (each drops all of the other direction):
a rate that rises with it was the single path emulator's thread, not the tunnel's. (The kernel's
netem and fq qdiscs would be the natural cross-check; the machine these were written on has
neither.)

An arm that cannot run here prints why in its row. Prints the cores and the load average at the
start and at the end; exits 0 once the table is printed, 1 when the set-up fails.

    road_compare.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver \\
        --shim build/tests/stubs/wan_shim [--seconds 20]

With --baseline QUILTNET (and --baseline-driver DRIVER), only the quiltnet arms run, for this
build and the baseline build in turn (fresh namespaces and daemons each time), --rounds times:
each suite's median Mbit/s and CPU seconds per GB for both, and the ratio this / baseline.

A connection that does not come up, or goes down while an arm runs, leaves both sites' logs,
their link, connection, label-switch, counter and engine texts, the notices each site sent and
wan_shim's counts in a folder under --keep (default: a new one in the temporary folder), which
its row names.

With --only lossy-connect, only the loss arms' set-up runs: fresh sites, their link up on the
bridge, then --connects times (default 1) wan_shim started anew with the loss arms' path (its
seed --seed, default 5, plus the connect's number), connection 5 (suite 3) added at both ends and
CONN_UP awaited from both (30 s), held --hold seconds (default 3) without a notice that it went
down, and deleted. --repeat N does that with N fresh sets of sites, the seeds following on. Each
connect prints when CONN_UP came in each site (seconds from the records); one that fails keeps
the folder above, with what W saw on both its ends (dumpcap; --no-capture leaves it out).
--results FILE appends one JSON line per connect. --streams K runs K copies side by side, each in
namespaces of its own with seeds 1,000 apart, and sums them up. --loss sets the random loss (per
mille each way, default 10); --drop NAME[,NAME] takes one datagram of each named kind away per
connect (a raw-table rule in the site that receives it; --drop-nth picks the n-th): link-req,
link-reply, probe-req, probe-reply, ka, ka-echo, and syn-, synack- or ack- (the third ACK) of the
tcp or udp engine tunnel; --before suites,memory,memory-held first runs on the bridge what the
whole benchmark runs before its loss arms.

    road_compare.py ... --only lossy-connect --streams 4 --repeat 25 --connects 8 --hold 1.5
    road_compare.py ... --only lossy-connect --connects 3 --loss 0 --drop ack-udp

With --only keepalive, --repeat N fresh sets of sites per build (this one, and with --baseline
QUILTNET [--baseline-driver DRIVER] the baseline build, alternating), each its link up on the
bridge and then for each of --ka-delays ms each way (25, 75, 250) and each of --ka-kinds
(keep-alives, echoes, both): wan_shim started anew with that delay and no random loss,
connection 5 (suite 3, keep-alive 1 s, time-out 3 s) brought up over it, wan_shim taking away two
of A's keep-alives in a row, two of B's echoes in a row, or both, after the first --ka-skip (8)
each way so that the connection has measured the round trip; then its time-out twice over. Each
case says whether the connection stayed up (neither site noticed anything of it and both show it
UP), every notice of it each site sent (times from the first loss), the states and 10 pings
through it; a table sums it up per build; a case that went down keeps its evidence. --results
FILE appends one JSON line per case.

    road_compare.py ... --only keepalive --repeat 3 --baseline OLD/quiltnet --baseline-driver OLD/qn_agent_driver
"""

import argparse
import json
import os
import platform
import queue
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from road_fixture import (BIN_SINK, BIN_SOURCE, ECHO_SERVER, FIRST_ECHO, NOTICE_NAMES, W_A, W_B, OpenVpn,  # noqa: E402
                          RoadSites, WireGuardGo, back_after, bin_mbit, busiest_threads, cpu_seconds, iperf3,
                          link_counts, ns_pids, rate_before, rss_kib, thread_cpu)
import site_to_site_e2e  # noqa: E402
from datapath_e2e import ADDR_A, ADDR_B, LINK_A, LINK_B  # noqa: E402
from rule_e2e import CUSTOMER, IMC_MOD_RULE, INSERT, RULE_LEN  # noqa: E402
from site_to_site_e2e import CONN_UP, LABEL, LAN, OUT_C2C, PORT as TUNNEL_PORT  # noqa: E402
from tunnel_sites_e2e import CHANNELS  # noqa: E402
from tunnel_link_e2e import LINK_UP  # noqa: E402

ESP_SUITES = (2, 3, 4)
SUITE_NAMES = {0: "encryption off", 2: "ESP AES-128-CBC/HMAC-SHA1-96", 3: "ESP AES-256-CBC/HMAC-SHA256-128",
               4: "ESP SM4/HMAC-SM3"}
IPERF_PORT, ECHO_PORT, FLOW_PORT = 5301, 7999, 7600
PORT_ACC, PORT_PLAIN = 7391, 7501
FLOWS = 10000
PARTS = ("others", "quiltnet", "memory", "accel", "cut")
IMC_MOD_FLOW, FLOW_COUNT = 11, 1
DELAY_MS, LOSS_PERMILLE = 25, 10
# The clean path: 15 ms each way, no loss.
CLEAN_DELAY_MS = 15
CLEAN_PLAIN, CLEAN_ACC = "plain kernel TCP, clean 30 ms path", "accelerated TCP through quiltnet, clean 30 ms path"
# The connection the loss arms' quiltnet TCP crosses: the whole road's suite.
ACCEL_SUITE = 3
DISPATCH_MOD_DP, DP_FLOW_TEXT = 3, 1
# Notices that say a connection is not (or no longer) up.
CONN_DOWN, CONN_KA_TIMEOUT, CONN_PROBE_REQ_TIMEOUT = 1, 2, 6
# How long the loss arms' set-up waits for CONN_UP, as both_up does.
UP_WAIT = 30
# The cut arms: cuts of the 50 ms path both ways (ms), the end hosts' congestion control, each
# stream's run before its cut, the span whose median 100-ms goodput is its rate before, and how
# long after the cut's end it may take to be back at 90 % of that.
CUTS_MS = (200, 500, 1000, 2000)
CUT_CC = "cubic"
CUT_WARM_S, CUT_BEFORE_S, CUT_FOLLOW_S = 6.0, 3.0, 15.0
# The accelerated streams' first port (inside the accelerate rule's 7300-7399) and wireguard-go's;
# each stream has a port of its own.
CUT_PORT, CUT_WG_PORT = 7310, 7410
CUT_RULE = 3002
CUT_SYSTEMS = (("wireguard-go", "kernel TCP through wireguard-go"), ("quiltnet", "accelerated TCP through quiltnet"))
# --only keepalive: the delays each way (ms); what the path takes away, two in a row of each
# direction named (ab: A's keep-alives, ba: B's echoes); the keep-alives each direction lets pass
# first, so that the connection has measured the round trip; its time-out (conn_record's).
KA_DELAYS = (25, 75, 250)
KA_KINDS = {"keep-alives": ("ab",), "echoes": ("ba",), "both": ("ab", "ba")}
KA_SKIP = 8
KA_TIMEOUT = 3

# Holds N TCP connections open to the server: opened in rounds of 500, each round waited for;
# prints how many connected, then keeps them until stdin closes.
MANY_CLIENT = r"""
import resource, selectors, socket, sys, time
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
src, dst, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
held, sel = [], selectors.DefaultSelector()
deadline = time.monotonic() + 240
while len(held) < n and time.monotonic() < deadline:
    batch = []
    for _ in range(min(500, n - len(held))):
        s = socket.socket()
        s.setsockopt(socket.SOL_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
        s.bind((src, 0))
        s.setblocking(False)
        s.connect_ex((dst, port))
        sel.register(s, selectors.EVENT_WRITE)
        batch.append(s)
    left = len(batch)
    while left and time.monotonic() < deadline:
        for key, _ in sel.select(1):
            sel.unregister(key.fileobj)
            left -= 1
            if key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                held.append(key.fileobj)
            else:
                key.fileobj.close()
print(len(held), flush=True)
sys.stdin.read()
"""
# Sends 1,400-byte datagrams from a source to a destination (port 9) as fast as it can for the
# given seconds; a refused send is retried.
UDP_FLOOD = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
end = time.monotonic() + float(sys.argv[3])
data = bytes(1400)
while time.monotonic() < end:
    for _ in range(64):
        try:
            s.sendto(data, (sys.argv[2], 9))
        except OSError:
            pass
"""
MANY_SERVER = r"""
import resource, socket, sys
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(4096)
print("ready", flush=True)
held = []
while True:
    held.append(s.accept()[0])
"""


def accelerate_rule(rule_id, dst, lo, hi, label):
    """A Policy rule ahead of the sites' own: TCP to dst's ports lo..hi into connection label,
    accelerated."""
    r = bytearray(RULE_LEN)
    r[2] = 1
    # Previous id 0: first in its zone, ahead of the rule that sends all of dst into the connection.
    struct.pack_into("<IIII", r, 12, 0xFFFFFFFF, rule_id, 0, CUSTOMER)
    r[41] = 1  # DstIpNum
    struct.pack_into("<H", r, 44, 1)  # DstPortNum
    r[47] = 1  # ProtoNum
    struct.pack_into("<IBB", r, 2376, struct.unpack("!I", socket.inet_aton(dst))[0], 0, 32)
    struct.pack_into("<HH", r, 8840, lo, hi)
    r[12936] = 6
    r[14600] = 0x04  # accelerate
    r[14602] = 1
    struct.pack_into("<IB", r, 14632, label, OUT_C2C)
    return bytes(r)


class Row:
    def __init__(self, name):
        self.name = name
        self.mbit = None
        self.gbytes = 0.0
        self.cpu = None  # tunnel processes' CPU seconds, both namespaces
        self.connect = None
        self.d_rtt = None
        self.d_acked = -1
        self.why = None
        self.flow = None  # what D's flow dump showed for a quiltnet loss arm's flow
        # Frames W took in from A and from B while the arm ran: (A to B frames, bytes, B to A
        # frames, bytes), both ways' IP and link headers included.
        self.frames = None
        self.threads = []  # the busiest threads of the tunnel's processes and wan_shim: (name, cores)

    def frames_per_mb(self):
        """Frames W took in each way per MB (10^6 bytes) of payload received, and their mean size."""
        if not self.frames or self.gbytes <= 0:
            return None
        mb = self.gbytes * 1e3
        ab, ab_b, ba, ba_b = self.frames
        return ab / mb, ab_b / ab if ab else 0, ba / mb, ba_b / ba if ba else 0

    def frames_text(self):
        f = self.frames_per_mb()
        return "-" if f is None else "%.0f (%.0f B) / %.0f (%.0f B)" % f

    def threads_text(self):
        return ", ".join("%s %.2f" % t for t in self.threads if t[1] >= 0.05) or "-"

    def cpu_per_gb(self):
        return self.cpu / self.gbytes if self.cpu is not None and self.gbytes > 0 else None


def fmt(v, f="%.1f", none="-"):
    return none if v is None else f % v


class Bench(RoadSites):
    seconds = 20
    parts = PARTS
    end_host_cc = None  # the senders' congestion control for the arm that runs now
    ccs = ()  # each one the loss arms run with (--congestion)
    keep_root = None  # where a failed connection's evidence goes (--keep)
    cuts = CUTS_MS  # --cuts
    cut_repeat = 3  # --cut-repeat
    results_file = None  # --results: with the cut arms, one JSON line per stream (its bins too)

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.cut_results = []  # one dict per stream through a cut
        self.cut_why = {}  # by system: why its cut arms could not run

    def kept(self, tag, why, since, captures=(), timeline=""):
        """Keeps what a failed connection left (road_fixture's keep_evidence) in a new folder
        under keep_root, says where, and returns it."""
        if Bench.keep_root is None:
            Bench.keep_root = tempfile.mkdtemp(prefix="road_kept.")
        folder = os.path.join(Bench.keep_root, "%s-%d-%s" % (time.strftime("%Y%m%d-%H%M%S"), os.getpid(), tag))
        try:
            self.keep_evidence(folder, "%s\n%s" % (tag, why), since, captures, timeline)
        except Exception as e:  # what could be kept stays; the run goes on
            print("  keeping %s in %s failed: %s" % (tag, folder, e), flush=True)
        print("  %s: kept both sites' logs, texts and notices in %s" % (tag, folder), flush=True)
        return folder

    def went_down(self, since):
        """(site, notice name, arrival) of each notice for connection 5 since `since` that says
        it is not up."""
        out = []
        for name, site in self.sites.items():
            for t, line in list(self.heard.get(id(site.listener), [])):
                if t < since or '"frame"' not in line:
                    continue
                try:
                    mod, typ, body = json.loads(line)["frame"]
                except (ValueError, KeyError):
                    continue
                if (mod, typ) != (2, 240) or len(body) < 24:
                    continue
                kind, cid, _ = struct.unpack_from("<BxxxII", bytes.fromhex(body))
                if cid == LABEL and kind in (CONN_DOWN, CONN_KA_TIMEOUT, CONN_PROBE_REQ_TIMEOUT):
                    out.append((name, NOTICE_NAMES.get(kind, str(kind)), t))
        return out

    def drain(self):
        """Forgets the notices read so far, so that a wait reads only what comes after."""
        for site in self.sites.values():
            q = self.stamp_lines(site.listener)
            while True:
                try:
                    q.get_nowait()
                except queue.Empty:
                    break

    def up_at_last(self, tag, since):
        """The connection is up at both ends now: when either said on the way that it was not
        (a keep-alive time-out before its CONN_UP, say), the evidence is kept all the same. The
        time from which a later going down counts."""
        down = self.went_down(since)
        if down:
            self.kept(tag, "went down before it was up at both ends: %s" % down, since)
        return time.monotonic()

    def check_stayed_up(self, rows, tag, since):
        """Rows measured on a connection that sent a notice of going down since `since` are
        marked so, and the evidence kept."""
        down = self.went_down(since)
        if not down:
            return
        folder = self.kept(tag, "went down while measured: %s" % down, since)
        for r in rows:
            if r.why is None:
                r.why = "went down while measured (%s %s); kept in %s" % (down[0][0], down[0][1], folder)

    def iperf_server(self, ns, addr, port=IPERF_PORT):
        p = self.spawn(["ip", "netns", "exec", ns], "iperf3", "-s", "-B", addr, "-p", str(port))
        self.wait("iperf3 on %s:%d" % (addr, port),
                  lambda: (":%d" % port) in self.run(["ip", "netns", "exec", ns, "ss", "-ltn"]).stdout, 10)
        return p

    def d_rtt(self, row, dst, port):
        """The RTT (ms) D's busiest socket to dst:port sees, kept from the reading with the most
        bytes acknowledged: split TCP answers D at once, so there it is far below the path's."""
        r = self.run(["ip", "netns", "exec", self.ns_a, "ss", "-tin", "state", "established", "dst",
                      "%s:%d" % (dst, port)])
        for block in re.split(r"\n(?=\S)", r.stdout):
            rtt = re.search(r"\brtt:([0-9.]+)/", block)
            acked = re.search(r"\bbytes_acked:(\d+)", block)
            if rtt and acked and int(acked.group(1)) > row.d_acked:
                row.d_acked, row.d_rtt = int(acked.group(1)), float(rtt.group(1))

    def flow_mark(self, row, dst, port):
        """Whether D's flow dump shows the flow to dst:port with the accelerate flag."""
        site = self.sites["A"]
        r = self.in_site(site, *(CHANNELS + ["dispatch", str(site.ports[0]), str(DISPATCH_MOD_DP),
                                             str(DP_FLOW_TEXT)]), timeout=20)
        try:
            reply = json.loads(r.stdout)["reply"]
            text = bytes.fromhex(reply[3]).decode(errors="replace")
        except (ValueError, TypeError, IndexError):
            return
        lines = [l for l in text.splitlines() if "dstip=%s proto=tcp " % dst in l and "dstport=%d)" % port in l]
        if lines:
            row.flow = "acce" if any("acce=true" in l for l in lines) else "plain"

    def goodput(self, row, src, dst, pids, streams=4, port=IPERF_PORT, server_ns=None, flows=False):
        srv = self.iperf_server(server_ns or self.ns_b, dst, port)
        # D's RTT is read each second while the transfer runs (its connection may wait for a
        # lost SYN first); the last reading stays. With flows, so is D's flow dump.
        done = threading.Event()

        def probe():
            while not done.wait(1):
                self.d_rtt(row, dst, port)
                if flows:
                    self.flow_mark(row, dst, port)

        prober = threading.Thread(target=probe)
        watched = list(pids) + self.shim_pids()
        # Which site each quiltnet process is in, for the thread names.
        labels = {p: name for name, s in self.sites.items() for p in ns_pids(s.ns, "quiltnet_datapa")}
        try:
            cpu0 = cpu_seconds(pids)
            threads0, t0 = thread_cpu(watched, labels), time.monotonic()
            w0 = [link_counts(self.ns_w, link) for link in (W_A, W_B)]
            prober.start()
            row.mbit, got = iperf3(self.ns_a, dst, src, port, streams, self.seconds,
                                   ["-C", self.end_host_cc] if self.end_host_cc else [])
            row.gbytes = got / 1e9
            if pids:
                row.cpu = cpu_seconds(pids) - cpu0
            row.threads = busiest_threads(threads0, thread_cpu(watched, labels), time.monotonic() - t0)
            w1 = [link_counts(self.ns_w, link) for link in (W_A, W_B)]
            if None not in w0 + w1:
                row.frames = (w1[0][0] - w0[0][0], w1[0][1] - w0[0][1], w1[1][0] - w0[1][0], w1[1][1] - w0[1][1])
        except RuntimeError as e:
            row.why = str(e)[:160]
        finally:
            done.set()
            prober.join()
            srv.kill()
            srv.wait()
        print("  %-44s %s" % (row.name, fmt(row.mbit) + " Mbit/s" if row.why is None else row.why), flush=True)
        if row.why is None:
            print("    frames per MB A to B / B to A: %s; threads (cores): %s" % (row.frames_text(),
                                                                             row.threads_text()), flush=True)

    def other_tunnel(self, cls, row, streams=4):
        t = cls(self.ns_a, self.ns_b, ADDR_A, ADDR_B)
        try:
            t.start()
            row.connect = t.up_seconds
            self.goodput(row, t.inner[0], t.inner[1], t.pids, streams)
        except (RuntimeError, AssertionError, OSError) as e:
            row.why = "cannot run here: %s" % str(e)[:200]
            print("  %-44s %s" % (row.name, row.why), flush=True)
        finally:
            t.stop()

    def quiltnet_pids(self):
        """The service daemons, datapaths and agents of both sites."""
        return [p for s in self.sites.values() for comm in ("quiltnet_servic", "quiltnet_datapa", "quiltnet_agent")
                for p in ns_pids(s.ns, comm)]

    def three(self, site):
        """Resident KiB of the service daemon, the datapath and the agent driver of a site."""
        out = []
        for comm in ("quiltnet_servic", "quiltnet_datapa", "qn_agent_driver"):
            pids = ns_pids(site.ns, comm)
            out.append(sum(rss_kib(p) for p in pids))
        return out

    def flow_count(self, site):
        code, data = self.site_imc(site, IMC_MOD_FLOW, FLOW_COUNT)
        return struct.unpack("<I", data[:4])[0] if code == 0 and len(data) >= 4 else None

    def quiltnet_suite(self, suite, stamp):
        row = Row("quiltnet, " + SUITE_NAMES[suite])
        echo = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", ECHO_SERVER,
                          str(ECHO_PORT))
        assert echo.stdout.readline().strip() == "ready"
        first = self.spawn(["ip", "netns", "exec", self.ns_a], "/usr/bin/python3", "-c", FIRST_ECHO, LAN["A"],
                           LAN["B"], str(ECHO_PORT), "60")
        t0 = time.monotonic()
        try:
            self.add_conns_passive_first(suite, stamp)
            line = first.stdout.readline().strip()
            if line in ("", "none"):
                raise AssertionError("nothing came through the connection in 60 s")
            row.connect = float(line) - t0
            self.both_up()
            t_up = self.up_at_last("suite-%d-flapped" % suite, t0)
        except AssertionError as e:
            folder = self.kept("suite-%d-not-up" % suite, str(e), t0)
            row.why = "not up: %s; kept in %s" % (str(e).splitlines()[0][:160], folder)
            print("  %-44s %s" % (row.name, row.why), flush=True)
            return row, False
        finally:
            echo.kill()
            first.kill()
        self.goodput(row, LAN["A"], LAN["B"], self.quiltnet_pids())
        self.check_stayed_up([row], "suite-%d-went-down" % suite, t_up)
        return row, True

    def add_conns_passive_first(self, suite, stamp):
        """The connection's records, B's (the passive end, which only answers) first: A probes at
        once when its record arrives, and a probe that comes before B has its record is lost and
        sent again only 2 x InitRtt (200 ms) later."""
        for name in ("B", "A"):
            site = self.sites[name]
            code, ack = self.site_imc(site, site_to_site_e2e.IMC_MOD_QNCONN, site_to_site_e2e.OP_ADD_TUNNEL,
                                      site_to_site_e2e.conn_record(name, suite, stamp))
            assert code == 0, (name, suite, code, ack.hex())

    def memory(self, suite, stamp, delete_held=None):
        """Idle and 10,000-flow resident sizes with the connection of the given suite up; with
        delete_held, the connection is deleted with that stamp while the flows are still open."""
        self.add_conns(suite, stamp)
        self.both_up()
        time.sleep(3)
        idle = {n: self.three(s) for n, s in self.sites.items()}
        srv = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", MANY_SERVER, LAN["B"],
                         str(FLOW_PORT))
        assert srv.stdout.readline().strip() == "ready"
        cli = self.spawn(["ip", "netns", "exec", self.ns_a], "/usr/bin/python3", "-c", MANY_CLIENT, LAN["A"],
                         LAN["B"], str(FLOW_PORT), str(FLOWS))
        opened = int(cli.stdout.readline().strip() or 0)
        time.sleep(3)
        held = {n: self.three(s) for n, s in self.sites.items()}
        flows = {n: self.flow_count(s) for n, s in self.sites.items()}
        if delete_held is not None:
            self.del_conns(delete_held)
        cli.kill()
        srv.kill()
        return idle, held, opened, flows

    def loss_arms(self):
        rows = []
        self.shim(DELAY_MS, LOSS_PERMILLE)
        plain = Row("plain kernel TCP")
        self.goodput(plain, ADDR_A, ADDR_B, [], 1)
        rows.append(plain)
        wg = Row("kernel TCP through wireguard-go")
        self.other_tunnel(WireGuardGo, wg, 1)
        rows.append(wg)
        return rows

    def clean_plain(self):
        """One stream of kernel TCP D to H over the clean 30 ms path, the first algorithm."""
        self.shim(CLEAN_DELAY_MS, 0)
        row = Row(CLEAN_PLAIN)
        self.goodput(row, ADDR_A, ADDR_B, [], 1)
        return row

    def cut_stream(self, system, rep, ms, ns_src, src, ns_dst, dst, port, flows=False):
        """One CUBIC stream src to dst through a cut of ms both ways after CUT_WARM_S: its goodput
        at the receiver in 100-ms bins, the median of those in the CUT_BEFORE_S before the cut
        ("before", Mbit/s), and the seconds from the cut's end until a bin and the 0.5 s it
        begins are back at 90 % and at 50 % of that (None: not within CUT_FOLLOW_S). With flows,
        D's flow dump is read for the flow while the stream warms."""
        res = {"system": system, "repeat": rep, "cut": ms, "port": port, "before": None, "t50": None, "t90": None,
               "why": None, "flow": None, "load": open("/proc/loadavg").read().split()[0]}
        bins = {}
        source = reader = None
        sink = self.spawn(["ip", "netns", "exec", ns_dst], "/usr/bin/python3", "-c", BIN_SINK, dst, str(port))
        try:
            if sink.stdout.readline().strip() != "ready":
                raise RuntimeError("the receiver did not start")

            def read():
                for line in sink.stdout:
                    w = line.split()
                    if len(w) == 3 and w[0] == "bin":
                        bins[int(w[1])] = int(w[2])

            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            source = self.spawn(["ip", "netns", "exec", ns_src], "/usr/bin/python3", "-c", BIN_SOURCE, src, dst,
                                str(port), "%.1f" % (CUT_WARM_S + ms / 1000.0 + CUT_FOLLOW_S + 10), CUT_CC)
            if source.stdout.readline().strip() != "connected":
                raise RuntimeError("the stream did not connect")
            t_conn = time.monotonic()
            if flows:
                time.sleep(2)
                row = Row(system)
                self.flow_mark(row, dst, port)
                res["flow"] = row.flow
            time.sleep(max(0.0, t_conn + CUT_WARM_S - time.monotonic()))
            begin, end = self.cut(ms)
            res["before"] = rate_before(dict(bins), begin, CUT_BEFORE_S)
            if not res["before"]:
                raise RuntimeError("no goodput in the %.0f s before the cut" % CUT_BEFORE_S)
            # Followed until it has held 90 % for a while, or for CUT_FOLLOW_S.
            while time.monotonic() < end + CUT_FOLLOW_S + 0.7:
                time.sleep(0.2)
                t90 = back_after(dict(bins), end, 0.9 * res["before"])
                if t90 is not None and time.monotonic() > end + t90 + 1.5:
                    break
            if source.poll() is not None:
                raise RuntimeError("the sender ended early (%d)" % source.returncode)
            got = {k: v for k, v in dict(bins).items() if k < (end + CUT_FOLLOW_S) * 10}
            res["t90"] = back_after(got, end, 0.9 * res["before"])
            res["t50"] = back_after(got, end, 0.5 * res["before"])
            res["cut_s"] = round(end - begin, 3)
            # Each bin's Mbit/s from the stream's start, and where the cut's end falls among them.
            k0 = min(got) if got else 0
            res["bins"] = [round(bin_mbit(got, k), 1) for k in range(k0, max(got) + 1)] if got else []
            res["end_at"] = round(end - k0 / 10.0, 3)
        except (RuntimeError, AssertionError) as e:
            res["why"] = str(e)[:160]
        finally:
            for p in (source, sink):
                if p is not None and p.poll() is None:
                    p.kill()
                if p is not None:
                    p.wait()
            if reader is not None:
                reader.join(timeout=10)
        if flows and res["why"] is None and res["flow"] != "acce":
            res["why"] = "D's flow dump showed %s, not acce" % res["flow"]
        if res["why"] is None:
            print("  %s, cut %d ms (repeat %d, load %s): %.1f Mbit/s before; 50 %% %s, 90 %% %s after the cut's end" % (
                system, ms, rep + 1, res["load"], res["before"], cut_secs(res["t50"]), cut_secs(res["t90"])),
                flush=True)
        else:
            print("  %s, cut %d ms (repeat %d): %s" % (system, ms, rep + 1, res["why"]), flush=True)
        time.sleep(1)
        return res

    def keep_cut(self, res):
        self.cut_results.append(res)
        if self.results_file:
            with open(self.results_file, "a") as f:
                f.write(json.dumps(res) + "\n")

    def cut_arms_wireguard(self):
        """The cut arms of kernel TCP through wireguard-go, on the 50 ms path without loss."""
        print("cuts of the 50 ms path (no loss) under one %s stream: kernel TCP through wireguard-go" % CUT_CC,
              flush=True)
        self.shim(DELAY_MS, 0, control=True)
        t = WireGuardGo(self.ns_a, self.ns_b, ADDR_A, ADDR_B)
        try:
            t.start()
            n = 0
            for rep in range(self.cut_repeat):
                for ms in self.cuts:
                    self.keep_cut(self.cut_stream("wireguard-go", rep, ms, self.ns_a, t.inner[0], self.ns_b,
                                                  t.inner[1], CUT_WG_PORT + n))
                    n += 1
        except (RuntimeError, AssertionError, OSError) as e:
            self.cut_why["wireguard-go"] = "cannot run here: %s" % str(e)[:200]
            print("  wireguard-go: %s" % self.cut_why["wireguard-go"], flush=True)
        finally:
            t.stop()
        self.bridge()

    def cut_arms_quiltnet(self, stamp):
        """The cut arms of accelerated TCP D to H through connection 5 (ESP suite 3), which comes
        up over the path the cuts are taken on."""
        print("cuts of the 50 ms path (no loss) under one %s stream: accelerated TCP through quiltnet's connection "
              "(%s)" % (CUT_CC, SUITE_NAMES[ACCEL_SUITE]), flush=True)
        t0 = time.monotonic()
        try:
            self.shim(DELAY_MS, 0, control=True)
            t0 = time.monotonic()
            self.add_conns(ACCEL_SUITE, stamp)
            self.both_up()
            t_up = self.up_at_last("cut-arms-flapped", t0)
            code, _ = self.site_imc(self.sites["A"], IMC_MOD_RULE, INSERT,
                                    accelerate_rule(CUT_RULE, LAN["B"], 7300, 7399, LABEL))
            if code != 0:
                self.cut_why["quiltnet"] = "the accelerate rule was refused (%d)" % code
            else:
                n, told = 0, 0
                for rep in range(self.cut_repeat):
                    for ms in self.cuts:
                        res = self.cut_stream("quiltnet", rep, ms, self.ns_a, LAN["A"], self.ns_b, LAN["B"],
                                              CUT_PORT + n, flows=True)
                        n += 1
                        down = self.went_down(t_up)
                        if len(down) > told:
                            folder = self.kept("cut-%d-went-down" % ms, "went down: %s" % down[told:], t_up)
                            res["down"] = "%s %s; kept in %s" % (down[told][0], down[told][1], folder)
                            told = len(down)
                        self.keep_cut(res)
            self.bridge()
            self.del_conns(stamp + 500)
        except AssertionError as e:
            folder = self.kept("cut-arms-not-up", str(e), t0)
            self.cut_why["quiltnet"] = "not up: %s; kept in %s" % ((str(e).splitlines() or ["?"])[0][:160], folder)
            print("  quiltnet: %s" % self.cut_why["quiltnet"], flush=True)

    def cut_table(self):
        print("\nCuts of the path both ways: 50 ms RTT (25 ms each way) in wan_shim, no random loss; one %s stream "
              "D to H per cut, goodput at H in 100-ms bins; rate before: the median bin of the %.0f s before the "
              "cut; back: the end of the first bin after the cut's end that, and the 0.5 s it begins, reach 90 %% "
              "(50 %%) of it; %d repeats, median (range); not back within %.0f s: \"> %.0f\"\n"
              % (CUT_CC, CUT_BEFORE_S, self.cut_repeat, CUT_FOLLOW_S, CUT_FOLLOW_S))
        print("| cut | system | Mbit/s before | s to 90 % | s to 50 % | each repeat: s to 90 % |")
        print("|---|---|---|---|---|---|")
        medians = {}
        for ms in self.cuts:
            for system, title in CUT_SYSTEMS:
                if system in self.cut_why:
                    print("| %.1f s | %s | %s | | | |" % (ms / 1000.0, title, self.cut_why[system]))
                    continue
                rs = [r for r in self.cut_results if r["system"] == system and r["cut"] == ms]
                ok = [r for r in rs if r["why"] is None]
                t90 = [inf_if_none(r["t90"]) for r in ok]
                medians[(ms, system)] = median(t90)
                print("| %.1f s | %s | %s | %s | %s | %s |" % (
                    ms / 1000.0, title, spread([r["before"] for r in ok], "%.1f"), spread(t90, "%.1f"),
                    spread([inf_if_none(r["t50"]) for r in ok], "%.1f"),
                    ", ".join((cut_secs(r["t90"]) if r["why"] is None else "failed: %s" % r["why"]) +
                              (" (went down: %s)" % r["down"] if r.get("down") else "") for r in rs) or "-"))
        print("Goals (medians): accelerated back at 90 % no later than kernel TCP through wireguard-go; within 1.5 s "
              "of a 0.5 s cut")
        for ms in self.cuts:
            q, w = medians.get((ms, "quiltnet")), medians.get((ms, "wireguard-go"))
            line = "  %.1f s: %s against %s: %s" % (ms / 1000.0, cut_secs(q), cut_secs(w),
                                                    "met" if q is not None and w is not None and q <= w else
                                                    "not met" if q is not None and w is not None else "not measured")
            if ms == 500:
                line += "; within 1.5 s: %s" % ("met" if q is not None and q <= 1.5 else "not met")
            print(line)

    def scenario(self):
        load0 = open("/proc/loadavg").read().split()[:3]
        # The sender's socket takes the asked algorithm (iperf3 -C): a namespace's default may be
        # only one the machine allows every user, and that list is host-wide.
        ccs = list(self.ccs) or [None]
        default_cc = self.run(["ip", "netns", "exec", self.ns_a, "sysctl", "-n",
                               "net.ipv4.tcp_congestion_control"]).stdout.strip()
        self.end_host_cc = ccs[0]
        rows, q_rows, mem = [], {}, "not asked for"
        loss_rows = {cc or default_cc: [] for cc in ccs}
        clean_rows = []
        if "others" in self.parts:
            print("TCP goodput D to H, iperf3 -P 4 -t %d" % self.seconds, flush=True)
            for cls, row in ((None, Row("plain forwarding")), (WireGuardGo, Row("wireguard-go (default settings)")),
                             (OpenVpn, Row("OpenVPN 2.6 AES-256-GCM UDP"))):
                if cls is None:
                    self.goodput(row, ADDR_A, ADDR_B, [])
                else:
                    self.other_tunnel(cls, row)
                rows.append(row)
            for cc in ccs:
                self.end_host_cc = cc
                print("50 ms RTT, 1 %% loss in wan_shim, iperf3 -P 1 -t %d, %s" % (self.seconds, cc or default_cc),
                      flush=True)
                loss_rows[cc or default_cc] += self.loss_arms()
            self.end_host_cc = ccs[0]
            print("clean 30 ms path in wan_shim, iperf3 -P 1 -t %d, %s" % (self.seconds, ccs[0] or default_cc),
                  flush=True)
            clean_rows.append(self.clean_plain())
            self.bridge()
        if "cut" in self.parts:
            self.cut_arms_wireguard()

        self.sites_ready()
        # Connections are timed from their records to the first datagram: the link under them is
        # up first (the initiator's LINK_UP).
        self.link_notices(self.sites["A"], lambda s: any(n[1] == LINK_UP for n in s), 60)
        stamp = 1000
        if "quiltnet" in self.parts:
            for suite in (0,) + ESP_SUITES:
                stamp += 1000
                row, _ = self.quiltnet_suite(suite, stamp)
                rows.append(row)
                q_rows[suite] = row
                try:
                    # Also a connection that never came up is deleted in both sites.
                    self.del_conns(stamp + 500)
                except AssertionError:
                    pass

        if "memory" in self.parts:
            print("memory, connection with encryption off", flush=True)
            stamp += 1000
            t0 = time.monotonic()
            try:
                mem = self.memory(0, stamp)
                self.del_conns(stamp + 500)
            except AssertionError as e:
                mem = (str(e) or "a helper did not start").splitlines()[0][:200]
                mem += "; kept in %s" % self.kept("memory-not-up", str(e), t0)

        if "accel" in self.parts:
            print("through quiltnet's connection (%s) at 50 ms RTT, 1 %% loss" % SUITE_NAMES[ACCEL_SUITE], flush=True)
            arms = {cc: (Row("accelerated TCP through quiltnet"), Row("TCP through quiltnet, accelerate off"))
                    for cc in ccs}
            stamp += 1000
            t0 = time.monotonic()
            captured = []
            try:
                # The connection and its engine tunnels come up over the lossy path they are
                # measured on: a tunnel keeps the least round trip it has seen, and one taken on
                # the bare wire before the delay was added would hold back its window's growth.
                self.shim(DELAY_MS, LOSS_PERMILLE)
                self.start_capture()
                t0 = time.monotonic()
                self.add_conns(ACCEL_SUITE, stamp)
                try:
                    self.both_up()
                except AssertionError:
                    captured = self.stop_capture()
                    raise
                self.drop_captures(self.stop_capture())
                t_up = self.up_at_last("loss-arms-flapped", t0)
                code, _ = self.site_imc(self.sites["A"], IMC_MOD_RULE, INSERT,
                                        accelerate_rule(3001, LAN["B"], 7300, 7399, LABEL))
                for cc, (acc, unacc) in arms.items():
                    self.end_host_cc = cc
                    if code != 0:
                        acc.why = "the accelerate rule was refused (%d)" % code
                    else:
                        self.goodput(acc, LAN["A"], LAN["B"], self.quiltnet_pids(), 1, PORT_ACC, flows=True)
                    self.goodput(unacc, LAN["A"], LAN["B"], self.quiltnet_pids(), 1, PORT_PLAIN, flows=True)
                self.end_host_cc = ccs[0]
                clean = Row(CLEAN_ACC)
                clean_rows.append(clean)
                if code != 0:
                    clean.why = "the accelerate rule was refused (%d)" % code
                else:
                    self.shim(CLEAN_DELAY_MS, 0)
                    self.goodput(clean, LAN["A"], LAN["B"], self.quiltnet_pids(), 1, PORT_ACC, flows=True)
                    if clean.why is None and clean.flow != "acce":
                        clean.why = "D's flow dump showed %s, not acce (%.1f Mbit/s)" % (clean.flow, clean.mbit or 0)
                self.check_stayed_up([r for pair in arms.values() for r in pair] + clean_rows[-1:],
                                     "loss-arms-went-down", t_up)
                self.bridge()
                self.del_conns(stamp + 500)
            except AssertionError as e:
                # Arms already measured (with the first algorithm, say) keep their figures.
                folder = self.kept("loss-arms-not-up", str(e), t0, captured)
                self.drop_captures(captured)
                why = "not up: %s; kept in %s" % ((str(e).splitlines() or ["?"])[0][:160], folder)
                for r in [r for pair in arms.values() for r in pair] + clean_rows:
                    if r.why is None and r.mbit is None:
                        r.why = why
            for cc, (acc, unacc) in arms.items():
                # An arm whose flow did not show what it stands for is not reported as that arm.
                for r, want in ((acc, "acce"), (unacc, "plain")):
                    if r.why is None and r.flow != want:
                        r.why = "D's flow dump showed %s, not %s (%.1f Mbit/s)" % (r.flow, want, r.mbit or 0)
                loss_rows[cc or default_cc] += [acc, unacc]
        if "cut" in self.parts:
            stamp += 1000
            self.cut_arms_quiltnet(stamp)
        load1 = open("/proc/loadavg").read().split()[:3]
        self.report(rows, loss_rows, mem, q_rows, load0, load1, clean_rows)

    def loss_table(self, cc, loss_rows, ratio):
        print("\n50 ms RTT (25 ms each way) and 1 %% random loss both ways in wan_shim, iperf3 -P 1 -t %d, "
              "kernel TCP congestion control %s\n" % (self.seconds, cc))
        print("| arm | Mbit/s | × through wireguard-go | × accelerate off | CPU s/GB (tunnel or quiltnet) "
              "| RTT D's socket sees, ms | D's flow dump | W's frames per MB, A to B / B to A "
              "| busiest threads, cores |")
        print("|---|---|---|---|---|---|---|---|---|")
        wg_loss = next((r.mbit for r in loss_rows if "wireguard-go" in r.name), None)
        off = next((r.mbit for r in loss_rows if r.name.endswith("accelerate off") and r.why is None), None)
        for r in loss_rows:
            if r.why is not None:
                print("| %s | %s | | | | | | | |" % (r.name, r.why))
                continue
            print("| %s | %.1f | %s | %s | %s | %s | %s | %s | %s |" % (
                r.name, r.mbit, ratio(r.mbit, wg_loss), ratio(r.mbit, off), fmt(r.cpu_per_gb(), "%.2f"),
                fmt(r.d_rtt, "%.2f"), r.flow or "-", r.frames_text(), r.threads_text()))
        acc = next((r for r in loss_rows if r.name.startswith("accelerated") and r.why is None), None)
        # End hosts that back off on random loss leave much to gain; BBR ones, which do not, little.
        want = 1.2 if cc == "bbr" else 3.0
        print("Goals (%s): accelerated >= %.1f x kernel TCP through wireguard-go: %s; >= 1.2 x accelerate off: %s"
              % (cc, want, "met" if acc and acc.mbit and wg_loss and acc.mbit >= want * wg_loss else "not met",
                 "met" if acc and acc.mbit and off and acc.mbit >= 1.2 * off else "not met"))

    def clean_table(self, clean_rows, ratio):
        print("\nClean path, 30 ms RTT (15 ms each way) in wan_shim, no loss, iperf3 -P 1 -t %d\n" % self.seconds)
        print("| arm | Mbit/s | × plain kernel TCP | CPU s/GB (quiltnet) | RTT D's socket sees, ms | D's flow dump "
              "| W's frames per MB, A to B / B to A | busiest threads, cores |")
        print("|---|---|---|---|---|---|---|---|")
        plain = next((r.mbit for r in clean_rows if r.name == CLEAN_PLAIN and r.why is None), None)
        for r in clean_rows:
            if r.why is not None:
                print("| %s | %s | | | | | | |" % (r.name, r.why))
                continue
            print("| %s | %.1f | %s | %s | %s | %s | %s | %s |" % (
                r.name, r.mbit, ratio(r.mbit, plain), fmt(r.cpu_per_gb(), "%.2f"), fmt(r.d_rtt, "%.2f"),
                r.flow or "-", r.frames_text(), r.threads_text()))
        acc = next((r.mbit for r in clean_rows if r.name == CLEAN_ACC and r.why is None), None)
        print("Goal: accelerated >= 0.9 x plain kernel TCP on the clean path: %s"
              % ("met" if acc and plain and acc >= 0.9 * plain else "not met"))

    def report(self, rows, loss_rows, mem, q_rows, load0, load1, clean_rows=()):
        base = {r.name.split(" ")[0]: r.mbit for r in rows}
        plain, wg, ovpn = base.get("plain"), base.get("wireguard-go"), base.get("OpenVPN")

        def ratio(v, b):
            return "%.2f" % (v / b) if v and b else "-"

        print("\nquiltnet beside other tunnels: %s, %d cores (%s), load average %s at the start, %s at the end"
              % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(), cpu_model(), " ".join(load0),
                 " ".join(load1)))
        print("path emulator of the delay and loss arms: %s" % (
            "wan_shim, one per direction" if self.emulator == "shim2" else "wan_shim, one for both directions"))
        print("\nTCP goodput D to H, iperf3 -P 4 -t %d, over the same veth path\n" % self.seconds)
        print("| arm | Mbit/s | × plain | × wireguard-go | × OpenVPN | tunnel CPU s/GB | connect s |")
        print("|---|---|---|---|---|---|---|")
        for r in rows:
            if r.why is not None:
                print("| %s | %s | | | | | |" % (r.name, r.why))
                continue
            print("| %s | %.0f | %s | %s | %s | %s | %s |" % (r.name, r.mbit, ratio(r.mbit, plain), ratio(r.mbit, wg),
                                                          ratio(r.mbit, ovpn), fmt(r.cpu_per_gb(), "%.2f"),
                                                          fmt(r.connect, "%.3f")))
        print("\nGoals: encryption off >= 0.5 x plain; each ESP suite >= 1.5 x wireguard-go and >= 2 x OpenVPN.")
        off = q_rows.get(0)
        print("  encryption off: %s x plain: %s" % (ratio(off.mbit, plain) if off else "-",
                                                    "met" if off and off.mbit and plain and off.mbit >= 0.5 * plain
                                                    else "not met"))
        for s in ESP_SUITES:
            r = q_rows.get(s)
            ok = r is not None and r.mbit and wg and ovpn and r.mbit >= 1.5 * wg and r.mbit >= 2 * ovpn
            print("  suite %d: %s x wireguard-go, %s x OpenVPN: %s" % (s, ratio(r.mbit if r else None, wg),
                                                                   ratio(r.mbit if r else None, ovpn),
                                                                   "met" if ok else "not met"))
        wg_up = next((r.connect for r in rows if r.name.startswith("wireguard-go") and r.why is None), None)
        connect = [r.connect for r in q_rows.values() if r.why is None and r.connect is not None]
        if connect and wg_up:
            print("  connect time: quiltnet %.3f-%.3f s, %.2f-%.2f x wireguard-go's %.3f s (goal <= 2 x): %s"
                  % (min(connect), max(connect), min(connect) / wg_up, max(connect) / wg_up, wg_up,
                     "met" if max(connect) <= 2 * wg_up else "not met"))
        for cc, cc_rows in loss_rows.items():
            self.loss_table(cc, cc_rows, ratio)
        if clean_rows:
            self.clean_table(clean_rows, ratio)
        if "cut" in self.parts:
            self.cut_table()
        print("\nMemory (resident KiB: service daemon / datapath / agent driver), connection with encryption off\n")
        if isinstance(mem, str) or mem is None:
            print("  not measured: %s" % mem)
            return
        idle, held, opened, flows = mem
        print("| site | idle | %d TCP connections open (%d opened) | × idle | datapath flows |" % (FLOWS, opened))
        print("|---|---|---|---|---|")
        for n, label in (("A", "D"), ("B", "S")):
            ti, th = sum(idle[n]), sum(held[n])
            print("| %s | %s = %d | %s = %d | %.2f | %s |" % (label, " / ".join(map(str, idle[n])), ti,
                                                          " / ".join(map(str, held[n])), th, th / ti if ti else 0,
                                                          flows[n]))
        print("Goal: <= 2 x idle with 10,000 open flows.")


class SuitesOnly(Bench):
    """The quiltnet arms alone; the rows are kept in `rows` for the caller."""

    parts = ("quiltnet",)

    def scenario(self):
        self.rows = []
        self.sites_ready()
        self.link_notices(self.sites["A"], lambda s: any(n[1] == LINK_UP for n in s), 60)
        stamp = 1000
        for suite in (0,) + ESP_SUITES:
            stamp += 1000
            row, _ = self.quiltnet_suite(suite, stamp)
            self.rows.append((suite, row))
            try:
                self.del_conns(stamp + 500)
            except AssertionError:
                pass


# Single datagrams of a connection's set-up that --drop can take away, each once: (the site that
# receives it, the tunnel header's next header, the engine tunnel's ports as the data header
# carries them, the IP length). The engine tunnels' handshakes (TCP and NON-TCP tunnel) travel as
# data (next header 2) with their inner ports readable.
DROPS = {
    "link-req": ("B", 0x21, None, None), "link-reply": ("A", 0x22, None, None),
    "probe-req": ("B", 0x31, None, None), "probe-reply": ("A", 0x32, None, None),
    "ka": ("B", 0x41, None, None), "ka-echo": ("A", 0x41, None, None),
    "syn-tcp": ("B", 0x02, 0x41004100, 80), "syn-udp": ("B", 0x02, 0x41404140, 80),
    "synack-tcp": ("A", 0x02, 0x41004100, 80), "synack-udp": ("A", 0x02, 0x41404140, 80),
    "ack-tcp": ("B", 0x02, 0x41004100, 60), "ack-udp": ("B", 0x02, 0x41404140, 60),
}


class LossyConnect(Bench):
    """The loss arms' set-up alone (--only lossy-connect): the link up on the bridge, then each
    connect over a freshly started wan_shim with the loss arms' path. `results` holds one dict
    per connect."""

    connects = 1
    seed = 5
    hold = 3.0
    capture = True
    results_file = None
    loss = LOSS_PERMILLE
    drops = ()  # names of DROPS, each taken once per connect (its n-th match: drop_nth)
    drop_nth = 1
    before = ()  # what runs on the bridge before each connect (--before)

    def drop_rules(self, add):
        """The raw-table rules in the receiving sites that take the asked datagrams away, once
        each (a limit of one an hour), added or deleted."""
        for name in self.drops:
            at, nh, ports, length = DROPS[name]
            link = LINK_A if at == "A" else LINK_B
            # The tunnel header follows the outer IP (20 bytes) and UDP (8) headers: its next
            # header is its byte 4, the data header's inner ports its bytes 12 to 15.
            rule = ["PREROUTING", "-i", link, "-p", "udp", "--dport", "4790", "-m", "u32", "--u32",
                    "32>>24=0x%x" % nh]
            if ports is not None:
                rule += ["-m", "u32", "--u32", "40=0x%x" % ports]
            if length is not None:
                rule += ["-m", "length", "--length", str(length)]
            if self.drop_nth > 1:
                rule += ["-m", "statistic", "--mode", "nth", "--every", str(self.drop_nth), "--packet",
                         str(self.drop_nth - 1)]
            rule += ["-m", "limit", "--limit", "1/hour", "--limit-burst", "1", "-j", "DROP"]
            self.in_site(self.sites[at], "iptables", "-t", "raw", "-I" if add else "-D", *rule, check=add)

    def drop_counts(self):
        """What the drop rules took, as iptables counts it."""
        out = []
        for name in ("A", "B"):
            r = self.in_site(self.sites[name], "iptables", "-t", "raw", "-nvxL", "PREROUTING")
            out += ["%s: %s" % (name, l.strip()) for l in r.stdout.splitlines() if "DROP" in l and "u32" in l]
        return out

    def __init__(self, *args, run=0, **kw):
        super().__init__(*args, **kw)
        self.run_no = run
        self.results = []

    def wait_up(self, site, deadline):
        """(arrival of the site's first CONN_UP for connection 5, its body) or (None, why)."""
        try:
            seen = self.conn_notices(site, lambda s: any(n[1] == CONN_UP for n in s),
                                     max(0.5, deadline - time.monotonic()))
        except AssertionError as e:
            return None, str(e).splitlines()[0]
        n = [n for n in seen if n[1] == CONN_UP][0]
        return n[0], n[3]

    def connect_once(self, i, stamp):
        seed = self.seed + self.run_no * self.connects + i
        self.shim(DELAY_MS, self.loss, seed)
        self.start_capture()
        self.drop_rules(True)
        self.drain()
        t0 = time.monotonic()
        self.add_conns(ACCEL_SUITE, stamp)
        deadline = t0 + UP_WAIT
        res = {"run": self.run_no, "connect": i, "seed": seed, "pid": os.getpid(), "loss": self.loss,
               "drops": list(self.drops), "nth": self.drop_nth, "load": open("/proc/loadavg").read().split()[0],
               "up": {}, "why": None, "kept": None}
        bodies = {}
        for name, site in self.sites.items():
            at, body = self.wait_up(site, deadline)
            if at is None:
                res["why"] = res["why"] or "%s: %s" % (name, body)
            else:
                res["up"][name] = round(at - t0, 3)
                bodies[name] = body
        for name, body in bodies.items():
            self.site_ack(self.sites[name], body)
        if res["why"] is None and self.hold > 0:
            time.sleep(self.hold)
        down = self.went_down(t0)
        if down and res["why"] is None:
            res["why"] = "went down: %s" % ", ".join("%s %s at %.3f s" % (n, k, t - t0) for n, k, t in down)
        res["state"] = {}
        for name, site in self.sites.items():
            m = re.search(r"\{0:5:0\} State: (\S+)", self.site_text(site, 16))
            res["state"][name] = m.group(1) if m else None
        if res["why"] is None and res["state"] != {"A": "UP", "B": "UP"}:
            res["why"] = "not UP at the end: %s" % res["state"]
        files = self.stop_capture()
        if self.drops:
            res["dropped"] = self.drop_counts()
            self.drop_rules(False)
        if res["why"] is not None:
            # Stopped, wan_shim says what it forwarded and dropped (the next connect starts another).
            self._unwire()
            timeline = "records added at %.3f (monotonic); wan_shim seed %d\nresult %s\n" % (t0, seed,
                                                                                          json.dumps(res))
            res["kept"] = self.kept("lossy-connect-run%d-connect%d" % (self.run_no, i), res["why"], t0 - 5, files,
                                    timeline)
        self.drop_captures(files)
        self.results.append(res)
        print("run %d connect %d (seed %d, load %s): %s" % (
            self.run_no, i, seed, res["load"], " ".join("%s up %.3f s" % kv for kv in sorted(res["up"].items()))
            if res["why"] is None else "FAILED: %s%s" % (res["why"], "; kept in %s" % res["kept"])), flush=True)
        if self.results_file:
            with open(self.results_file, "a") as f:
                f.write(json.dumps(res) + "\n")
        self.del_conns(stamp + 500)

    def before_connect(self, stamp):
        """What the whole benchmark does on the bridge before its loss arms (--before): a
        connection of each suite up and deleted ("suites"), the memory section's connection with
        its 10,000 flows ("memory"), or that connection deleted while its flows are still open
        ("memory-held")."""
        if not self.before:
            return
        self.bridge()
        if "suites" in self.before:
            for suite in (0,) + ESP_SUITES:
                stamp += 10
                self.drain()
                self.add_conns_passive_first(suite, stamp)
                self.both_up()
                self.del_conns(stamp + 5)
        if "flood" in self.before:
            # The NON-TCP tunnel's queue long when its connection is deleted (the memory section's
            # 10,000 connections closing at once did that): datagrams from B's LAN to A's as fast
            # as B sends them, the connection deleted in both sites meanwhile.
            stamp += 10
            self.drain()
            self.add_conns(0, stamp)
            self.both_up()
            flood = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", UDP_FLOOD, LAN["B"],
                               LAN["A"], "4")
            time.sleep(2)
            self.del_conns(stamp + 5)
            flood.wait(timeout=30)
        if "memory" in self.before or "memory-held" in self.before:
            stamp += 10
            self.drain()
            held = "memory-held" in self.before
            _, _, opened, _ = self.memory(0, stamp, stamp + 5 if held else None)
            print("  memory section before it: %d flows opened" % opened, flush=True)
            if not held:
                self.del_conns(stamp + 5)

    def scenario(self):
        self.sites_ready()
        self.link_notices(self.sites["A"], lambda s: any(n[1] == LINK_UP for n in s), 60)
        stamp = 1000
        for i in range(self.connects):
            stamp += 1000
            self.before_connect(stamp)
            stamp += 100
            self.connect_once(i, stamp)
        self.bridge()


class KeepAlive(Bench):
    """--only keepalive: fresh sites, their link up on the bridge, then for each delay each way
    and each kind of loss: wan_shim started anew with that delay (no random loss), connection 5
    (suite 3, keep-alive 1 s, time-out 3 s) brought up over it, two keep-alives of A in a row, two
    echoes of B in a row, or both, taken away once the connection has measured the round trip,
    its time-out waited twice over after the last, and what each site noticed of connection 5 since
    it was up (and its state at the end, and pings through it) kept in `results`."""

    delays = KA_DELAYS
    kinds = tuple(KA_KINDS)
    skip = KA_SKIP
    results_file = None  # --results: one JSON line per case appended

    def __init__(self, *args, run=0, build="this", **kw):
        super().__init__(*args, **kw)
        self.run_no = run
        self.build = build
        self.results = []

    def conn_events(self, since):
        """{site: [(arrival, notice name)]} of every notice for connection 5 since `since`."""
        out = {}
        for name, site in self.sites.items():
            out[name] = []
            for t, line in list(self.heard.get(id(site.listener), [])):
                if t < since or '"frame"' not in line:
                    continue
                try:
                    mod, typ, body = json.loads(line)["frame"]
                except (ValueError, KeyError):
                    continue
                if (mod, typ) != (2, 240) or len(body) < 24:
                    continue
                kind, cid, _ = struct.unpack_from("<BxxxII", bytes.fromhex(body))
                if cid == LABEL and kind < 32:
                    out[name].append((t, NOTICE_NAMES.get(kind, str(kind))))
        return out

    def case(self, delay, kind, stamp):
        dirs = KA_KINDS[kind]
        extra = []
        for d in dirs:
            extra += ["--drop-ka-%s" % d, "%d,%d,2" % (TUNNEL_PORT, self.skip)]
        res = {"build": self.build, "run": self.run_no, "delay": delay, "kind": kind, "pid": os.getpid(),
               "load": open("/proc/loadavg").read().split()[0], "up": None, "why": None, "taken": {}, "notices": {},
               "state": {}, "pings": None, "kept": None}
        self.shim(delay, 0, extra=extra, pump=True)
        self.drain()
        t0 = time.monotonic()
        try:
            self.add_conns_passive_first(ACCEL_SUITE, stamp)
            self.both_up()
        except AssertionError as e:
            res["why"] = "not up: %s" % (str(e).splitlines() or ["?"])[0][:160]
        t_up = time.monotonic()
        if res["why"] is None:
            want = {"%s %d" % (d, self.skip + k) for d in dirs for k in (1, 2)}
            taken = {}
            deadline = t_up + self.skip + 2 + 20
            while not want <= set(taken):
                got = self.shim_line(("ka-dropped ",), deadline)
                if got is None:
                    break
                taken[got[1][len("ka-dropped "):]] = got[0]
            first = min(taken.values()) if taken else t_up
            res["taken"] = {k: round(t - t_up, 3) for k, t in sorted(taken.items(), key=lambda kv: kv[1])}
            if not want <= set(taken):
                res["why"] = "wan_shim took away only %s of %s" % (sorted(taken), sorted(want))
            last = max(taken.values()) if taken else time.monotonic()
            time.sleep(max(0.0, last + 2 * KA_TIMEOUT - time.monotonic()))
            res["notices"] = {n: [(k, round(t - first, 3)) for t, k in ev]
                              for n, ev in self.conn_events(t_up).items()}
            for name, site in self.sites.items():
                m = re.search(r"\{0:5:0\} State: (\S+)", self.site_text(site, 16))
                res["state"][name] = m.group(1) if m else None
            try:
                res["pings"] = self.pings(10, "0.1")
            except (AssertionError, subprocess.TimeoutExpired):
                res["pings"] = None
            # Up throughout: neither site noticed anything of it (a CONN_UP again follows a going down).
            res["up"] = not any(res["notices"].values()) and res["state"] == {"A": "UP", "B": "UP"}
        if res["why"] is not None or not res["up"]:
            res["kept"] = self.kept("keepalive-%s-%dms-%s" % (self.build, delay, kind),
                                    res["why"] or "went down: %s" % res["notices"], t0 - 2)
        print("%s build, run %d, %d ms each way, %s taken away (load %s): %s" % (
            self.build, self.run_no + 1, delay, kind, res["load"],
            res["why"] if res["why"] is not None else "%s; taken at %s s after both were up; notices %s; states %s; "
            "%s of 10 pings" % ("stayed up" if res["up"] else "WENT DOWN",
                                ", ".join("%s %.1f" % kv for kv in res["taken"].items()),
                                notices_text(res["notices"]) or "none", res["state"], res["pings"])), flush=True)
        self.results.append(res)
        if self.results_file:
            with open(self.results_file, "a") as f:
                f.write(json.dumps(res) + "\n")
        try:
            self.del_conns(stamp + 500)
        except AssertionError:
            pass

    def scenario(self):
        self.sites_ready()
        self.link_notices(self.sites["A"], lambda s: any(n[1] == LINK_UP for n in s), 60)
        stamp = 1000
        for delay in self.delays:
            for kind in self.kinds:
                stamp += 1000
                self.case(delay, kind, stamp)
        self.bridge()


def notices_text(notices):
    """"A CONN_KA_TIMEOUT +2.1 s, ..." from a result's notices (times from the first loss)."""
    return ", ".join("%s %s %+.1f s" % (n, k, t) for n in sorted(notices) for k, t in notices[n])


def keepalive(args):
    """--only keepalive: --repeat sets of fresh sites per build (this one, and with --baseline
    the baseline build, alternating), every delay and kind in each; a table of how many stayed up
    and what the sites noticed."""
    KeepAlive.results_file = args.results
    if args.ka_delays:
        KeepAlive.delays = tuple(int(x) for x in args.ka_delays.split(","))
    if args.ka_kinds:
        KeepAlive.kinds = tuple(x for x in args.ka_kinds.split(","))
        unknown = [k for k in KeepAlive.kinds if k not in KA_KINDS]
        if unknown:
            print("unknown --ka-kinds %s; known: %s" % (",".join(unknown), ", ".join(KA_KINDS)))
            return 2
    KeepAlive.skip = args.ka_skip
    builds = [("this", args.quiltnet, args.driver)]
    if args.baseline:
        builds.append(("baseline", args.baseline, args.baseline_driver or args.driver))
    load0 = open("/proc/loadavg").read().split()[:3]
    t_start = time.monotonic()
    results, setups_failed = [], 0
    for run in range(args.repeat):
        for name, quiltnet, driver in builds:
            print("run %d, %s build (%s)" % (run + 1, name, quiltnet), flush=True)
            b = KeepAlive(quiltnet, driver, args.shim, run=run, build=name)
            if b.main() != 0:
                setups_failed += 1
                print("run %d, %s build: the set-up failed" % (run + 1, name), flush=True)
            results += b.results
    load1 = open("/proc/loadavg").read().split()[:3]
    print("\nTwo keep-alives or two echoes lost: %s UTC, %d cores (%s), %d runs per build in %.0f s, load average %s "
          "at the start, %s at the end" % (time.strftime("%Y-%m-%d %H:%M", time.gmtime()), os.cpu_count(), cpu_model(),
                                           args.repeat, time.monotonic() - t_start, " ".join(load0), " ".join(load1)))
    print("connection 5 (ESP suite 3, keep-alive 1 s, time-out %d s) over wan_shim with the delay each way and no "
          "random loss; wan_shim takes away two in a row of A's keep-alives, of B's echoes, or of both (after the "
          "first %d each way); the time-out waited twice over after the last; notices of connection 5 since both "
          "were up, times from the first loss\n" % (KA_TIMEOUT, KeepAlive.skip))
    names = [n for n, _, _ in builds]
    print("| each way | round trip | taken away | %s |" % " | ".join("%s build: stayed up | notices when not" % n
                                                                for n in names))
    print("|---|---|---|%s" % ("---|---|" * len(names)))
    for delay in KeepAlive.delays:
        for kind in KeepAlive.kinds:
            cells = []
            for n in names:
                rs = [r for r in results if r["build"] == n and r["delay"] == delay and r["kind"] == kind]
                ok = [r for r in rs if r["why"] is None]
                cells.append("%d of %d" % (sum(1 for r in ok if r["up"]), len(ok)) +
                             ("" if len(ok) == len(rs) else " (%d failed: %s)" % (len(rs) - len(ok), rs[-1]["why"])))
                cells.append("; ".join(notices_text(r["notices"]) for r in ok if not r["up"]) or "-")
            print("| %d ms | %d ms | %s | %s |" % (delay, 2 * delay, kind, " | ".join(cells)))
    print("Goal: the connection stays up at every delay and kind (both sites notice nothing).")
    for n in names:
        ok = [r for r in results if r["build"] == n and r["why"] is None]
        print("  %s build: %d of %d stayed up: %s" % (n, sum(1 for r in ok if r["up"]), len(ok),
                                                      "met" if ok and all(r["up"] for r in ok) else "not met"))
    kept = [r["kept"] for r in results if r["kept"]]
    if kept:
        print("  kept: %s" % ", ".join(kept))
    return 1 if setups_failed else 0


def lossy_connect(args):
    """--only lossy-connect: --repeat fresh sets of sites, --connects connects each; a summary of
    when CONN_UP came and of the failures."""
    LossyConnect.connects = args.connects
    LossyConnect.seed = args.seed
    LossyConnect.hold = args.hold
    LossyConnect.capture = not args.no_capture
    LossyConnect.results_file = args.results
    LossyConnect.before = tuple(x for x in (args.before or "").split(",") if x)
    LossyConnect.loss = args.loss
    LossyConnect.drops = tuple(x for x in (args.drop or "").split(",") if x)
    LossyConnect.drop_nth = args.drop_nth
    unknown = [d for d in LossyConnect.drops if d not in DROPS]
    if unknown:
        print("unknown --drop %s; known: %s" % (",".join(unknown), ", ".join(sorted(DROPS))))
        return 2
    load0 = open("/proc/loadavg").read().split()[:3]
    t_start = time.monotonic()
    if args.streams > 1:
        results, setups_failed = side_by_side(args)
    else:
        results, setups_failed = [], 0
        for run in range(args.repeat):
            b = LossyConnect(args.quiltnet, args.driver, args.shim, run=run)
            if b.main() != 0:
                setups_failed += 1
                print("run %d: the set-up failed" % run, flush=True)
            results += b.results
    load1 = open("/proc/loadavg").read().split()[:3]
    print("\nlossy connect: %d runs x %d connects (%d side by side) in %.0f s, %d cores, load average %s at the start, "
          "%s at the end" % (args.repeat * max(1, args.streams), args.connects, max(1, args.streams),
                             time.monotonic() - t_start, os.cpu_count(), " ".join(load0), " ".join(load1)))
    failed = [r for r in results if r["why"] is not None]
    for name in ("A", "B"):
        ups = [r["up"][name] for r in results if name in r["up"]]
        if ups:
            print("  CONN_UP in %s: %d connects, median %.3f s, %.3f-%.3f s" % (name, len(ups), median(ups), min(ups),
                                                                               max(ups)))
    print("  failed: %d of %d connects; set-ups failed: %d" % (len(failed), len(results), setups_failed))
    for r in failed:
        print("    run %d connect %d seed %d: %s; kept in %s" % (r["run"], r["connect"], r["seed"], r["why"],
                                                            r["kept"]))
    return 1 if failed or setups_failed else 0


def side_by_side(args):
    """--streams K: K copies of this program, each with --repeat runs of its own (its seeds start
    at --seed plus 1,000 times its number), side by side; their results, and how many set-ups
    failed. Each copy's output goes to a file beside its results, named in the output."""
    folder = tempfile.mkdtemp(prefix="road_streams.")
    procs = []
    for k in range(args.streams):
        results = os.path.join(folder, "stream%d.jsonl" % k)
        out = os.path.join(folder, "stream%d.out" % k)
        argv = [sys.executable, os.path.abspath(__file__), "--quiltnet", args.quiltnet, "--driver", args.driver,
                "--shim", args.shim, "--only", args.only, "--repeat", str(args.repeat), "--connects",
                str(args.connects), "--seed", str(args.seed + 1000 * k), "--hold", str(args.hold), "--loss",
                str(args.loss), "--drop-nth", str(args.drop_nth), "--results", results, "--keep",
                Bench.keep_root or os.path.join(folder, "kept")]
        for flag, value in (("--drop", args.drop), ("--before", args.before)):
            if value:
                argv += [flag, value]
        if args.no_capture:
            argv.append("--no-capture")
        with open(out, "w") as f:
            procs.append((subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT),
                          results, out))
        print("stream %d: %s" % (k, out), flush=True)
    got, setups_failed = [], 0
    for p, results, out in procs:
        p.wait()
        try:
            with open(results) as f:
                got += [json.loads(l) for l in f if l.strip()]
        except OSError:
            pass
        with open(out, errors="replace") as f:
            setups_failed += f.read().count("the set-up failed")
    if args.results:
        with open(args.results, "a") as f:
            for r in got:
                f.write(json.dumps(r) + "\n")
    return got, setups_failed


def inf_if_none(v):
    """A time that never came (None) counts as longer than any."""
    return float("inf") if v is None else v


def cut_secs(v):
    return "> %.0f s" % CUT_FOLLOW_S if v is None or v == float("inf") else "%.1f s" % v


def spread(values, f):
    """"median (lowest-highest)" of the values, a time that never came as "> CUT_FOLLOW_S"."""
    v = [x for x in values if x is not None]
    if not v:
        return "-"

    def one(x):
        return "> %.0f" % CUT_FOLLOW_S if x == float("inf") else f % x

    if len(v) == 1:
        return one(v[0])
    return "%s (%s–%s)" % (one(median(v)), one(min(v)), one(max(v)))


def median(values):
    v = sorted(x for x in values if x is not None)
    if not v:
        return None
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def against_baseline(args):
    """This build's quiltnet arms beside a baseline build's, alternating, in one program run."""
    load0 = open("/proc/loadavg").read().split()[:3]
    builds = (("this", args.quiltnet, args.driver), ("baseline", args.baseline, args.baseline_driver or args.driver))
    got = {name: {} for name, _, _ in builds}
    for r in range(args.rounds):
        for name, quiltnet, driver in builds:
            print("round %d, %s build (%s)" % (r + 1, name, quiltnet), flush=True)
            b = SuitesOnly(quiltnet, driver, args.shim)
            if b.main() != 0:
                print("  the %s build's set-up failed" % name)
                continue
            for suite, row in b.rows:
                got[name].setdefault(suite, []).append((row.mbit, row.cpu_per_gb()))
    load1 = open("/proc/loadavg").read().split()[:3]
    print("\nquiltnet against a baseline build: %s UTC, %d cores (%s), load average %s at the start, %s at the end"
          % (time.strftime("%Y-%m-%d %H:%M", time.gmtime()), os.cpu_count(), cpu_model(), " ".join(load0),
             " ".join(load1)))
    print("iperf3 -P 4 -t %d per arm, %d rounds alternating, medians\n" % (args.seconds, args.rounds))
    print("| arm | Mbit/s this | Mbit/s baseline | × baseline | CPU s/GB this | CPU s/GB baseline |")
    print("|---|---|---|---|---|---|")
    for suite in (0,) + ESP_SUITES:
        this = got["this"].get(suite, [])
        base = got["baseline"].get(suite, [])
        m1, m0 = median([x[0] for x in this]), median([x[0] for x in base])
        c1, c0 = median([x[1] for x in this]), median([x[1] for x in base])
        print("| quiltnet, %s | %s | %s | %s | %s | %s |" % (
            SUITE_NAMES[suite], fmt(m1, "%.0f"), fmt(m0, "%.0f"),
            fmt(m1 / m0 if m1 is not None and m0 else None, "%.2f"), fmt(c1, "%.2f"), fmt(c0, "%.2f")))
    return 0


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--shim", required=True)
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--parts", default=",".join(PARTS),
                    help="which of %s to run (comma-separated; default all)" % ",".join(PARTS))
    ap.add_argument("--baseline", help="another build's quiltnet: run the quiltnet arms of both, alternating")
    ap.add_argument("--baseline-driver", help="the baseline build's agent driver (default: --driver)")
    ap.add_argument("--rounds", type=int, default=2, help="rounds of both builds with --baseline (default 2)")
    ap.add_argument("--congestion", help="the end hosts' TCP congestion control, e.g. cubic or bbr, or several "
                    "(cubic,bbr: the loss arms once with each; default: the machine's)")
    ap.add_argument("--path", choices=("shim", "shim2"), default="shim",
                    help="the delay and loss arms' path emulator: shim (one wan_shim, one thread for both directions; "
                    "default) or shim2 (one wan_shim per direction)")
    ap.add_argument("--keep", help="the folder under which a failed connection's logs, texts and notices are kept "
                    "(default: a new one in the temporary folder)")
    ap.add_argument("--capture", action="store_true", help="W's ends captured while the loss arms' connection comes "
                    "up, kept with the evidence when it does not")
    ap.add_argument("--only", choices=("lossy-connect", "keepalive"),
                    help="lossy-connect: only the loss arms' set-up, the connection brought up over the lossy path; "
                    "keepalive: two keep-alives or echoes taken away at each of --ka-delays")
    ap.add_argument("--repeat", type=int, default=1, help="with --only: fresh sets of sites, one after another")
    ap.add_argument("--connects", type=int, default=1, help="with --only: connects in each set of sites")
    ap.add_argument("--seed", type=int, default=5, help="with --only: wan_shim's seed of the first connect")
    ap.add_argument("--hold", type=float, default=3.0, help="with --only: seconds a connection must stay up")
    ap.add_argument("--no-capture", action="store_true", help="with --only: no capture in W")
    ap.add_argument("--streams", type=int, default=1, help="with --only: that many copies side by side, each "
                    "--repeat runs in namespaces of its own, their seeds 1,000 apart; one summary")
    ap.add_argument("--results", help="with --only: a file to which one JSON line per connect (keepalive: per case) "
                    "is appended; with the cut part, one per stream through a cut")
    ap.add_argument("--loss", type=int, default=LOSS_PERMILLE, help="with --only: wan_shim's random loss, per mille "
                    "each way (default %d)" % LOSS_PERMILLE)
    ap.add_argument("--drop", help="with --only: datagrams of the set-up taken away once each per connect, "
                    "comma-separated: " + ", ".join(sorted(DROPS)))
    ap.add_argument("--drop-nth", type=int, default=1, help="with --drop: the n-th of each kind (default 1)")
    ap.add_argument("--cuts", help="the cut arms' cuts, ms, comma-separated (default %s)"
                    % ",".join(str(x) for x in CUTS_MS))
    ap.add_argument("--cut-repeat", type=int, default=3, help="streams through each cut per system (default 3)")
    ap.add_argument("--ka-delays", help="with --only keepalive: the delays each way, ms (default %s)"
                    % ",".join(str(x) for x in KA_DELAYS))
    ap.add_argument("--ka-kinds", help="with --only keepalive: what is taken away, comma-separated: %s (default all)"
                    % ", ".join(KA_KINDS))
    ap.add_argument("--ka-skip", type=int, default=KA_SKIP, help="with --only keepalive: the keep-alives (echoes) "
                    "each direction lets pass before the two it takes (default %d)" % KA_SKIP)
    ap.add_argument("--before", help="with --only: what runs on the bridge before each connect, as in the whole "
                    "benchmark: suites (a connection of each suite up and deleted), memory (the memory section), "
                    "memory-held (the same, its connection deleted while the 10,000 flows are open), flood (a connection "
                    "deleted while B floods A's LAN with datagrams through it)")
    args = ap.parse_args()
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        Bench.keep_root = os.path.abspath(args.keep)
    Bench.ccs = tuple(c for c in (args.congestion or "").split(",") if c)
    Bench.end_host_cc = Bench.ccs[0] if Bench.ccs else None
    Bench.parts = [p for p in args.parts.split(",") if p in PARTS]
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        sys.exit(0)
    Bench.seconds = args.seconds
    RoadSites.capture = args.capture
    RoadSites.emulator = args.path
    if args.cuts:
        Bench.cuts = tuple(int(x) for x in args.cuts.split(","))
    Bench.cut_repeat = args.cut_repeat
    if not args.only:
        Bench.results_file = args.results
    if args.only == "lossy-connect":
        sys.exit(lossy_connect(args))
    if args.only == "keepalive":
        sys.exit(keepalive(args))
    if args.baseline:
        sys.exit(against_baseline(args))
    sys.exit(Bench(args.quiltnet, args.driver, args.shim).main())


if __name__ == "__main__":
    main()

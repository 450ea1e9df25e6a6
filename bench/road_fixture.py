"""What the benchmarks that set quiltnet beside other tunnels share (needs root):

- `RoadSites`: the two-site fixture of the site-to-site scenario (the real daemon in sites A and
  B, connection 5 over link 7, a Policy rule in each site sending the other site's LAN address
  into it) with a middle namespace W between them: W either bridges its two veth ends (a plain
  L2 wire at kernel speed) or runs tests/stubs/wan_shim with a delay and random loss (one
  process for both directions, or with `emulator = "shim2"` one per direction). A's and B's
  addresses and routes are those of the scenario, so each arm crosses the same veth path.
- `WireGuardGo` and `OpenVpn`: the tunnels a user would pick instead, between the underlay
  addresses of two namespaces, with keys and configurations generated into a temporary folder
  that is removed when the tunnel stops. wireguard-go runs with its default settings in a
  private mount namespace (its control socket lives under /run, which stays the host's
  otherwise); OpenVPN 2.6 runs peer to peer over UDP with AES-256-GCM, each side checking the
  other's certificate name.
- Measuring helpers: iperf3 runs, CPU seconds and resident size of processes, and a stream whose
  receiver counts its goodput in 100-ms bins of the monotonic clock (`BIN_SINK`, `BIN_SOURCE`,
  `rate_before`, `back_after`), read beside the times of a cut `wan_shim` tells (`RoadSites.cut`).
- What a failed connection leaves for whoever reads it: `RoadSites.keep_evidence` copies both
  sites' logs, their link, connection, label-switch, counter and engine texts, datapath flow
  dumps and engine statistics, every notice each site sent (with its arrival), wan_shim's options and its forwarded and
  dropped counts, and, when `capture` is on, what W saw on both its ends, into a folder it names.
"""

import json
import math
import os
import shutil
import signal
import struct
import subprocess
import queue
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from datapath_e2e import CHANNELS, LINK_A, LINK_B  # noqa: E402
from netns_scenario import ns_procs  # noqa: E402
from site_to_site_e2e import Scenario as SiteToSite  # noqa: E402

W_A, W_B = "qnWa", "qnWb"
BRIDGE = "qnWbr"
DISPATCH_MOD_QNCONN, TYPE_STATE = 2, 240
# The tunnel layer's texts (dispatch module 2) kept when a connection fails: links, connections,
# label switching, counters, engine tunnels.
TEXTS = ((12, "links"), (16, "connections"), (19, "label-switch"), (20, "counters"), (22, "engine tunnels"))
# The datapath's flow dump (dispatch module 3), kept beside them.
DISPATCH_MOD_DP, DP_FLOW_TEXT = 3, 1
# Each engine's statistics (dispatch module 16), for the first few engines.
DISPATCH_MOD_PROCESSOR, DISPATCH_ENGINE_STATS, ENGINES = 16, 3, 4
# Each engine's own texts (dispatch module 7, body "engine=N"): its statistics with the discard
# counters (the read type of setting 7) and its accelerated flows, tunnels among them.
DISPATCH_MOD_ENGINE, ENGINE_GET_STATS, ENGINE_GET_FLOWS = 7, 307, 322
# Notice types, for the kept notice list.
NOTICE_NAMES = {0: "CONN_UP", 1: "CONN_DOWN", 2: "CONN_KA_TIMEOUT", 4: "CONN_PATH_CHANGE_OK",
                5: "CONN_PATH_CHANGE_FAIL", 6: "CONN_PROBE_REQ_TIMEOUT", 10: "CONN_RECREATED_RESULT",
                32: "LINK_UP", 33: "LINK_DOWN", 64: "LTT_ESTABLISHED", 65: "LTT_DESTROYED", 66: "TUNNEL_RST",
                67: "TUNNEL_NO_RSP", 68: "TUNNEL_RECOVERED"}
# How long a notify client of the fixture stays: longer than any run.
NOTIFY_SECONDS = 36000


def cpu_seconds(pids):
    """User and system CPU seconds of the processes so far, threads included; an ended process
    counts nothing."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                rest = f.read().rsplit(")", 1)[1].split()
            total += (int(rest[11]) + int(rest[12])) / tick
        except (OSError, IndexError, ValueError):
            continue
    return total


def thread_cpu(pids, labels=None):
    """CPU seconds so far of each thread of the processes: {tid: (process name, thread name,
    seconds)}, the process name led by its label (labels: {pid: text}, the site say) when it has
    one; an ended process counts nothing."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    for pid in pids:
        try:
            with open("/proc/%d/comm" % pid) as f:
                proc = f.read().strip()
            if labels and pid in labels:
                proc = "%s:%s" % (labels[pid], proc)
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                    text = f.read()
                name = text[text.index("(") + 1:text.rindex(")")]
                rest = text.rsplit(")", 1)[1].split()
                out[int(tid)] = (proc, name, (int(rest[11]) + int(rest[12])) / tick)
            except (OSError, IndexError, ValueError):
                continue
    return out


def busiest_threads(before, after, seconds, n=4):
    """The n threads that spent the most CPU between two thread_cpu readings, as
    [(process/thread, share of a core)]."""
    used = []
    for tid, (proc, name, secs) in after.items():
        was = before.get(tid, (proc, name, 0.0))[2]
        used.append(("%s/%s" % (proc, name), (secs - was) / seconds if seconds > 0 else 0.0))
    used.sort(key=lambda x: -x[1])
    return used[:n]


def link_counts(ns, link):
    """(rx packets, rx bytes, tx packets, tx bytes) of a link in a namespace."""
    r = subprocess.run(["ip", "-n", ns, "-s", "-j", "link", "show", "dev", link], capture_output=True, text=True,
                       timeout=10)
    try:
        st = json.loads(r.stdout)[0]["stats64"]
        return st["rx"]["packets"], st["rx"]["bytes"], st["tx"]["packets"], st["tx"]["bytes"]
    except (ValueError, IndexError, KeyError):
        return None


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def ns_pids(ns, comm):
    """Pids of the processes in the namespace whose name is comm."""
    return [p[0] for p in ns_procs(ns) if p[2] == comm]


def iperf3(ns_client, server, source, port, streams, seconds, extra=()):
    """One iperf3 run from source in ns_client to server: (Mbit/s received, bytes received) or
    raises with iperf3's error."""
    cmd = ["ip", "netns", "exec", ns_client, "iperf3", "-c", server, "-B", source, "-p", str(port), "-P",
           str(streams), "-t", str(seconds), "-J"] + list(extra)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 120)
    try:
        data = json.loads(r.stdout)
    except ValueError:
        raise RuntimeError("iperf3: %s" % (r.stderr.strip() or r.stdout[-300:]))
    if "error" in data:
        raise RuntimeError("iperf3: %s" % data["error"])
    got = data["end"]["sum_received"]
    return got["bits_per_second"] / 1e6, got["bytes"]


# Sends a datagram to the echo server every 2 ms from the given source until one comes back,
# then prints the monotonic time it came (the clock is the machine's, shared by namespaces).
# Binding fails until the source address exists, sending until a route does: both are retried.
FIRST_ECHO = r"""
import select, socket, sys, time
src, dst, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
deadline = time.monotonic() + float(sys.argv[4])
s = None
while time.monotonic() < deadline:
    try:
        if s is None:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((src, 0))
        s.sendto(b"first", (dst, port))
    except OSError:
        if s is not None:
            s.close()
        s = None
        time.sleep(0.002)
        continue
    if select.select([s], [], [], 0.002)[0]:
        s.recv(100)
        print("%.6f" % time.monotonic(), flush=True)
        sys.exit(0)
print("none", flush=True)
sys.exit(1)
"""
# Takes one TCP connection on the address and port given and counts what arrives in bins of
# 100 ms on the monotonic clock (bin K holds the bytes read from K/10 s to (K+1)/10 s; the clock is
# the machine's, which wan_shim's cut times are on too): each bin is printed as "bin K BYTES" once
# the next one has begun, empty ones included, then "done" at the end of the stream.
BIN_SINK = r"""
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
buf = bytearray(1 << 18)
cur, n = None, 0
while True:
    try:
        got = c.recv_into(buf)
    except OSError:
        got = 0
    k = int(time.monotonic() * 10)
    if cur is None:
        cur = k
    while cur < k:
        print("bin", cur, n, flush=True)
        cur, n = cur + 1, 0
    if not got:
        break
    n += got
print("bin", cur, n)
print("done", flush=True)
"""
# Streams from a source address to a destination for the given seconds with the given TCP
# congestion control ("-": the machine's), saying "connected" once it is; ended early by a signal.
BIN_SOURCE = r"""
import socket, sys, time
src, dst, port, seconds, cc = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
c = socket.socket()
if cc != "-":
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, cc.encode())
c.bind((src, 0))
c.settimeout(15)
c.connect((dst, port))
c.settimeout(None)
print("connected", flush=True)
end = time.monotonic() + seconds
chunk = bytes(1 << 18)
while time.monotonic() < end:
    c.sendall(chunk)
c.close()
"""


def bin_mbit(bins, k):
    """Mbit/s of 100-ms bin k (an empty or missing bin: 0)."""
    return bins.get(k, 0) * 8e-5


def rate_before(bins, begin, span):
    """The median Mbit/s of the whole 100-ms bins in the span seconds before begin, or None."""
    first, last = math.ceil((begin - span) * 10), math.floor(begin * 10)
    vals = sorted(bin_mbit(bins, k) for k in range(first, last))
    if not vals:
        return None
    n = len(vals)
    return vals[n // 2] if n % 2 else (vals[n // 2 - 1] + vals[n // 2]) / 2


def back_after(bins, end, target, window=5):
    """Seconds from end to the end of the first whole 100-ms bin after it whose rate, and the mean
    rate of the window bins it begins, are at least target Mbit/s; None when no complete window
    of the bins so far does."""
    if not bins:
        return None
    last = max(bins)
    k = math.ceil(end * 10)
    while k + window - 1 <= last:
        if bin_mbit(bins, k) >= target and sum(bin_mbit(bins, j) for j in range(k, k + window)) >= window * target:
            return (k + 1) / 10.0 - end
        k += 1
    return None


ECHO_SERVER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[1])))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(100)
    s.sendto(d, a)
"""


class RoadSites(SiteToSite):
    """The two sites with W between them: `bridge()` or `shim(...)` decides what W does."""

    capture = False  # start_capture records W's ends
    # "shim": one wan_shim relays both directions (one thread); "shim2": one wan_shim per
    # direction, each dropping every frame of the other, so that a rate the single thread cannot
    # carry tells the path emulator's limit from the tunnel's.
    emulator = "shim"

    def __init__(self, quiltnet, driver, shim=None):
        super().__init__(quiltnet, driver)
        self.shim_path = os.path.abspath(shim) if shim else None
        self.ns_w = "qn_e2e_dpW_%d" % os.getpid()
        self.namespaces = self.namespaces + [self.ns_w]
        self.shim_proc = None
        self.shim_args = None
        self.shim_more = []  # (process, options) of the second wan_shim with emulator "shim2"
        # What each wan_shim said when it stopped (its forwarded and dropped counts), with its options.
        self.shim_reports = []
        # With shim(pump=True): every line the running wan_shim says after "ready" (its cuts, the
        # keep-alives it took away), as a queue to wait on and a list for its report, and the
        # thread that reads them.
        self.shim_lines = None
        self.shim_said = None
        self.shim_pump = None
        self.control = None  # the control pipe of shim(control=True)
        self.offloads = None
        # Every line each notify client read, with its arrival (monotonic), by the client's id.
        self.heard = {}
        self.captures = []  # (dumpcap process, file) while W is captured

    def w(self, *args, **kw):
        return self.run(["ip", "netns", "exec", self.ns_w] + list(args), **kw)

    def setup_links(self):
        self.run(["ip", "-n", self.ns_a, "link", "add", LINK_A, "type", "veth", "peer", "name", W_A, "netns",
                  self.ns_w], check=True)
        self.run(["ip", "-n", self.ns_b, "link", "add", LINK_B, "type", "veth", "peer", "name", W_B, "netns",
                  self.ns_w], check=True)
        for link in (W_A, W_B):
            self.w("sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % link, check=True)
            self.run(["ip", "-n", self.ns_w, "link", "set", link, "up"], check=True)
        from datapath_e2e import ADDR_A, ADDR_B, ADDR6_A, ADDR6_B
        for ns, link, a4, a6 in ((self.ns_a, LINK_A, ADDR_A, ADDR6_A), (self.ns_b, LINK_B, ADDR_B, ADDR6_B)):
            self.run(["ip", "-n", ns, "addr", "add", a4 + "/24", "dev", link], check=True)
            self.run(["ip", "-n", ns, "-6", "addr", "add", a6 + "/64", "dev", link, "nodad"], check=True)
            self.run(["ip", "-n", ns, "link", "set", link, "up"], check=True)
        self.bridge()

    def _unwire(self):
        if self.shim_proc is not None:
            self.shim_proc.terminate()
            self.shim_proc.wait(timeout=10)
            if self.shim_pump is not None:
                self.shim_pump.join(timeout=10)
                said = "\n".join(self.shim_said).strip()
                self.shim_pump = self.shim_lines = self.shim_said = None
            else:
                said = self.shim_proc.stdout.read().strip() if self.shim_proc.stdout else ""
            self.shim_reports.append((time.monotonic(), " ".join(self.shim_args), said))
            self.shim_proc = None
        for p, args in self.shim_more:
            p.terminate()
            p.wait(timeout=10)
            said = p.stdout.read().strip() if p.stdout else ""
            self.shim_reports.append((time.monotonic(), " ".join(args), said))
        self.shim_more = []
        self.run(["ip", "-n", self.ns_w, "link", "del", BRIDGE])

    def ends(self):
        return ((self.ns_a, LINK_A), (self.ns_b, LINK_B), (self.ns_w, W_A), (self.ns_w, W_B))

    def set_offloads(self, on):
        """Segmentation and receive offloads of the four veth ends: off, or back to what they
        were when the path was made."""
        if on and self.offloads is None:
            return
        if self.offloads is None:
            self.offloads = {}
            for ns, link in self.ends():
                k = self.run(["ip", "netns", "exec", ns, "ethtool", "-k", link], check=True).stdout
                self.offloads[(ns, link)] = {
                    short: "on" if ("%s: on" % name) in k else "off"
                    for name, short in (("tcp-segmentation-offload", "tso"), ("generic-segmentation-offload", "gso"),
                                        ("generic-receive-offload", "gro"),
                                        ("tx-udp-segmentation", "tx-udp-segmentation"))}
        for ns, link in self.ends():
            args = []
            for short, was in self.offloads[(ns, link)].items():
                args += [short, was if on else "off"]
            self.run(["ip", "netns", "exec", ns, "ethtool", "-K", link] + args, check=True)

    def bridge(self):
        """W forwards frames in the kernel: the path costs what two veth pairs and a bridge do,
        with the veths' own offloads, except that the sites' ends cut UDP segmentation frames
        into datagrams as a network card's driver does: a veth would hand such a frame on whole,
        and the far site would take in one frame what a real link brings as datagrams."""
        self._unwire()
        self.set_offloads(True)
        for ns, link in ((self.ns_a, LINK_A), (self.ns_b, LINK_B)):
            self.run(["ip", "netns", "exec", ns, "ethtool", "-K", link, "tx-udp-segmentation", "off"], check=True)
        self.run(["ip", "-n", self.ns_w, "link", "add", BRIDGE, "type", "bridge"], check=True)
        for link in (W_A, W_B):
            self.run(["ip", "-n", self.ns_w, "link", "set", link, "master", BRIDGE], check=True)
        self.run(["ip", "-n", self.ns_w, "link", "set", BRIDGE, "up"], check=True)

    def shim(self, delay_ms, loss_permille, seed=5, extra=(), control=False, pump=False):
        """W relays through wan_shim with delay_ms each way and that random loss both ways (and
        the further options in extra); the segmentation and receive offloads of the four veth
        ends are off so that each frame is one segment and the loss counts segments. With
        control, it takes cuts through a control pipe (`cut`); with pump (or control), what it
        says is read as it comes into `shim_lines`."""
        assert self.shim_path, "no wan_shim given"
        self._unwire()
        self.set_offloads(False)
        if control:
            pump = True
            if self.control is None:
                self.control = os.path.join(self.work, "shim-control")
                os.mkfifo(self.control)
            extra = tuple(extra) + ("--control", self.control)
        if self.emulator == "shim2":
            # Each reads both ends but relays one direction: the other's frames are all lost.
            ab = ["--delay-ab", str(delay_ms), "--loss-ab", str(loss_permille), "--loss-ba", "1000", "--seed",
                  str(seed)] + [str(x) for x in extra]
            ba = ["--delay-ba", str(delay_ms), "--loss-ba", str(loss_permille), "--loss-ab", "1000", "--seed",
                  str(seed + 1)] + [str(x) for x in extra]
        else:
            ab = ["--delay-ab", str(delay_ms), "--delay-ba", str(delay_ms), "--loss-ab", str(loss_permille),
                  "--loss-ba", str(loss_permille), "--seed", str(seed)] + [str(x) for x in extra]
            ba = None
        self.shim_args = ab
        self.shim_proc = self.spawn(["ip", "netns", "exec", self.ns_w], self.shim_path, "--if-a", W_A, "--if-b",
                                    W_B, *ab)
        assert self.shim_proc.stdout.readline().strip() == "ready", "wan_shim did not start"
        if pump:
            self.shim_lines, self.shim_said = queue.Queue(), []
            proc, lines, said = self.shim_proc, self.shim_lines, self.shim_said

            def read():
                for line in proc.stdout:
                    said.append(line.rstrip("\n"))
                    lines.put((time.monotonic(), line.strip()))

            self.shim_pump = threading.Thread(target=read, daemon=True)
            self.shim_pump.start()
        if ba is not None:
            p = self.spawn(["ip", "netns", "exec", self.ns_w], self.shim_path, "--if-a", W_A, "--if-b", W_B, *ba)
            self.shim_more.append((p, ba))
            assert p.stdout.readline().strip() == "ready", "the second wan_shim did not start"

    def shim_line(self, want, deadline):
        """The next line of the running wan_shim (shim(pump=True)) that starts with one of want,
        as (arrival, line), or None at the deadline (monotonic)."""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                at, line = self.shim_lines.get(timeout=left)
            except queue.Empty:
                return None
            if line.startswith(tuple(want)):
                return at, line

    def cut(self, ms):
        """wan_shim (started with control) takes every frame both ways for ms from now: (begin,
        end) as it tells them, on the monotonic clock."""
        with open(self.control, "w") as f:
            f.write("cut %d\n" % ms)
        times = {}
        deadline = time.monotonic() + ms / 1000.0 + 20
        while "ends" not in times:
            got = self.shim_line(("cut ",), deadline)
            assert got is not None, "wan_shim told no end of the cut"
            w = got[1].split()
            times[w[1]] = float(w[2])
        assert "begins" in times, "wan_shim told no beginning of the cut"
        return times["begins"], times["ends"]

    def shim_pids(self):
        """The running wan_shim processes."""
        return [p.pid for p in [self.shim_proc] + [q for q, _ in self.shim_more] if p is not None and p.poll() is None]

    # ---- what a failed connection leaves ---------------------------------------------------

    def stamp_lines(self, listener):
        """As the scenarios' own, and every line is also kept in `heard` for keep_evidence."""
        if id(listener) in self.stamped:
            return self.stamped[id(listener)]
        lines = queue.Queue()
        kept = self.heard.setdefault(id(listener), [])

        def pump():
            for line in listener.stdout:
                t = time.monotonic()
                kept.append((t, line))
                lines.put((t, line))
            lines.put((time.monotonic(), ""))

        threading.Thread(target=pump, daemon=True).start()
        self.stamped[id(listener)] = lines
        return lines

    def serve_wan(self, site, link_if, addr, runs=1):
        """As the scenarios' own, with a notify client that stays for the whole run (the
        scenarios' leaves after 300 s): started before the first is ended, so nothing is missed."""
        super().serve_wan(site, link_if, addr, runs)
        first = site.listener
        site.listener = self.spawn(site.prefix(), *(CHANNELS + ["notify", str(site.ports[1]), str(NOTIFY_SECONDS)]))
        self.stamp_lines(site.listener)
        first.kill()

    def site_text(self, site, typ, body="", module=DISPATCH_MOD_QNCONN):
        """The text of one dispatch request (module 2 unless told) in the site, or why there is
        none."""
        args = CHANNELS + ["dispatch", str(site.ports[0]), str(module), str(typ)]
        if body:
            args.append((body.encode() + b"\0").hex())
        try:
            r = self.in_site(site, *args, timeout=20)
            reply = json.loads(r.stdout)["reply"]
        except (subprocess.TimeoutExpired, ValueError, KeyError, TypeError) as e:
            return "(no answer: %s)" % e
        if reply is None:
            return "(no answer: %s)" % r.stdout.strip()
        return bytes.fromhex(reply[3]).decode(errors="replace").rstrip("\0")

    def notices_text(self, site, since=0.0):
        """One line per notice the site sent since `since` (monotonic): its arrival, type, id and
        value; other frames by module and type."""
        out = []
        for t, line in list(self.heard.get(id(site.listener), [])):
            if t < since:
                continue
            try:
                msg = json.loads(line)
            except ValueError:
                out.append("%.3f %s" % (t, line.strip()))
                continue
            if "frame" not in msg:
                out.append("%.3f %s" % (t, json.dumps(msg)))
                continue
            mod, typ, body = msg["frame"]
            if (mod, typ) == (DISPATCH_MOD_QNCONN, TYPE_STATE) and len(body) >= 24:
                kind, ident, value = struct.unpack_from("<BxxxII", bytes.fromhex(body))
                out.append("%.3f %-22s id=%#x value=%u body=%s" % (t, NOTICE_NAMES.get(kind, "type %d" % kind), ident,
                                                                   value, body))
            else:
                out.append("%.3f module %d type %d body=%s" % (t, mod, typ, body[:160]))
        return "\n".join(out) + "\n"

    def start_capture(self):
        """Both ends of W captured (what each site sent, and what W delivered to it) until
        stop_capture; nothing when `capture` is off."""
        if not self.capture:
            return
        for link in (W_A, W_B):
            path = os.path.join(self.work, "w-%s.pcap" % link)
            p = subprocess.Popen(["ip", "netns", "exec", self.ns_w, "dumpcap", "-q", "-n", "-i", link, "-P", "-w",
                                  path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            self.helpers.append(p)
            self.captures.append((p, path))
        self.wait("the captures in W", lambda: all(os.path.exists(path) for _, path in self.captures), 10)

    def stop_capture(self):
        """Ends the captures; their files, for keep_evidence to take, until the next start."""
        files = []
        for p, path in self.captures:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            files.append(path)
        self.captures = []
        return files

    def drop_captures(self, files):
        for path in files:
            try:
                os.unlink(path)
            except OSError:
                pass

    def keep_evidence(self, folder, why, since=0.0, captures=(), timeline=""):
        """Copies what the failure left into folder (made): why.txt, each site's logs and texts
        and notices (since `since`), wan_shim's reports, the captures given and the timeline text.
        Returns folder."""
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "why.txt"), "w") as f:
            f.write(why.rstrip() + "\n")
            f.write("load average %s" % open("/proc/loadavg").read())
            f.write("clock now %.3f (monotonic; the times below are on it)\n" % time.monotonic())
        for name, site in self.sites.items():
            d = os.path.join(folder, name)
            os.makedirs(d, exist_ok=True)
            for entry in sorted(os.listdir(site.work)):
                if entry.endswith(".log") or ".log." in entry:
                    try:
                        shutil.copy(os.path.join(site.work, entry), d)
                    except OSError:
                        pass
            if site.ports is not None:
                with open(os.path.join(d, "texts.txt"), "w") as f:
                    for typ, title in TEXTS:
                        f.write("==== type %d: %s ====\n%s\n" % (typ, title, self.site_text(site, typ)))
                with open(os.path.join(d, "flows.txt"), "w") as f:
                    f.write(self.site_text(site, DP_FLOW_TEXT, module=DISPATCH_MOD_DP) + "\n")
                with open(os.path.join(d, "engines.txt"), "w") as f:
                    for engine in range(ENGINES):
                        f.write("==== engine %d ====\n%s\n" % (engine, self.site_text(
                            site, DISPATCH_ENGINE_STATS, "id=%d" % engine, module=DISPATCH_MOD_PROCESSOR)))
                        for typ, title in ((ENGINE_GET_STATS, "statistics"), (ENGINE_GET_FLOWS, "flows")):
                            f.write("==== engine %d %s ====\n%s\n" % (engine, title, self.site_text(
                                site, typ, "engine=%d" % engine, module=DISPATCH_MOD_ENGINE)))
            if site.listener is not None:
                with open(os.path.join(d, "notices.txt"), "w") as f:
                    f.write(self.notices_text(site, since))
        with open(os.path.join(folder, "wan_shim.txt"), "w") as f:
            for t, args, said in self.shim_reports:
                f.write("%.3f stopped: %s\n  %s\n" % (t, args, said.replace("\n", "\n  ")))
            if self.shim_proc is not None:
                f.write("running: %s\n" % " ".join(self.shim_args))
        for path in captures:
            try:
                shutil.copy(path, folder)
            except OSError:
                pass
        if timeline:
            with open(os.path.join(folder, "timeline.txt"), "w") as f:
                f.write(timeline)
        return folder

    def cleanup(self):
        if self.shim_proc is not None and self.shim_proc.poll() is None:
            self.shim_proc.kill()
        for p, _ in self.shim_more:
            if p.poll() is None:
                p.kill()
        for p, _ in self.captures:
            if p.poll() is None:
                p.kill()
        super().cleanup()


class OtherTunnel:
    """A tunnel between namespaces A and B over their underlay addresses; `inner` holds the
    tunnel addresses of A and B, `pids` the tunnel processes of A and B, `up_seconds` the time
    from starting the first process to the first datagram echoed through the tunnel."""

    name = ""
    inner = ("", "")

    def __init__(self, ns_a, ns_b, under_a, under_b):
        self.ns_a, self.ns_b = ns_a, ns_b
        self.under_a, self.under_b = under_a, under_b
        self.dir = tempfile.mkdtemp(prefix="qn_bench_tun.")
        os.chmod(self.dir, 0o700)
        self.procs = []
        self.pids = []
        self.up_seconds = None

    def run(self, *args, **kw):
        r = subprocess.run(list(args), capture_output=True, text=True, timeout=kw.pop("timeout", 30), **kw)
        if r.returncode != 0:
            raise RuntimeError("%s: %s" % (" ".join(args[:6]), (r.stderr or r.stdout).strip()[-300:]))
        return r

    def spawn(self, *args, **kw):
        p = subprocess.Popen(list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def start(self, echo_port=7999, timeout=60):
        """Starts both ends while A sends to an echo server on B's tunnel address; returns once
        the first echo came back."""
        echo = self.spawn("ip", "netns", "exec", self.ns_b, "/usr/bin/python3", "-c", ECHO_SERVER, str(echo_port))
        assert echo.stdout.readline().strip() == "ready"
        first = self.spawn("ip", "netns", "exec", self.ns_a, "/usr/bin/python3", "-c", FIRST_ECHO, self.inner[0],
                           self.inner[1], str(echo_port), str(timeout))
        t0 = time.monotonic()
        self.bring_up()
        line = first.stdout.readline().strip()
        if line in ("", "none"):
            raise RuntimeError("%s: nothing came through in %d s: %s" % (self.name, timeout, self.log_tail()))
        self.up_seconds = float(line) - t0
        echo.kill()

    def bring_up(self):
        raise NotImplementedError

    def log_tail(self):
        return ""

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except OSError:
                    pass
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.procs = []
        shutil.rmtree(self.dir, ignore_errors=True)


class WireGuardGo(OtherTunnel):
    name = "wireguard-go"
    inner = ("10.78.0.1", "10.78.0.2")
    PORT = 51820

    def bring_up(self):
        keys = {}
        for side in ("a", "b"):
            priv = self.run("wg", "genkey").stdout.strip()
            path = os.path.join(self.dir, side + ".key")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(priv + "\n")
            keys[side] = (path, self.run("wg", "pubkey", input=priv + "\n").stdout.strip())
        ifs = {}
        for side, ns in (("a", self.ns_a), ("b", self.ns_b)):
            ifs[side] = "qnwg%s%d" % (side, os.getpid() % 100000)
            # Its control socket goes to /run/wireguard: a tmpfs over /run in a mount namespace
            # of its own keeps that off the host; `wg` joins that namespace to reach it.
            p = self.spawn("ip", "netns", "exec", ns, "unshare", "-m", "--propagation", "private", "sh", "-c",
                           'mount -t tmpfs qnbench /run && exec wireguard-go -f "$0"', ifs[side])
            self.wait_socket(p, ifs[side])
            self.pids.append(p.pid)
        # B first: a handshake A starts before B knows it is dropped, and A tries again only
        # after its rekey time-out (5 s).
        for side, peer, under, inner, peer_inner in (("b", "a", self.under_a, self.inner[1], self.inner[0]),
                                                     ("a", "b", self.under_b, self.inner[0], self.inner[1])):
            p = self.pids[0 if side == "a" else 1]
            self.run("nsenter", "-t", str(p), "-m", "-n", "wg", "set", ifs[side], "private-key", keys[side][0],
                     "listen-port", str(self.PORT), "peer", keys[peer][1], "endpoint", "%s:%d" % (under, self.PORT),
                     "allowed-ips", peer_inner + "/32")
            ns = self.ns_a if side == "a" else self.ns_b
            self.run("ip", "-n", ns, "addr", "add", inner + "/32", "peer", peer_inner + "/32", "dev", ifs[side])
            self.run("ip", "-n", ns, "link", "set", ifs[side], "up")

    def wait_socket(self, p, ifname):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if p.poll() is not None:
                raise RuntimeError("wireguard-go ended: %s" % p.stdout.read()[-300:])
            if os.path.exists("/proc/%d/root/run/wireguard/%s.sock" % (p.pid, ifname)):
                return
            time.sleep(0.01)
        raise RuntimeError("wireguard-go made no control socket")


class OpenVpn(OtherTunnel):
    name = "OpenVPN"
    inner = ("10.79.0.1", "10.79.0.2")
    PORT = 1194

    def certs(self):
        def ossl(*args):
            self.run("openssl", *args, cwd=self.dir)

        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        ossl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=qnbench-ca")
        for side in ("a", "b"):
            ossl("req", *ec, "-keyout", side + ".key", "-out", side + ".csr", "-subj", "/CN=qnbench-" + side)
            ossl("x509", "-req", "-in", side + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                 side + ".crt", "-days", "2")
        os.unlink(os.path.join(self.dir, "ca.key"))

    def bring_up(self):
        self.certs()
        for side, ns, role, local, remote, peer in (
                ("b", self.ns_b, "--tls-server", self.inner[1], self.under_a, "a"),
                ("a", self.ns_a, "--tls-client", self.inner[0], self.under_b, "b")):
            dev = "qnov%s%d" % (side, os.getpid() % 100000)
            p = self.spawn("ip", "netns", "exec", ns, "openvpn", "--dev", dev, "--dev-type", "tun", "--proto", "udp",
                           "--port", str(self.PORT), "--remote", remote, role, "--data-ciphers", "AES-256-GCM",
                           "--cipher", "AES-256-GCM", "--ca", "ca.crt", "--cert", side + ".crt", "--key",
                           side + ".key", "--verify-x509-name", "qnbench-" + peer, "name", "--ifconfig", local,
                           self.inner[0] if side == "b" else self.inner[1], "--disable-dco", "--verb", "3",
                           *(["--dh", "none"] if side == "b" else []), cwd=self.dir)
            self.pids.append(p.pid)
        self.pids.reverse()  # A first

    def log_tail(self):
        return " | ".join(p.stdout.read()[-400:] if p.poll() is not None else "running" for p in self.procs)

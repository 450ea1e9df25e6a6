#!/usr/bin/python3
"""End-to-end scenario of split TCP under loss and delay, in the topology of split_tcp_e2e: the
desktop A (where the real `quiltnet` runs) reaches B through W, where wan_shim relays frames with
25 ms of delay each way; a Policy rule accelerates TCP to B's ports 7300-7399.

50 MB each way arrive with their sha256 under 1 % random loss; with the 3rd, 4th and 5th data
segments of one upload dropped, the engine resends exactly those (one SACK round, no time-out);
under 1 % loss with 2 % reordering the engine's retransmissions stay within 1.5 times the frames
lost (plus the one that teaches it the reordering), and under reordering alone it resends next
to nothing once it has seen one late segment arrive; with B's reader paused 30 s the engine probes
B's closed window at growing intervals and the transfer completes; the WAN black-holed for 5 s
mid-transfer, the transfer resumes; every TCP frame dropped both ways for 5 s in the middle of a
10 MB download, bytes reach A again within 5 s of the path's return (the engine repeats its
acknowledgement while B is silent, and answers B's resends of what it already holds) and the file
arrives whole; with B's ACKs black-holed for
good, both A and B get RSTs after the engine's back-offs; an idle connection's keepalives are
answered. Needs root; exits 77 (skipped) without it.

    split_tcp_loss_e2e.py --quiltnet build/quiltnet/quiltnet --shim build/tests/stubs/wan_shim
"""

import os
import re
import subprocess
import threading
import time

from datapath_e2e import ADDR_B
from engine_e2e import SINK, SINK_CONNECT, SOURCE_CONNECT, SOURCE_LISTEN
from rule_e2e import IMC_MOD_RULE, INSERT
from split_tcp_e2e import HOLD_SERVER, SHIM_A, SHIM_B, SINK_CONNECT_PATIENT
from split_tcp_e2e import Scenario as SplitScenario
from split_tcp_e2e import accelerate_rule
from netns_scenario import run_scenario

PORT_UP, PORT_DOWN, PORT_DROP, PORT_REORDER = 7320, 7321, 7322, 7323
PORT_PAUSE, PORT_HOLE, PORT_GONE, PORT_KA = 7324, 7325, 7326, 7327
PORT_LATE, PORT_OUTAGE = 7328, 7329
BIG = 50 * 1000 * 1000
OUTAGE_SIZE = 10 * 1000 * 1000
# B resends on its own backed-off schedule, and its first try after the path returns may come
# several seconds later (4 to 7.5 s seen); the engine repeats its acknowledgement while B is
# silent (300 ms, then twice as long each time), and B resumes at the first that gets through.
RESUME_DEADLINE_S = 5

# A sink that reads nothing for the given seconds with a small receive buffer, then all.
PAUSED_SINK = """
import hashlib, socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
time.sleep(float(sys.argv[5]))
h, n = hashlib.sha256(), 0
while True:
    d = c.recv(1 << 16)
    if not d:
        break
    h.update(d); n += len(d)
print(n, h.hexdigest(), flush=True)
"""
# Sends until it fails; prints how it ended.
ENDLESS_SOURCE = """
import socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
c.settimeout(None)
print("open", flush=True)
try:
    while True:
        c.sendall(b"z" * 65536)
except ConnectionResetError:
    print("reset", flush=True)
except OSError as e:
    print("error", e.errno, flush=True)
"""
# The sink of a download that says how far it got: "at N" at most every 0.1 s, then the count
# and sha256 of all it received. It reads at most 64 KiB every 10 ms, so 10 MB take a few seconds
# and the path is cut mid-transfer, with no queue on the relay to stretch B's round trip.
PROGRESS_SINK = """
import hashlib, socket, sys, time
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
c.settimeout(180)
h, n, last = hashlib.sha256(), 0, 0.0
while True:
    d = c.recv(1 << 16)
    if not d:
        break
    h.update(d); n += len(d)
    if time.monotonic() - last >= 0.1:
        print("at", n, flush=True); last = time.monotonic()
    time.sleep(0.01)
print(n, h.hexdigest(), flush=True)
"""
# Opens a connection with keepalives every second (3 unanswered end it), idles, then echoes.
KA_CLIENT = """
import socket, sys, time
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
c.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE, 1)
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL, 1)
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT, 3)
time.sleep(float(sys.argv[3]))
c.sendall(b"still there")
print(c.recv(100).decode(), flush=True)
"""


class Scenario(SplitScenario):
    def restart_shim(self, *extra):
        self.shim_proc.terminate()
        out, _ = self.shim_proc.communicate(timeout=10)
        self.start_shim(*extra)
        return out

    def shim_dropped(self):
        self.shim_proc.terminate()
        out, _ = self.shim_proc.communicate(timeout=10)
        self.shim_proc = None
        return {k: int(v) for k, v in re.findall(r"(ab|ba) forwarded=\d+ dropped=(\d+)", out)}

    def shim_forwarded(self):
        self.shim_proc.terminate()
        out, _ = self.shim_proc.communicate(timeout=10)
        self.shim_proc = None
        fwd, lost = (int(v) for v in re.search(r"ab forwarded=(\d+) dropped=(\d+)", out).groups())
        assert lost == 0, lost
        return fwd

    def full_capture(self, link, path, port):
        return self.tshark("-q", "-i", link, "-w", path, "-s", "96", "-f", "tcp port %d" % port)

    def stop_capture(self, t):
        time.sleep(1)
        t.terminate()
        t.wait(timeout=20)

    def retransmissions_toward_b(self, path, port):
        """Data frames toward B whose bytes had been sent before (a copy of an earlier range)."""
        rows = self.read_capture(path, ["tcp.seq", "tcp.len"], "tcp.dstport == %d && tcp.len > 0" % port)
        seen, again = set(), 0
        for seq, length in rows:
            key = (int(seq), int(length))
            if key in seen:
                again += 1
            seen.add(key)
        return again

    def download_outage(self):
        """B serves 10 MB to A; the WAN drops every TCP frame both ways for 5 s mid-transfer. The
        engine's acknowledgements of what it took just before were lost: it repeats them while B is
        silent and answers B's resends of that data, bytes reach A again within 5 s of the path's
        return, and the file arrives whole."""
        server = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", SOURCE_LISTEN, ADDR_B,
                            str(PORT_OUTAGE), str(OUTAGE_SIZE), "17")
        assert server.stdout.readline().strip() == "ready"
        client = subprocess.Popen(self.netns_exec(self.ns_a) + ["/usr/bin/python3", "-c", PROGRESS_SINK, ADDR_B,
                                                                str(PORT_OUTAGE)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.helpers.append(client)
        progress, last = [], []

        def read():
            for line in client.stdout:
                f = line.split()
                if f and f[0] == "at":
                    progress.append((time.monotonic(), int(f[1])))
                else:
                    last.append(f)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.wait("the download under way", lambda: progress and progress[-1][1] > OUTAGE_SIZE // 10, 30)
        self.shim_dropped()
        self.start_shim("--drop-ab", "proto=tcp", "--drop-ba", "proto=tcp")
        time.sleep(5)
        self.shim_dropped()
        self.start_shim()
        back = time.monotonic()
        # The engine handed A all it held during the outage: what comes now crossed after it.
        held = max([n for _, n in progress] or [0])
        assert held < OUTAGE_SIZE, "the download ended before the outage"
        self.wait("bytes reaching A again after the path returned",
                  lambda: progress and progress[-1][1] > held, RESUME_DEADLINE_S)
        resumed = min(t for t, n in progress if n > held) - back
        client.wait(timeout=180)
        reader.join(timeout=10)
        assert client.returncode == 0, client.stderr.read()
        got = server.stdout.readline().split()
        assert last and last[-1] == got and got[0] == str(OUTAGE_SIZE), (last, got)
        print("download resumed %.1f s after a 5 s outage" % resumed, flush=True)
        self.shim_dropped()

    def scenario(self):
        dport, iport = self.start()
        self.step("a Policy rule accelerates TCP to B's ports 7300-7399")
        code, _ = self.imc(iport, IMC_MOD_RULE, 0 * 256 + INSERT, accelerate_rule(3001, 7300, 7399))
        assert code == 0, code

        self.step("50 MB each way arrive whole under 1 % random loss")
        self.restart_shim("--loss-ab", "10", "--loss-ba", "10", "--seed", "7")
        t0 = time.time()
        self.transfer("A to B, 1 % loss", SINK, PORT_UP, SOURCE_CONNECT, BIG, 11)
        up = time.time() - t0
        t0 = time.time()
        self.transfer("B to A, 1 % loss", SOURCE_LISTEN, PORT_DOWN, SINK_CONNECT_PATIENT, BIG, 12)
        down = time.time() - t0
        dropped = self.shim_dropped()
        assert dropped.get("ab", 0) > 0 and dropped.get("ba", 0) > 0, dropped
        print("50 MB up %.1f s, down %.1f s; frames lost %s" % (up, down, dropped), flush=True)

        self.step("the 3rd, 4th and 5th data segments lost: exactly those go again")
        self.start_shim(*sum((["--drop-seg-ab", "port=%d,seg=%d" % (PORT_DROP, n)] for n in (3, 4, 5)), []))
        cap = os.path.join(self.work, "drop.pcap")
        t = self.full_capture(SHIM_A, cap, PORT_DROP)
        time.sleep(2)
        self.transfer("A to B, three lost", SINK, PORT_DROP, SOURCE_CONNECT, 1000 * 1000, 13)
        self.stop_capture(t)
        assert self.shim_dropped() == {"ab": 3, "ba": 0}
        resent = self.retransmissions_toward_b(cap, PORT_DROP)
        assert resent == 3, "retransmissions toward B: %d" % resent

        self.step("1 % loss with 2 % reordering: retransmissions stay near the frames lost")
        self.start_shim("--loss-ab", "10", "--reorder-ab", "3,50", "--seed", "9")
        cap = os.path.join(self.work, "reorder.pcap")
        t = self.full_capture(SHIM_A, cap, PORT_REORDER)
        time.sleep(2)
        self.transfer("A to B, lossy and reordered", SINK, PORT_REORDER, SOURCE_CONNECT, 5 * 1000 * 1000, 14)
        self.stop_capture(t)
        self.shim_proc.terminate()
        out, _ = self.shim_proc.communicate(timeout=10)
        self.shim_proc = None
        fwd, lost = (int(v) for v in re.search(r"ab forwarded=(\d+) dropped=(\d+)", out).groups())
        late = fwd // 50
        resent = self.retransmissions_toward_b(cap, PORT_REORDER)
        print("lost %d, arrived 3 late %d, resent %d" % (lost, late, resent), flush=True)
        # A segment three places late is taken for lost (the tolerance starts at two): it may cost
        # one copy, never a resent window.
        assert resent <= 1.5 * lost + late, "lost %d, late %d, resent %d" % (lost, late, resent)

        self.step("2 % reordering alone: the engine learns it and stops resending late segments")
        self.start_shim("--reorder-ab", "3,50", "--seed", "9")
        cap = os.path.join(self.work, "late.pcap")
        t = self.full_capture(SHIM_A, cap, PORT_LATE)
        time.sleep(2)
        self.transfer("A to B, reordered", SINK, PORT_LATE, SOURCE_CONNECT, 5 * 1000 * 1000, 16)
        self.stop_capture(t)
        fwd = self.shim_forwarded()
        late = fwd // 50
        resent = self.retransmissions_toward_b(cap, PORT_LATE)
        print("nothing lost, arrived 3 late %d, resent %d" % (late, resent), flush=True)
        # Until a late segment is seen to arrive after all, it may be taken for lost; after that
        # the tolerance covers the distance. A held frame may stand for several segments (the
        # relay's links aggregate), so the distance varies: far fewer copies than late frames.
        assert late > 20 and resent <= late // 4, "late %d, resent %d" % (late, resent)

        self.step("B's reader paused 30 s: the closed window is probed at growing intervals")
        self.start_shim()
        cap = os.path.join(self.work, "pause.pcap")
        t = self.full_capture(SHIM_B, cap, PORT_PAUSE)
        time.sleep(2)
        server = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", PAUSED_SINK, ADDR_B,
                            str(PORT_PAUSE), "0", "0", "30")
        assert server.stdout.readline().strip() == "ready"
        client = self.a("/usr/bin/python3", "-c", SOURCE_CONNECT, ADDR_B, str(PORT_PAUSE), str(4000000), "15",
                        timeout=120)
        assert client.returncode == 0, client.stderr
        assert server.stdout.readline().split() == client.stdout.split()
        self.stop_capture(t)
        probes = self.read_capture(cap, ["frame.time_relative"],
                                   "tcp.dstport == %d && tcp.len <= 1 && (tcp.analysis.keep_alive || "
                                   "tcp.analysis.zero_window_probe)" % PORT_PAUSE)
        times = [float(p[0]) for p in probes]
        gaps = [b - a for a, b in zip(times, times[1:])]
        print("probe gaps %s" % ["%.2f" % g for g in gaps], flush=True)
        assert len(times) >= 4, times
        assert gaps[1] > gaps[0] * 1.5 and gaps[2] > gaps[1] * 1.5, gaps

        self.step("the WAN black-holed 5 s mid-transfer: the transfer resumes")
        server = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", SINK, ADDR_B,
                            str(PORT_HOLE), "0", "0")
        assert server.stdout.readline().strip() == "ready"
        client = subprocess.Popen(self.netns_exec(self.ns_a) + ["/usr/bin/python3", "-c", SOURCE_CONNECT, ADDR_B,
                                                                str(PORT_HOLE), str(20 * 1000 * 1000), "16"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.helpers.append(client)
        time.sleep(1.5)
        self.shim_dropped()
        time.sleep(5)
        self.start_shim()
        out, err = client.communicate(timeout=240)
        assert client.returncode == 0, err
        assert server.stdout.readline().split() == out.split()

        self.step("every TCP frame dropped both ways for 5 s mid-download: bytes reach A again soon after")
        self.download_outage()
        self.start_shim()

        self.step("the WAN's way back black-holed for good: both hosts get RSTs after the back-offs")
        # B's ACKs vanish (ARP still passes): the engine resends, backs off and gives up.
        cap = os.path.join(self.work, "gone.pcap")
        t = self.full_capture(SHIM_B, cap, PORT_GONE)
        time.sleep(2)
        server = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", SINK, ADDR_B,
                            str(PORT_GONE), "0", "0")
        assert server.stdout.readline().strip() == "ready"
        client = subprocess.Popen(self.netns_exec(self.ns_a) + ["/usr/bin/python3", "-c", ENDLESS_SOURCE, ADDR_B,
                                                                str(PORT_GONE)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.helpers.append(client)
        assert client.stdout.readline().strip() == "open"
        time.sleep(1)
        self.shim_dropped()
        self.start_shim("--drop-ba", "proto=tcp")
        started = time.time()
        out, err = client.communicate(timeout=240)
        assert out.strip() == "reset", (out, err)
        print("A reset after %.1f s" % (time.time() - started), flush=True)
        self.stop_capture(t)
        rsts = self.read_capture(cap, ["tcp.srcport"], "tcp.dstport == %d && tcp.flags.reset == 1" % PORT_GONE)
        assert rsts, "no RST reached B"
        self.shim_dropped()
        self.start_shim()

        self.step("an idle connection's keepalives are answered")
        server = self.spawn(["ip", "netns", "exec", self.ns_b], "/usr/bin/python3", "-c", HOLD_SERVER, ADDR_B,
                            str(PORT_KA))
        assert server.stdout.readline().strip() == "ready"
        r = self.a("/usr/bin/python3", "-c", KA_CLIENT, ADDR_B, str(PORT_KA), "8", timeout=60)
        assert r.returncode == 0 and r.stdout.strip() == "still there", (r.stdout, r.stderr)

        self.step("stop leaves nothing behind")
        self.stop()
        self.expect_nothing_left()


if __name__ == "__main__":
    run_scenario(Scenario, paths=("shim",))

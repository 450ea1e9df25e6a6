#!/usr/bin/python3
"""The WAN relay of the probe scenarios on its own: namespaces A and S joined through R, where
wan_shim copies frames between two veths. Echo requests dropped by rule (IPv4 and IPv6), DNS
queries dropped by port, delay that keeps every frame, a delay switched on a running relay that
loses no frame across the switch, seeded loss that drops the same frames again with the same
seed, cuts of the path (by schedule and through the control pipe) that take every frame while
they last and only then, and bad command lines refused. Everything lives in namespaces named by
this process's id and is removed at the end, also when a step fails.

    wan_shim_e2e.py --shim PATH_TO_wan_shim
"""

import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

from netns_scenario import scenario_args

HERE = os.path.dirname(os.path.abspath(__file__))
RESOLVER = os.path.join(HERE, "..", "stubs", "dns_resolver_standin.py")

TAG = "ws%d" % os.getpid()
NS_A, NS_R, NS_S = TAG + "a", TAG + "r", TAG + "s"
A4, S4 = "10.77.0.1", "10.77.0.2"
A6, S6 = "fd77::1", "fd77::2"


def sh(*args, check=True, timeout=60):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise AssertionError("%s: %d %s" % (" ".join(args), r.returncode, r.stderr))
    return r


def ns(name, *args, **kw):
    return sh("ip", "netns", "exec", name, *args, **kw)


def setup():
    for n in (NS_A, NS_R, NS_S):
        sh("ip", "netns", "add", n)
        ns(n, "ip", "link", "set", "lo", "up")
    sh("ip", "link", "add", "a0", "netns", NS_A, "type", "veth", "peer", "name", "ra", "netns", NS_R)
    sh("ip", "link", "add", "s0", "netns", NS_S, "type", "veth", "peer", "name", "rb", "netns", NS_R)
    for ifname in ("ra", "rb"):
        # The relay's ends carry no address and send nothing of their own.
        ns(NS_R, "sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % ifname)
        ns(NS_R, "ip", "link", "set", ifname, "up")
    for n, ifname, v4, v6 in ((NS_A, "a0", A4, A6), (NS_S, "s0", S4, S6)):
        ns(n, "ip", "addr", "add", v4 + "/24", "dev", ifname)
        ns(n, "ip", "addr", "add", v6 + "/64", "dev", ifname, "nodad")
        ns(n, "ip", "link", "set", ifname, "up")


def cleanup(procs):
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    for n in (NS_A, NS_R, NS_S):
        subprocess.run(["ip", "netns", "del", n], capture_output=True)


class Shim:
    def __init__(self, shim, procs, *opts):
        self.p = subprocess.Popen(["ip", "netns", "exec", NS_R, shim, "--if-a", "ra", "--if-b", "rb"] + list(opts),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(self.p)
        line = self.p.stdout.readline()
        if line.strip() != "ready":
            raise AssertionError("wan_shim did not start: %r %s" % (line, self.p.stderr.read()))

    def switch_delay(self):
        """SIGUSR2, then the relay's line that says the delays now in force."""
        self.p.send_signal(signal.SIGUSR2)
        ready, _, _ = select.select([self.p.stdout], [], [], 10)
        assert ready, "no answer to SIGUSR2"
        return self.p.stdout.readline().strip()

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        out, self.err = self.p.communicate(timeout=10)
        assert self.p.returncode == 0, self.p.returncode
        self.out = out
        stats = {}
        for d, fwd, drop in re.findall(r"^(ab|ba) forwarded=(\d+) dropped=(\d+)$", out, re.M):
            stats[d] = (int(fwd), int(drop))
        return stats


# The relay's room for frames: 4096 of 65600 bytes.
ROOM_KB = 4096 * 65600 // 1024


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


def ping(dst, count, six=False):
    """The sequence numbers answered of count echo requests, one every 0.2 s."""
    r = ns(NS_A, "ping", "-6" if six else "-4", "-n", "-c", str(count), "-i", "0.2", "-W", "2", dst,
           check=False, timeout=count + 30)
    return sorted({int(s) for s in re.findall(r"icmp_seq=(\d+)", r.stdout)})


def rtts(dst, count, interval="0.2"):
    """The round-trip times (ms) of the echo requests answered, count of them one every
    interval seconds."""
    r = ns(NS_A, "ping", "-4", "-n", "-c", str(count), "-i", interval, "-W", "2", dst, check=False,
           timeout=count + 30)
    return [float(t) for t in re.findall(r"time=([0-9.]+) ms", r.stdout)]


def dns_answers(count):
    """How many of count queries to S's resolver, each waited for up to 1 s, got an answer."""
    prog = ("import socket,struct\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(1)\n"
            "n=0\n"
            "for i in range(%d):\n"
            " q=struct.pack('!HHHHHH',i,0x100,1,0,0,0)+b'\\x02ab\\x02cd\\x00'+struct.pack('!HH',1,1)\n"
            " s.sendto(q,('%s',53))\n"
            " try:\n"
            "  while True:\n"
            "   r=s.recv(2048)\n"
            "   if r[:2]==q[:2]: n+=1; break\n"
            " except OSError: pass\n"
            "print(n)\n") % (count, S4)
    return int(ns(NS_A, "/usr/bin/python3", "-c", prog, timeout=count * 2 + 30).stdout.strip())


def main():
    args = scenario_args("shim", quiltnet=False, needs=None)
    shim = os.path.abspath(args.shim)
    procs = []
    try:
        setup()

        # Plain wire: neighbours resolve through the relay, nothing is lost. The relay is ready
        # without writing its frames' room first (a restart to change options must cut the link
        # only briefly): just after "ready" little of that room is resident.
        s = Shim(shim, procs)
        rss = resident_kb(s.p.pid)
        assert rss < (ROOM_KB >> 2), "%d kB resident of a %d kB frame room" % (rss, ROOM_KB)
        assert ping(S4, 3) == [1, 2, 3]
        assert ping(S6, 3, six=True) == [1, 2, 3]
        stats = s.stop()
        assert stats["ab"][1] == 0 and stats["ba"][1] == 0, stats

        # Every 4th echo request dropped, each direction delayed: all other frames arrive.
        s = Shim(shim, procs, "--delay-ab", "40", "--delay-ba", "20,60", "--drop-ab", "proto=icmp,every=4",
                 "--drop-ab", "proto=icmp6,every=4")
        assert ping(S4, 8) == [1, 2, 3, 5, 6, 7], "4th and 8th IPv4 requests dropped"
        assert ping(S6, 8, six=True) == [1, 2, 3, 5, 6, 7], "4th and 8th IPv6 requests dropped"
        stats = s.stop()
        assert stats["ab"][1] == 4, stats

        # A delay switched on the running relay (SIGUSR2 and back): the latency follows, and a
        # ping crossing both switches loses nothing, as a restart of the relay would.
        s = Shim(shim, procs, "--delay-next-ab", "100", "--delay-next-ba", "50,150")
        assert max(rtts(S4, 3)) < 90, "no delay before the switch"
        assert s.switch_delay() == "delay ab=100 ba=50,150"
        slow = rtts(S4, 4)
        assert len(slow) == 4 and min(slow) >= 150, slow
        crossing = subprocess.Popen(["ip", "netns", "exec", NS_A, "ping", "-4", "-n", "-c", "40", "-i", "0.05", "-W",
                                     "2", S4], stdout=subprocess.PIPE, text=True)
        procs.append(crossing)
        answered = set()
        for line in crossing.stdout:
            m = re.search(r"icmp_seq=(\d+)", line)
            if m is None:
                continue
            answered.add(int(m.group(1)))
            # Once with replies on their way in both delays.
            if len(answered) == 5:
                assert s.switch_delay() == "delay ab=0 ba=0"
            elif len(answered) == 20:
                assert s.switch_delay() == "delay ab=100 ba=50,150"
        crossing.wait(timeout=30)
        assert answered == set(range(1, 41)), sorted(set(range(1, 41)) - answered)
        assert s.switch_delay() == "delay ab=0 ba=0"
        assert max(rtts(S4, 3)) < 90, "no delay after switching back"
        stats = s.stop()
        assert stats["ab"][1] == 0 and stats["ba"][1] == 0, stats

        # DNS queries by port: every second one of the first four.
        resolver = subprocess.Popen(["ip", "netns", "exec", NS_S, "/usr/bin/python3", RESOLVER, S4, "192.0.2.9"],
                                    stdout=subprocess.PIPE, text=True)
        procs.append(resolver)
        assert resolver.stdout.readline().strip() == "ready"
        s = Shim(shim, procs, "--drop-ab", "proto=udp,port=53,every=2,first=4")
        got = dns_answers(6)
        assert got == 4, "queries 2 and 4 dropped, 5 and 6 past first=4 answered: %d answered" % got
        s.stop()

        # Seeded loss: with neighbours fixed and IPv6 off, the frames from A are the echo
        # requests alone, so the same seed drops the same ones.
        for n, ifname in ((NS_A, "a0"), (NS_S, "s0")):
            ns(n, "sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % ifname)
        mac_s = ns(NS_S, "cat", "/sys/class/net/s0/address").stdout.strip()
        mac_a = ns(NS_A, "cat", "/sys/class/net/a0/address").stdout.strip()
        ns(NS_A, "ip", "neigh", "replace", S4, "lladdr", mac_s, "dev", "a0", "nud", "permanent")
        ns(NS_S, "ip", "neigh", "replace", A4, "lladdr", mac_a, "dev", "s0", "nud", "permanent")
        runs = []
        for seed in ("7", "7"):
            s = Shim(shim, procs, "--loss-ab", "500", "--seed", seed)
            runs.append(ping(S4, 16))
            s.stop()
        assert runs[0] == runs[1], runs
        assert 0 < len(runs[0]) < 16, runs

        # Size: packets longer than 600 bytes vanish; duplicates: every second frame twice.
        s = Shim(shim, procs, "--vanish-ab", "600")
        small = ns(NS_A, "ping", "-4", "-n", "-c", "2", "-i", "0.2", "-W", "2", "-s", "500", S4, check=False)
        large = ns(NS_A, "ping", "-4", "-n", "-c", "2", "-i", "0.2", "-W", "2", "-s", "700", S4, check=False)
        stats = s.stop()
        assert small.returncode == 0 and large.returncode != 0, (small.stdout, large.stdout)
        assert stats["ab"][1] == 2, stats
        s = Shim(shim, procs, "--dup-ab", "2")
        r = ns(NS_A, "ping", "-4", "-n", "-c", "4", "-i", "0.2", "-W", "2", S4, check=False)
        s.stop()
        assert "DUP!" in r.stdout, r.stdout

        # Cuts of the path: one by schedule 1 s after ready, one asked for through the control
        # pipe; each takes every frame both ways while it lasts (two runs of unanswered echo
        # requests among 0.05 s ones), says when it began and ended, and counts what it took.
        work = tempfile.mkdtemp(prefix="wan_shim_e2e.")
        fifo = os.path.join(work, "control")
        os.mkfifo(fifo)
        try:
            s = Shim(shim, procs, "--cut-at", "1", "--cut-for", "600", "--control", fifo)
            pinger = subprocess.Popen(["ip", "netns", "exec", NS_A, "ping", "-4", "-n", "-c", "80", "-i", "0.05",
                                       "-W", "1", S4], stdout=subprocess.PIPE, text=True)
            procs.append(pinger)
            time.sleep(2.5)
            with open(fifo, "w") as f:
                f.write("cut 400\nsomething else\n")
            out, _ = pinger.communicate(timeout=60)
            answered = {int(x) for x in re.findall(r"icmp_seq=(\d+)", out)}
            lost = sorted(set(range(1, 81)) - answered)
            runs = [[lost[0]]] if lost else []
            for q in lost[1:]:
                if q == runs[-1][-1] + 1:
                    runs[-1].append(q)
                else:
                    runs.append([q])
            stats = s.stop()
            assert len(runs) == 2 and all(len(r) >= 4 for r in runs), "unanswered runs %s" % runs
            begins = re.findall(r"^cut begins ([0-9.]+) (\d+)$", s.out, re.M)
            ends = re.findall(r"^cut ends ([0-9.]+) ab=(\d+) ba=(\d+)$", s.out, re.M)
            assert [b[1] for b in begins] == ["600", "400"] and len(ends) == 2, s.out
            for (t0, ms), (t1, ab, ba) in zip(begins, ends):
                assert float(t1) - float(t0) >= int(ms) / 1000.0 and int(ab) > 0, (begins, ends)
            cut = dict(re.findall(r"^(ab|ba) cut=(\d+)$", s.out, re.M))
            assert int(cut["ab"]) == sum(int(e[1]) for e in ends) and stats["ab"][1] == int(cut["ab"]), (cut, stats)
            assert "not understood: something else" in s.err, "a line it does not know is refused"
        finally:
            subprocess.run(["rm", "-rf", work])

        # Bad command lines: usage and exit 2.
        for bad in (["--if-a", "ra"], ["--if-a", "ra", "--if-b", "rb", "--loss-ab", "1001"],
                    ["--if-a", "ra", "--if-b", "rb", "--drop-ba", "proto=gre"],
                    ["--if-a", "ra", "--if-b", "rb", "--drop-ab", "every=0"],
                    ["--if-a", "ra", "--if-b", "rb", "--delay-xy", "5"],
                    ["--if-a", "ra", "--if-b", "rb", "--drop-seg-ab", "port=80"],
                    ["--if-a", "ra", "--if-b", "rb", "--reorder-ba", "0"],
                    ["--if-a", "ra", "--if-b", "rb", "--rate-ab", "0"],
                    ["--if-a", "ra", "--if-b", "rb", "--cut-at", "1.2345"],
                    ["--if-a", "ra", "--if-b", "rb", "--cut-for", "0"]):
            r = ns(NS_R, shim, *bad, check=False)
            assert r.returncode == 2 and "usage" in r.stderr, (bad, r.returncode, r.stderr)
        print("wan_shim scenario passed")
        return 0
    finally:
        cleanup(procs)


if __name__ == "__main__":
    sys.exit(main())

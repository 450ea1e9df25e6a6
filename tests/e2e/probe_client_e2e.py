#!/usr/bin/python3
"""End-to-end scenario of the agent's probe client.

The daemon runs in namespace A with the stand-in comm server (the set-up of
controller_link_e2e.py). A reaches S through R, where wan_shim relays between two veths: 40 ms on
the way out and every 4th echo request dropped. S answers echo requests (its kernel) and DNS
queries (dns_resolver_standin.py) on 10.78.0.2; nobody holds 10.78.0.3.

- Category 19 tasks are answered 0 in the configuration reply; an object whose key has 32
  characters is refused with a 629 error report carrying 75.
- A one-time ping of 8 echoes reports loss 250 and latencies of at least 40 ms; it is reported
  ended and leaves the list.
- A one-time DNS probe of 4 queries reports every query answered with the resolver's address; one
  towards the silent address reports loss 1000.
- A periodic ping (every 2 s) keeps reporting until it is deleted, and its raw socket is closed
  after the delete.
- Delays alternating 20 and 60 ms give a jitter near 40 ms. DNS replies whose answer points at
  itself, that carry thirty addresses or that are cut inside their answers leave the agent serving;
  at most 20 addresses of a reply are reported.
- `-D stop` while a long ping runs leaves the daemon serving and the agent's log clean.

Needs root; exits 77 (skipped) without it.

    probe_client_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR --shim S
"""

import os
import signal
import subprocess
import time

from controller_link_e2e import SERIAL, TOKEN, Scenario as LinkScenario
from netns_scenario import run_scenario

HERE = os.path.dirname(os.path.abspath(__file__))
RESOLVER = os.path.join(HERE, "..", "stubs", "dns_resolver_standin.py")
A4, S4, SILENT4 = "10.78.0.1", "10.78.0.2", "10.78.0.3"
ANSWER = "10.20.30.40"
HOSTILE4 = "10.78.0.4"
# Replies that a resolver should never send, chosen by the name asked: an answer whose name points
# at itself, thirty addresses, and a reply cut inside its answers.
HOSTILE = r"""
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
print("ready", flush=True)
while True:
    q, peer = s.recvfrom(2048)
    end = 12
    while end < len(q) and q[end] != 0:
        end += q[end] + 1
    question = q[12:end + 5]
    name = q[13:13 + q[12]]
    rec = lambda i: struct.pack("!HHHLH", 0xc00c, 1, 1, 60, 4) + bytes([10, 99, 0, i])
    if name == b"loop":
        at = 12 + len(question)
        body = struct.pack("!H", 0xc000 | at) + struct.pack("!HHLH", 1, 1, 60, 4) + bytes(4)
        n = 1
    else:
        body = b"".join(rec(i) for i in range(30))
        n = 30
        if name == b"cut":
            body = body[:7 * 16 + 5]
    s.sendto(struct.pack("!HHHHHH", struct.unpack("!H", q[:2])[0], 0x8180, 1, n, 0, 0) + question + body, peer)
"""


def ip_num(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


def ping_task(dst, total, interval_us, duration_ms, frequency=None):
    t = {"probeProtocol": 101, "frequency": 1 if frequency is None else 0, "match": {"dstIps": [{"ip": ip_num(dst)}]},
         "configure": {"txTotalPkt": total, "txPktInterval": interval_us, "txPktLength": 64,
                       "durationTime": duration_ms, "perPktTimeout": 1000000}}
    if frequency is not None:
        t["taskFrequency"] = frequency
    return t


def dns_task(dst, total, domain="probe.test"):
    return {"probeProtocol": 103, "frequency": 1, "match": {"dstIps": [{"ip": ip_num(dst)}]},
            "configure": {"txTotalPkt": total, "txPktInterval": 100000, "durationTime": 3000,
                          "perPktTimeout": 1000000, "dstDomain": domain}}


def configure(tid, method, objects):
    return {"send": {"type": 1, "envelope": {"transactionId": tid, "businessKey": "bk-%d" % tid, "msgBase": {
        "configure": {"tasks": [{"category": 19, "method": method, "probeObject": objects}]}}}}}


class Scenario(LinkScenario):
    def __init__(self, quiltnet, server, py, shim):
        super().__init__(quiltnet, server, py)
        tag = "qnpc%d" % os.getpid()
        self.ns_r, self.ns_s = tag + "r", tag + "s"
        self.namespaces += [self.ns_r, self.ns_s]
        self.shim = os.path.abspath(shim)
        self.reports = []
        # Results already handed out, kept alive so that their ids are never reused.
        self.taken = {}

    def setup_links(self):
        run = lambda *a: self.run(list(a), check=True)  # noqa: E731
        run("ip", "link", "add", "a0", "netns", self.ns, "type", "veth", "peer", "name", "ra", "netns", self.ns_r)
        run("ip", "link", "add", "s0", "netns", self.ns_s, "type", "veth", "peer", "name", "rb", "netns", self.ns_r)
        for ifname in ("ra", "rb"):
            run("ip", "netns", "exec", self.ns_r, "sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % ifname)
            run("ip", "-n", self.ns_r, "link", "set", ifname, "up")
        run("ip", "-n", self.ns, "addr", "add", A4 + "/24", "dev", "a0")
        run("ip", "-n", self.ns, "link", "set", "a0", "up")
        run("ip", "-n", self.ns_s, "addr", "add", S4 + "/24", "dev", "s0")
        run("ip", "-n", self.ns_s, "addr", "add", HOSTILE4 + "/24", "dev", "s0")
        run("ip", "-n", self.ns_s, "link", "set", "s0", "up")

    def start_relay(self, *opts):
        p = subprocess.Popen(self.netns_exec(self.ns_r) + [self.shim, "--if-a", "ra", "--if-b", "rb"] + list(opts),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.helpers.append(p)
        assert p.stdout.readline().strip() == "ready", p.stderr.read()
        self.relay = p

    def stop_relay(self):
        self.relay.send_signal(signal.SIGTERM)
        self.relay.communicate(timeout=10)

    def start_servers(self):
        for prog in ([RESOLVER, S4, ANSWER], ["-c", HOSTILE, HOSTILE4]):
            r = subprocess.Popen(self.netns_exec(self.ns_s) + ["/usr/bin/python3"] + prog,
                                 stdout=subprocess.PIPE, text=True)
            self.helpers.append(r)
            assert r.stdout.readline().strip() == "ready"

    def next_event(self, pred, timeout, what):
        """As the link scenario's, but the probe reports passed over on the way are kept."""
        def keep(e):
            if e["event"] == "frame" and e["type"] == 629:
                self.reports.append(e)
            return pred(e)
        return super().next_event(keep, timeout, what)

    def results(self, key, timeout, what, pred=lambda t: True):
        """The task results of the first unseen 629 that carries the object of that key and
        passes pred."""
        def find():
            for e in self.reports:
                for r in e["envelope"]["msgBase"]["probeResult"].get("probeResult", []):
                    if r.get("probeTaskId") == key and pred(r["taskResult"]) and id(r) not in self.taken:
                        self.taken[id(r)] = r
                        return r["taskResult"]
            return None
        deadline = time.monotonic() + timeout
        while True:
            got = find()
            if got is not None:
                return got
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for " + what)
            try:
                self.next_event(lambda e: e["event"] == "frame" and e["type"] == 629, min(left, 2), what)
            except AssertionError as e:
                if "timed out" not in str(e):
                    raise

    def raw_icmp_sockets(self):
        """Raw ICMP sockets open in A (the agent's probe sockets)."""
        r = self.run(self.netns_exec(self.ns) + ["cat", "/proc/net/raw"])
        return [ln for ln in r.stdout.splitlines()[1:] if ln.split()[1].endswith(":0001")]

    def scenario(self):
        long_key = "k" * 32
        ping1_done = os.path.join(self.work, "ping1_done")
        script = [
            configure(100, 1, [{"probeID": 1, "probeTaskId": "ping1", "probeTasks": [ping_task(S4, 8, 200000, 4000)]},
                               {"probeID": 2, "probeTaskId": long_key, "probeTasks": [ping_task(S4, 2, 1000, 500)]},
                               {"probeID": 3, "probeTaskId": "dns1", "probeTasks": [dns_task(S4, 4)]},
                               {"probeID": 4, "probeTaskId": "dns0", "probeTasks": [dns_task(SILENT4, 2)]}]),
            {"expect": 2},
            # The periodic ping goes to S too: its requests would take turns in the relay's count
            # of every 4th request, so it starts only once the first ping ended.
            {"wait_file": ping1_done},
            configure(101, 1, [{"probeID": 5, "probeTaskId": "every2",
                                "probeTasks": [ping_task(S4, 2, 100000, 1000, frequency=2)]}]),
            {"expect": 2},
        ]
        self.step("the relay, the resolver, the comm server and the daemon start")
        self.start_relay("--delay-ab", "40", "--drop-ab", "proto=icmp,every=4")
        self.start_servers()
        self.start_server(script)
        self.start_daemon_agent(SERIAL, TOKEN)
        self.frame(401, 30, "the first login")

        self.step("category 19 is answered 0; the 32-character key gets an error report of 75")
        f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == 100, 30,
                            "the reply to the probe task")
        assert f["envelope"]["msgBase"]["configureReply"]["results"] == [0], f
        refused = self.results(long_key, 30, "the error report")
        assert [t["errorCode"] for t in refused] == [75] and refused[0]["isTaskEnd"], refused

        self.step("the ping through 40 ms and every 4th request dropped: loss 250, latency 40 ms and more")
        ping = self.results("ping1", 60, "the ended ping", lambda ts: ts[0].get("isTaskEnd"))
        pr = ping[0]["pingResult"]
        print("    ping result: %r" % pr, flush=True)
        assert pr["pktLoss"] == 250, pr
        assert 40000 <= pr["minLatency"] <= pr["latency"] <= pr["maxLatency"] < 1000000, pr
        assert pr["dstIp"] == ip_num(S4), pr
        open(ping1_done, "w").close()

        self.step("the DNS probe: every query answered with the resolver's address; the silent one loses all")
        dns = self.results("dns1", 60, "the ended DNS probe", lambda ts: ts[0].get("isTaskEnd"))
        dr = dns[0]["dnsResult"]
        print("    dns result: %r" % {k: v for k, v in dr.items() if k != "resRecords"}, flush=True)
        assert dr["pktLoss"] == 0 and len(dr["resRecords"]) == 4, dr
        for rec in dr["resRecords"]:
            assert rec["success"] == 1, rec
            assert [a.get("ipv4") for a in rec["dstAddr"]] == [ip_num(ANSWER)], rec
        silent = self.results("dns0", 60, "the ended silent DNS probe", lambda ts: ts[0].get("isTaskEnd"))
        assert silent[0]["dnsResult"]["pktLoss"] == 1000, silent

        self.step("the periodic ping reports each period until it is deleted; its socket is closed")
        self.results("every2", 30, "a period's result", lambda ts: "pingResult" in ts[0])
        self.results("every2", 30, "the next period's result", lambda ts: "pingResult" in ts[0])
        self.reports = []
        self.restart_server([configure(102, 3, [{"probeID": 5, "probeTaskId": "every2"}]), {"expect": 2}])
        self.frame(401, 60, "the login after the comm server restarted")
        self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == 102, 30,
                        "the reply to the delete")
        self.wait("the probe sockets closed", lambda: not self.raw_icmp_sockets(), 15)
        closed = time.time()
        # A report built before the release may still be on its way; none may be built after it.
        self.no_event(lambda e: e["event"] == "frame" and e["type"] == 629 and "every2" in str(e) and
                      int(e["envelope"]["msgBase"]["probeResult"]["timestamp"]) > closed * 1e6, 12,
                      "a result of the deleted ping")

        self.step("delays alternating 20 and 60 ms: a jitter near 40 ms; hostile DNS replies leave the agent serving")
        self.stop_relay()
        self.start_relay("--delay-ab", "20,60")
        self.reports = []
        self.restart_server([
            configure(103, 1, [{"probeID": 7, "probeTaskId": "jitter", "probeTasks": [ping_task(S4, 6, 200000, 3000)]},
                               {"probeID": 8, "probeTaskId": "loop", "probeTasks": [dns_task(HOSTILE4, 2, "loop")]},
                               {"probeID": 9, "probeTaskId": "thirty",
                                "probeTasks": [dns_task(HOSTILE4, 2, "thirty")]},
                               {"probeID": 10, "probeTaskId": "cut", "probeTasks": [dns_task(HOSTILE4, 2, "cut")]}]),
            {"expect": 2},
            configure(104, 1, [{"probeID": 6, "probeTaskId": "long",
                                "probeTasks": [ping_task(S4, 1000, 50000, 600000)]}]),
            {"expect": 2}])
        self.frame(401, 60, "the login after the second restart")
        jit = self.results("jitter", 60, "the ended jitter ping", lambda ts: ts[0].get("isTaskEnd"))[0]["pingResult"]
        print("    alternating delays: %r" % jit, flush=True)
        # At most five differences of 40 ms over six replies; a frame of the neighbour protocol
        # that takes a turn of the delay list may put two equal delays next to each other.
        assert jit["pktLoss"] == 0 and 20000 <= jit["jitter"] <= 40000, jit
        # A busy machine only adds to a reply's time: the largest difference is bounded below.
        assert jit["maxLatencyDiff"] >= 35000 and jit["minLatency"] >= 20000, jit
        for key in ("loop", "thirty", "cut"):
            res = self.results(key, 60, "the ended %s probe" % key, lambda ts: ts[0].get("isTaskEnd"))[0]
            recs = res["dnsResult"]["resRecords"]
            print("    %s: %r" % (key, [len(r.get("dstAddr", [])) for r in recs]), flush=True)
            assert len(recs) == 2 and all(len(r.get("dstAddr", [])) <= 20 for r in recs), res
            if key == "thirty":
                assert all(len(r["dstAddr"]) == 20 for r in recs), res

        self.step("-D stop during a long ping is clean and the daemon keeps serving")
        self.wait("the long ping's socket", lambda: self.raw_icmp_sockets(), 15)
        r = self.q("-D", "stop")
        assert r.returncode == 0, r
        self.wait("the probe sockets closed after the stop", lambda: not self.raw_icmp_sockets(), 15)
        r = self.q("-S", SERIAL, "-T", TOKEN, "-D", "start")
        assert r.returncode == 0, r
        self.frame(401, 60, "the login after the agent started again")
        r = self.q("-D", "exit")
        assert r.returncode == 0, r


if __name__ == "__main__":
    run_scenario(Scenario, paths=("server", "py", "shim"))

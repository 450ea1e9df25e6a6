#!/usr/bin/python3
"""End-to-end scenario of the agent's TCP ping, HTTP(S), traceroute and traffic emulations.

The set-up of probe_client_e2e.py: the daemon in namespace A with the stand-in comm server; A
reaches S (10.78.0.2) through R, where wan_shim relays with 40 ms on the way out and every 10th
UDP frame dropped on the way out. In S: the probe-server stand-in (port 18000), a TCP listener
(7000) with 7001 closed, and an HTTP server on 80 and an HTTPS one on 443 (its certificate made
by openssl now) that answer by host name: probe.test and secure.test 200, redirect.test a redirect
to foreign.test, missing.test 404. A resolves those names through an /etc/hosts of its own mount
namespace. A second path from A through routers R1 and R2 leads to S's address 10.79.3.2.

- UDP, audio and video emulations (with and without RTP) report an RTT of 40 ms and more, a loss of A's packets, little loss of
  the server's, and a small jitter.
- TCP ping: latency of 40 ms and more on the listener, loss 1000 on the closed port.
- HTTP(S): reachable 1 for probe.test and secure.test (with the connected address), 0 for the
  foreign redirect and the 404.
- Traceroute to 10.79.3.2: hops R1, R2, S at TTL 1, 2, 3, reachable, each hop timed.
- One SIP (TCP and UDP), H.323, WebRTC, RTSP and GB28181 job each, with the server's flags.
- The server closes an RTSP data connection: the agent ends that task and stays idle.
- Deleting a running UDP emulation brings the 84-byte cancel to the server.

Needs root; exits 77 (skipped) without it.

    probe_emulation_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR --shim S
"""

import os
import subprocess
import threading
import time

from controller_link_e2e import SERIAL, TOKEN
from probe_client_e2e import A4, S4, Scenario as ProbeScenario, configure, ip_num
from netns_scenario import run_scenario

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE_SERVER = os.path.join(HERE, "..", "stubs", "probe_server_standin.py")
SERVER_PORT = 18000
TRACE_DST = "10.79.3.2"
R1_IN, R2_IN = "10.79.1.2", "10.79.2.2"
HOSTS = "127.0.0.1 localhost\n%s probe.test secure.test redirect.test missing.test foreign.test\n" % S4

# Answers by host name, over HTTP or (with a certificate) HTTPS.
WEB = r"""
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        if host == "redirect.test":
            self.send_response(302)
            self.send_header("Location", "http://foreign.test/")
        elif host == "missing.test":
            self.send_response(404)
        else:
            self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), H)
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    s.socket = ctx.wrap_socket(s.socket, server_side=True)
print("ready", flush=True)
s.serve_forever()
"""

LISTENER = r"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(128)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.close()
"""


def obj(pid, key, tasks):
    return {"probeID": pid, "probeTaskId": key, "probeTasks": tasks}


def server_task(proto, conf, frequency=1):
    return {"probeProtocol": proto, "frequency": frequency,
            "match": {"dstIps": [{"ip": ip_num(S4)}], "dstPorts": [{"begin": SERVER_PORT}],
                      "srcPorts": [{"begin": 41000, "len": 50}]},
            "configure": conf}


def signalling(proto, total=4):
    return server_task(proto, {"txPktInterval": 200000, "txTotalPkt": total})


def tcp_ping(port):
    return {"probeProtocol": 102, "frequency": 1,
            "match": {"dstIps": [{"ip": ip_num(S4)}], "dstPorts": [{"begin": port}]},
            # A generous answer time: a connect through the 40 ms relay is not lost to a busy machine.
            "configure": {"txTotalPkt": 5, "txPktInterval": 100000, "durationTime": 8000, "perPktTimeout": 3000000}}


def http_task(proto, domain):
    return {"probeProtocol": proto, "frequency": 1, "match": {},
            "configure": {"dstDomain": domain, "durationTime": 5000}}


class Scenario(ProbeScenario):
    def __init__(self, quiltnet, server, py, shim):
        super().__init__(quiltnet, server, py, shim)
        tag = "qnpe%d" % os.getpid()
        self.ns_r1, self.ns_r2 = tag + "r1", tag + "r2"
        self.namespaces += [self.ns_r1, self.ns_r2]
        self.server_lines = []
        self.hosts = None

    def netns_exec(self, ns):
        """The daemon's namespace also gets its own /etc/hosts, in the command's mount namespace."""
        if ns != self.ns or self.hosts is None:
            return super().netns_exec(ns)
        sh = ('mount --bind "$0" /proc/sys/fs/inotify/max_user_instances && mount --bind "$1" /etc/hosts && '
              'shift && exec "$@"')
        return ["ip", "netns", "exec", ns, "sh", "-c", sh, self.shadow, self.hosts]

    def setup_links(self):
        super().setup_links()
        run = lambda *a: self.run(list(a), check=True)  # noqa: E731
        # A - R1 - R2 - S, routed, beside the relay's wire.
        run("ip", "link", "add", "a1", "netns", self.ns, "type", "veth", "peer", "name", "r1a", "netns", self.ns_r1)
        run("ip", "link", "add", "r1b", "netns", self.ns_r1, "type", "veth", "peer", "name", "r2a", "netns", self.ns_r2)
        run("ip", "link", "add", "r2b", "netns", self.ns_r2, "type", "veth", "peer", "name", "s1", "netns", self.ns_s)
        for ns, ifname, addr in ((self.ns, "a1", "10.79.1.1/24"), (self.ns_r1, "r1a", R1_IN + "/24"),
                                 (self.ns_r1, "r1b", "10.79.2.1/24"), (self.ns_r2, "r2a", R2_IN + "/24"),
                                 (self.ns_r2, "r2b", "10.79.3.1/24"), (self.ns_s, "s1", TRACE_DST + "/24")):
            run("ip", "-n", ns, "addr", "add", addr, "dev", ifname)
            run("ip", "-n", ns, "link", "set", ifname, "up")
        for ns in (self.ns_r1, self.ns_r2):
            run("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        run("ip", "-n", self.ns, "route", "add", "10.79.0.0/16", "via", R1_IN)
        run("ip", "-n", self.ns_r1, "route", "add", "10.79.3.0/24", "via", R2_IN)
        run("ip", "-n", self.ns_r2, "route", "add", "10.79.1.0/24", "via", "10.79.2.1")
        run("ip", "-n", self.ns_s, "route", "add", "10.79.0.0/16", "via", "10.79.3.1")

    def start_helper(self, ns, argv):
        p = subprocess.Popen(self.netns_exec(ns) + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.helpers.append(p)
        line = p.stdout.readline().strip()
        assert line == "ready", (argv, line, p.stderr.read() if p.poll() is not None else "")
        return p

    def start_targets(self):
        self.hosts = os.path.join(self.work, "hosts")
        with open(self.hosts, "w") as f:
            f.write(HOSTS)
        cert, key = os.path.join(self.work, "web.crt"), os.path.join(self.work, "web.key")
        self.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=secure.test",
                  "-keyout", key, "-out", cert], check=True)
        py = "/usr/bin/python3"
        self.start_helper(self.ns_s, [py, "-c", WEB, S4, "80"])
        self.start_helper(self.ns_s, [py, "-c", WEB, S4, "443", cert, key])
        self.start_helper(self.ns_s, [py, "-c", LISTENER, S4, "7000"])
        p = self.start_helper(self.ns_s, [py, PROBE_SERVER, S4, str(SERVER_PORT), "--sip-flags", "0,1,1",
                                          "--flags", "1,1", "--close-proto", "27"])

        def pump():
            for line in p.stdout:
                self.server_lines.append(line.strip())
        threading.Thread(target=pump, daemon=True).start()

    def server_said(self, prefix):
        return any(line.startswith(prefix) for line in list(self.server_lines))

    def agent_pid(self):
        for pid, _ppid, _comm, _cmd in self.procs(self.ns):
            try:
                if any(open("/proc/%d/task/%s/comm" % (pid, t)).read().strip() == "ProbeClient"
                       for t in os.listdir("/proc/%d/task" % pid)):
                    return pid
            except OSError:
                continue
        return None

    def cpu_seconds(self, pid):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def ended(self, key, timeout=90):
        return self.results(key, timeout, "the ended %s" % key, lambda ts: ts[0].get("isTaskEnd"))[0]

    def scenario(self):
        udp = server_task(0, {"txPktInterval": 20000, "rxPktInterval": 20000, "durationTime": 6000})
        audio = server_task(11, {"txBandwidth": 64000, "txPktLength": 160, "rxBandwidth": 64000,
                                 "rxPktLength": 160, "durationTime": 1000})
        video = server_task(21, {"txBandwidth": 256000, "txPktLength": 640, "rxBandwidth": 256000,
                                 "rxPktLength": 640, "durationTime": 1000})
        forever = server_task(0, {"txPktInterval": 100000, "rxPktInterval": 100000}, frequency=0)
        rtsp_long = signalling(27, total=100)
        script = [
            configure(200, 1, [obj(1, "udp", [udp]), obj(2, "audio", [audio]),
                               obj(3, "tcping", [tcp_ping(7000)]), obj(4, "tcping0", [tcp_ping(7001)]),
                               obj(5, "web", [http_task(2, "probe.test")]), obj(6, "tls", [http_task(6, "secure.test")]),
                               obj(7, "away", [http_task(2, "redirect.test")]),
                               obj(8, "gone", [http_task(2, "missing.test")]),
                               obj(9, "trace", [{"probeProtocol": 5, "frequency": 1,
                                                 "match": {"dstIps": [{"ip": ip_num(TRACE_DST)}]},
                                                 "configure": {"txTotalPkt": 3, "traceTtl": 8}}]),
                               obj(10, "sip", [signalling(3)]), obj(11, "usip", [signalling(4)]),
                               obj(12, "h323", [signalling(31)]), obj(13, "webrtc", [signalling(25)]),
                               obj(14, "gb", [signalling(29)]), obj(15, "forever", [forever]),
                               obj(17, "rtp", [server_task(12, dict(audio["configure"]))]),
                               obj(18, "video", [video]), obj(19, "vrtp", [server_task(22, dict(video["configure"]))])]),
            {"expect": 2},
        ]
        self.step("the relay, the targets, the probe server, the comm server and the daemon start")
        self.start_relay("--delay-ab", "40", "--drop-ab", "proto=udp,every=10")
        self.start_targets()
        self.start_server(script)
        self.start_daemon_agent(SERIAL, TOKEN)
        self.frame(401, 30, "the first login")
        f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == 200, 60,
                            "the reply to the probe tasks")
        assert f["envelope"]["msgBase"]["configureReply"]["results"] == [0], f

        self.step("the probe server got one job of each kind, the counts of the signalling ones little-endian")
        for want in ("job proto=0 pktlen=84 pktnum=300 interval=0.020000", "job proto=11 pktlen=160 pktnum=1050",
                     "job proto=12 pktlen=160 pktnum=1050 interval=0.020000",
                     "job proto=21 pktlen=640 pktnum=1050 interval=0.020000",
                     "job proto=22 pktlen=640 pktnum=1050 interval=0.020000",
                     "job proto=3 pktlen=0 pktnum=4 interval=0.000000 union=01020200",
                     "job proto=4 pktlen=0 pktnum=4", "job proto=31 pktlen=0 pktnum=4 interval=0.000000 union=00a0",
                     "job proto=25 pktlen=0 pktnum=4 interval=0.000000 union=0cab", "job proto=29",
                     "job proto=0 pktlen=84 pktnum=0"):
            self.wait(want, lambda: self.server_said(want), 30)

        self.step("TCP ping: 40 ms and more to the listener, loss 1000 on the closed port")
        tp = self.ended("tcping")["pingResult"]
        print("    tcp ping: %r" % tp, flush=True)
        assert tp["pktLoss"] == 0 and 40000 <= tp["minLatency"] <= tp["maxLatency"] < 1000000, tp
        assert self.ended("tcping0")["pingResult"]["pktLoss"] == 1000

        self.step("HTTP and HTTPS: reachable with the connected address; not after a foreign redirect or a 404")
        for key, reachable in (("web", 1), ("tls", 1), ("away", 0), ("gone", 0)):
            h = self.ended(key)["httpResult"]
            print("    %s: %r" % (key, h), flush=True)
            assert h.get("reachable", 0) == reachable, (key, h)
            if reachable:
                assert h["dstIp"] == ip_num(S4), (key, h)

        self.step("traceroute: R1, R2 and S at TTL 1, 2, 3, each timed three times")
        tr = self.ended("trace")["traceResult"]
        print("    trace: %r" % tr, flush=True)
        assert tr["isReachable"] and tr["dstIp"] == ip_num(TRACE_DST), tr
        hops = [(h["Ip"], h["ttl"], len(h["rtt"])) for h in tr["traceResItem"]]
        assert hops == [(ip_num(R1_IN), 1, 3), (ip_num(R2_IN), 2, 3), (ip_num(TRACE_DST), 3, 3)], hops

        self.step("the signalling emulations end with the server's flags")
        for key, field, want in (("sip", "sipResult", {"isNat": True, "isComplete": True}),
                                 ("usip", "sipResult", {"isNat": True, "isComplete": True}),
                                 ("h323", "h323Result", {"isPktLoss": True, "isComplete": True}),
                                 ("webrtc", "webrtcResult", {"isPktLoss": True, "isComplete": True}),
                                 ("gb", "gb28181Result", {"isPktLoss": True, "isComplete": True})):
            t = self.ended(key)
            assert t.get("errorCode", 0) == 0 and field in t, (key, t)
            for k, v in want.items():
                assert t[field].get(k, False) == v, (key, t)
            assert not t[field].get("isNat", False) or field == "sipResult", (key, t)

        self.step("UDP through 40 ms with every 10th frame of A dropped: RTT, loss and jitter in their bands")
        u = self.ended("udp")
        print("    udp: %r" % u, flush=True)
        tr = u["transResult"]
        assert 40 <= tr["latency"] < 200 and tr["jitter"] < 40, tr
        assert 1 <= tr["txPktLoss"] <= 150 and tr.get("rxPktLoss", 0) <= 20, tr

        self.step("audio and video: reported from their third cycle with traffic, RTT and loss in their bands")
        a = self.results("audio", 90, "an audio result", lambda ts: "transResult" in ts[0])[0]
        print("    audio: %r" % a, flush=True)
        tr = a["transResult"]
        assert 40 <= tr["latency"] < 200 and tr["jitter"] < 40 and tr.get("rxPktLoss", 0) <= 20, tr
        for key in ("rtp", "video", "vrtp"):
            got = self.results(key, 90, "a %s result" % key, lambda ts: "transResult" in ts[0])[0]
            print("    %s: %r" % (key, got), flush=True)
            tr = got["transResult"]
            assert 40 <= tr["latency"] < 200 and tr["jitter"] < 40 and tr.get("rxPktLoss", 0) <= 20, (key, tr)

        self.step("the server closes an RTSP data connection: the task ends and the agent stays idle")
        self.reports = []
        self.restart_server([configure(201, 1, [obj(16, "rtsp", [rtsp_long])]), {"expect": 2}])
        self.frame(401, 60, "the login after the comm server restarted")
        self.wait("the server's close", lambda: self.server_said("closed proto=27"), 30)
        pid = self.agent_pid()
        assert pid is not None
        before = self.cpu_seconds(pid)
        time.sleep(3)
        used = self.cpu_seconds(pid) - before
        print("    agent CPU over 3 s after the close: %.2f s" % used, flush=True)
        assert used < 1.0, used
        rt = self.ended("rtsp", 60)
        assert "rtspResult" in rt, rt

        self.step("deleting the running UDP emulation brings the 84-byte cancel")
        assert not self.server_said("cancel proto=0")
        # The cancel is one datagram: the relay's drops must not take it.
        self.stop_relay()
        self.start_relay("--delay-ab", "40")
        self.restart_server([configure(202, 3, [{"probeID": 15, "probeTaskId": "forever"}]), {"expect": 2}])
        self.frame(401, 60, "the login after the second restart")
        self.wait("the cancel", lambda: self.server_said("cancel proto=0 len=84"), 30)
        r = self.q("-D", "exit")
        assert r.returncode == 0, r


if __name__ == "__main__":
    run_scenario(Scenario, paths=("server", "py", "shim"))

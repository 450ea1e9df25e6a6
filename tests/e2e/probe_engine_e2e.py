#!/usr/bin/python3
"""End-to-end scenario of the probe task engine and the probe-object manager.

The set-up of probe_client_e2e.py: the daemon in namespace A with the stand-in comm server, S
behind R where wan_shim relays with 40 ms on the way out and every 4th echo request dropped.
A listener in S notes the echo identifier of every echo request that reaches it.

- Objects with modId 1 and 3 are answered 0 and reach the manager: the one-shot ping of the
  modId 1 object is reported once in a 629 with modId 1, its key, loss 250 and latencies of at
  least 40 ms; the periodic ping of the modId 3 object reports each period.
- The two ping tasks reach S with echo identifiers of their own.
- A later modId 1 object with a DNS, an HTTP, an HTTPS and a traceroute task toward S: the DNS
  task reports every query answered with the resolver's address after at least the relay's 40 ms,
  the HTTP tasks report S reachable with its address (over TLS with a certificate nobody trusts),
  the traceroute reaches S at TTL 1 with an echo identifier of its own; each is reported once.
- Command 45 lists the running task with its module, id and key; after the delete of its object
  the reports stop and command 45 lists no task.

Needs root; exits 77 (skipped) without it.

    probe_engine_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR --shim S
"""

import json
import os
import subprocess
import time

from netns_scenario import python_program, run_scenario
from probe_client_e2e import ANSWER, S4, Scenario as ClientScenario, configure, dns_task, ip_num, ping_task
from controller_link_e2e import SERIAL, TOKEN

CMDLINE = python_program("agent_cmdline.py")
# Prints the identifier of every ICMP echo request that reaches S, one per line.
SNIFFER = r"""
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
print("ready", flush=True)
while True:
    p = s.recv(2048)
    ihl = (p[0] & 15) * 4
    if len(p) >= ihl + 8 and p[ihl] == 8:
        print(struct.unpack("!H", p[ihl + 4:ihl + 6])[0], flush=True)
"""

# A web server on S that answers every request with 200 and no body: plain on port 8080, and on
# port 8443 over TLS with a self-signed certificate that no one trusts.
WEB = r"""
import http.server, ssl, sys, threading
class H(http.server.BaseHTTPRequestHandler):
    def reply(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_GET = do_HEAD = reply
    def log_message(self, *a):
        pass
plain = http.server.HTTPServer((sys.argv[1], 8080), H)
tls = http.server.HTTPServer((sys.argv[1], 8443), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
threading.Thread(target=tls.serve_forever, daemon=True).start()
print("ready", flush=True)
plain.serve_forever()
"""


class Scenario(ClientScenario):
    def start_sniffer(self):
        p = subprocess.Popen(self.netns_exec(self.ns_s) + ["/usr/bin/python3", "-c", SNIFFER],
                             stdout=subprocess.PIPE, text=True)
        self.helpers.append(p)
        assert p.stdout.readline().strip() == "ready"
        self.sniffer = p
        self.echo_ids = set()
        os.set_blocking(p.stdout.fileno(), False)

    def seen_ids(self):
        while True:
            line = self.sniffer.stdout.readline()
            if not line:
                return self.echo_ids
            self.echo_ids.add(int(line))

    def cmd(self, module, cmd, text=None):
        args = CMDLINE + [str(module), str(cmd)] + ([text] if text is not None else [])
        r = self.run(self.netns_exec(self.ns) + args)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def status(self):
        return self.cmd(1, 45).get("text") or ""

    def start_web(self):
        cert, key = os.path.join(self.work, "web.crt"), os.path.join(self.work, "web.key")
        r = self.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=web",
                      "-addext", "subjectAltName=IP:" + S4])
        assert r.returncode == 0, r.stderr
        p = subprocess.Popen(self.netns_exec(self.ns_s) + ["/usr/bin/python3", "-c", WEB, S4, cert, key],
                             stdout=subprocess.PIPE, text=True)
        self.helpers.append(p)
        assert p.stdout.readline().strip() == "ready"

    def more_kinds(self):
        """A DNS, an HTTP, an HTTPS and a traceroute task in one object; each result once, in its own
        form."""
        http = {"probeProtocol": 2, "frequency": 1,
                "match": {"dstIps": [{"ip": ip_num(S4)}], "dstPorts": [{"begin": 8080}]},
                "configure": {"durationTime": 15000}}
        https = {"probeProtocol": 6, "frequency": 1,
                 "match": {"dstIps": [{"ip": ip_num(S4)}], "dstPorts": [{"begin": 8443}]},
                 "configure": {"durationTime": 15000}}
        trace = {"probeProtocol": 5, "frequency": 1, "match": {"dstIps": [{"ip": ip_num(S4)}]},
                 "configure": {"traceTtl": 4, "txTotalPkt": 3, "perPktTimeout": 500000, "durationTime": 10000}}
        before = set(self.seen_ids())
        self.reports = []
        self.restart_server([configure(202, 1, [{"probeID": 3, "modId": 1, "probeTaskId": "more1",
                                                 "probeTasks": [dns_task(S4, 4), http, https, trace]}]),
                             {"expect": 2}])
        self.frame(401, 60, "the login after the comm server restarted")
        f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == 202, 30,
                            "the reply to the object of four kinds")
        assert f["envelope"]["msgBase"]["configureReply"]["results"] == [0], f
        got = {}
        while len(got) < 4:
            for t in self.results("more1", 60, "the results of the DNS, HTTP(S) and traceroute tasks"):
                assert t["probeProtocol"] not in got, "reported once: %r" % t
                got[t["probeProtocol"]] = t
        for t in got.values():
            print("    %s" % json.dumps(t), flush=True)
            assert not t.get("errorCode"), t
        dns = got[103]["dnsResult"]
        assert dns["pktLoss"] == 0 and 40000 <= dns["minLatency"] <= dns["latency"] <= dns["maxLatency"], dns
        assert len(dns["resRecords"]) == 4, dns
        for r in dns["resRecords"]:
            assert r["success"] == 1 and r.get("errorCode", 0) == 0, r
            assert r["dstAddr"] == [{"addrType": 1, "ipv4": ip_num(ANSWER)}], r
        assert got[2]["httpResult"] == {"reachable": 1, "dstIp": ip_num(S4)}, got[2]
        # The certificate is nobody's: a reachability test does not verify it.
        assert got[6]["httpResult"] == {"reachable": 1, "dstIp": ip_num(S4)}, got[6]
        tr = got[5]["traceResult"]
        assert tr["isReachable"] and tr["dstIp"] == ip_num(S4), tr
        hops = tr["traceResItem"]
        assert len(hops) == 1 and hops[0]["Ip"] == ip_num(S4) and hops[0]["ttl"] == 1, hops
        assert len(hops[0]["rtt"]) == 3 and max(hops[0]["rtt"]) >= 40000, hops
        self.wait("the traceroute's echo identifier at S", lambda: len(self.seen_ids() - before) >= 1, 15)
        ids = self.seen_ids()
        print("    echo ids at S: %r" % sorted(ids), flush=True)
        assert len(ids) == 3 and 0 not in ids, ids
        self.wait("the one-shot tasks gone", lambda: "TaskCnt: 1\n" in self.status(), 15)
        self.no_event(lambda e: e["event"] == "frame" and e["type"] == 629 and "more1" in str(e), 12,
                      "a second report of the object of four kinds")

    def scenario(self):
        tcping = {"probeProtocol": 102, "frequency": 1, "match": {"dstIps": [{"ip": ip_num(S4)}], "dstPorts": [{"begin": 80}]},
                  "configure": {"txTotalPkt": 2, "txPktInterval": 100000, "durationTime": 3000, "perPktTimeout": 1000000}}
        script = [
            configure(200, 1, [
                {"probeID": 1, "modId": 1, "probeTaskId": "conn1", "probeTasks": [ping_task(S4, 8, 200000, 4000)]},
                {"probeID": 2, "modId": 3, "probeTaskId": "uni1",
                 "probeTasks": [ping_task(S4, 2, 100000, 2000, frequency=2), tcping]}]),
            {"expect": 2},
        ]
        self.step("the relay, the echo listener, the comm server and the daemon start")
        self.start_relay("--delay-ab", "40", "--drop-ab", "proto=icmp,every=4")
        self.start_sniffer()
        self.start_servers()
        self.start_web()
        self.start_server(script)
        self.start_daemon_agent(SERIAL, TOKEN)
        self.frame(401, 30, "the first login")

        self.step("objects of modId 1 and 3 are answered 0")
        f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == 200, 30,
                            "the reply to the probe objects")
        assert f["envelope"]["msgBase"]["configureReply"]["results"] == [0], f

        self.step("the one-shot ping of modId 1: loss 250 and latencies of 40 ms and more, reported once")
        found = {}

        def entry(key):
            for e in self.reports:
                for r in e["envelope"]["msgBase"]["probeResult"].get("probeResult", []):
                    if r.get("probeTaskId") == key:
                        yield r

        self.results("conn1", 60, "the ping's report")
        conn = list(entry("conn1"))
        assert len(conn) == 1 and conn[0]["modId"] == 1, conn
        pr = conn[0]["taskResult"][0]["pingResult"]
        print("    ping result: %r" % pr, flush=True)
        assert pr["pktLoss"] == 250, pr
        assert 40000 <= pr["minLatency"] <= pr["latency"] <= pr["maxLatency"] < 1000000, pr
        assert pr["dstIp"] == ip_num(S4), pr
        found["conn1"] = True

        self.step("the periodic ping of modId 3 reports each period; the TCP ping to S's closed port reports loss")

        def ping_of(ts):
            return any("pingResult" in t and t.get("probeProtocol") != 102 for t in ts)

        self.results("uni1", 30, "a period's result", ping_of)
        self.results("uni1", 30, "the next period's result", ping_of)
        tcp = [t for r in entry("uni1") for t in r["taskResult"] if t.get("probeProtocol") == 102]
        print("    tcp ping reports: %r" % tcp[:2], flush=True)
        assert tcp and all("pingResult" in t for t in tcp), tcp
        assert all(t["pingResult"]["pktLoss"] == 1000 for t in tcp if "pingResult" in t), tcp
        errs = [t for r in entry("uni1") for t in r["taskResult"] if t.get("errorCode")]
        assert errs == [], errs
        assert all(r["modId"] == 3 for r in entry("uni1"))
        assert len(list(entry("conn1"))) == 1, "the one-shot ping was reported once"

        self.step("each ping task reaches S with an echo identifier of its own")
        self.wait("two echo identifiers at S", lambda: len(self.seen_ids()) >= 2, 15)
        ids = self.seen_ids()
        print("    echo ids at S: %r" % sorted(ids), flush=True)
        assert len(ids) == 2 and 0 not in ids, ids

        self.step("DNS, HTTP, HTTPS and traceroute tasks of one modId 1 object toward S, each reported once")
        self.more_kinds()

        self.step("command 45 lists the periodic task; after the delete the reports stop and no task is listed")
        text = self.status()
        print("    status: %r" % text, flush=True)
        assert "Task: ModId=3 TaskId=" in text and "TaskKey=uni1 " in text, text
        assert "TaskCnt: 1\n" in text, text
        self.reports = []
        self.restart_server([configure(201, 3, [{"probeID": 2, "modId": 3, "probeTaskId": "uni1"}]), {"expect": 2}])
        self.frame(401, 60, "the login after the comm server restarted")
        self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == 201, 30,
                        "the reply to the delete")
        self.wait("no task listed", lambda: "TaskCnt: 0\n" in self.status(), 15)
        deleted = time.time()
        self.no_event(lambda e: e["event"] == "frame" and e["type"] == 629 and "uni1" in str(e) and
                      int(e["envelope"]["msgBase"]["probeResult"]["timestamp"]) > (deleted + 1) * 1e6, 12,
                      "a result of the deleted object")
        r = self.q("-D", "exit")
        assert r.returncode == 0, r


if __name__ == "__main__":
    run_scenario(Scenario, paths=("server", "py", "shim"))

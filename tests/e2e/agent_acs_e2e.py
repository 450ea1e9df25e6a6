#!/usr/bin/python3
"""End-to-end scenario of the agent's access units through the real daemon and datapath.

Runs the real service daemon in a network namespace with the stand-in comm server over the
legacy transport (the set-up of agent_imc_e2e.py, the IMC port captured with tshark), plus two
HTTP servers and a TLS server with a self-signed certificate on the namespace's loopback:

- a category-15 task with unit 5 (version 7, three prefixes and two domains) is answered 0 and
  fills "aces5": GET_ACSENTRY over dispatch module 5 shows the entries; its result report (type
  419) arrives and is sent again, later, until the script answers 420 with the same id and
  version; after that no further 419 for it comes;
- the same unit and version again is answered 0 with no request on IMC module 6 between; it is
  reported once more and the script answers that report with 420 too;
- a unit that names a URL on the HTTP server fills "aces9" from the served body and is reported
  with the body's version;
- the same over HTTPS, whose certificate the system does not trust, is reported 10001 and fills
  nothing;
- IP detection with a URL answering 200, one answering 204 and a WAN id the datapath does not
  know gets three type-4 replies with the request's business key, 0, 100 and 45, and
  "AcesIpdetect" holds the first URL's host;
- unit 5 asked to be kept: after the agent is stopped and started again, "aces5" is back in the
  datapath before any task.

Needs root; exits 77 (skipped) without it.

    agent_acs_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR
"""

import json
import os
import re
import subprocess
import time

from agent_imc_e2e import Scenario as ImcScenario
from controller_link_e2e import SERIAL, TOKEN, run_link_scenario
from datapath_e2e import CHANNELS

MOD_ACS = 6
OP_TEST_EXISTED = 3
DISPATCH_ACS, D_GET_ACSENTRY = 5, 8
HTTP_PORT, HTTPS_PORT, PROBE_PORT = 18080, 18443, 18081
# A web server for IP detection: /ok answers 200, /empty 204.
PROBE_SERVER = (
    "import http.server, sys\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def do_GET(self):\n"
    "        self.send_response(200 if self.path == '/ok' else 204)\n"
    "        self.send_header('Content-Length', '0')\n"
    "        self.end_headers()\n"
    "    def log_message(self, *a):\n"
    "        pass\n"
    "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n")

UNIT5 = {"id": 5, "name": "u5", "version": "7", "ipNum": 3, "domainNum": 2, "persistentFlag": True,
         "ipList": [{"ip": 0x0A050001}, {"cidr": {"ip": 0x0A060000, "mask": 16}}, {"cidr": {"ip": 0xC0A80500, "mask": 24}}],
         "domainList": ["five.example", "cdn.five.example"]}
BODY9 = {"id": 9, "version": 21, "iplist": ["10.9.0.0/16"], "domainlist": ["nine.example"]}
BODY10 = {"id": 10, "version": 4, "iplist": ["10.10.0.0/16"]}


def task(tid, unit):
    return {"send": {"type": 1, "envelope": {"transactionId": tid, "businessKey": "bk-%d" % tid, "msgBase": {
        "configure": {"tasks": [{"category": 15, "method": 1, "accessname": [unit]}]}}}}}


class Scenario(ImcScenario):
    def __init__(self, quiltnet, server, py):
        super().__init__(quiltnet, server, py, tag="acs")

    def report(self, unit_id, timeout):
        f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 419 and
                            e["envelope"]["msgBase"]["auConfigResult"]["accessUnitId"] == unit_id,
                            timeout, "the result report of unit %d" % unit_id)
        r = f["envelope"]["msgBase"]["auConfigResult"]
        return int(r["version"]), int(r.get("result", 0)), time.monotonic()

    def acs_text(self, name):
        r = self.run(self.in_ns(CHANNELS + ["dispatch", str(self.dispatch_port), str(DISPATCH_ACS),
                                            str(D_GET_ACSENTRY), name.encode().hex()]), timeout=20)
        assert r.returncode == 0, r.stderr
        got = json.loads(r.stdout)
        return bytes.fromhex(got["reply"][3]).decode() if got["reply"] is not None else ""

    def start_web(self):
        www = os.path.join(self.work, "www")
        os.makedirs(www)
        for name, body in (("unit9", BODY9), ("unit10", BODY10)):
            with open(os.path.join(www, name), "w") as f:
                json.dump(body, f)
        key, cert = os.path.join(self.work, "web.key"), os.path.join(self.work, "web.crt")
        r = self.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                      "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"], timeout=60)
        assert r.returncode == 0, r
        null = open(os.devnull, "w")
        for args in (["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", str(HTTP_PORT)],
                     ["/usr/bin/python3", "-c", PROBE_SERVER, str(PROBE_PORT)],
                     ["openssl", "s_server", "-quiet", "-accept", str(HTTPS_PORT), "-cert", cert, "-key", key, "-WWW"]):
            p = subprocess.Popen(self.in_ns(args), cwd=www, stdout=null, stderr=null, stdin=subprocess.DEVNULL)
            self.helpers.append(p)
        null.close()

    def scenario(self):
        url9 = {"id": 9, "name": "u9", "version": "3", "ipNum": 1, "domainNum": 1,
                "url": "http://127.0.0.1:%d/unit9" % HTTP_PORT}
        url10 = {"id": 10, "name": "u10", "version": "2", "ipNum": 1,
                 "url": "https://127.0.0.1:%d/unit10" % HTTPS_PORT}
        script = [task(700, UNIT5), {"expect": 2}, {"expect": 419}, {"expect": 419}, {"expect": 419},
                  {"send": {"type": 420, "envelope": {"msgBase": {"auConfigResult": {
                      "accessUnitId": 5, "version": "7", "result": 0}}}}},
                  task(701, UNIT5), {"expect": 2},
                  # The repeated task is reported again as a new pending result; without this
                  # second 420 its retries would come back at growing gaps.
                  {"send": {"type": 420, "envelope": {"msgBase": {"auConfigResult": {
                      "accessUnitId": 5, "version": "7", "result": 0}}}}},
                  task(702, url9), {"expect": 2},
                  {"send": {"type": 3, "envelope": {"transactionId": 704, "businessKey": "bk-ipd", "msgBase": {
                      "ipDetect": {"ipDetectItems": [
                          {"wanId": 1, "url": "http://127.0.0.1:%d/ok" % PROBE_PORT},
                          {"wanId": 1, "url": "http://127.0.0.1:%d/empty" % PROBE_PORT},
                          {"wanId": 200, "url": "http://127.0.0.1:%d/ok" % PROBE_PORT}]}}}}},
                  task(703, url10), {"expect": 2}]

        self.step("the capture, the web servers, the daemon and the agent start")
        self.start_capture()
        self.start_web()
        self.start_server(script)
        self.start_daemon_agent(SERIAL, TOKEN)
        self.dispatch_port, _, imc_port = self.served_ports("the ports in the log")
        first_imc_port = imc_port
        self.frame(401, 30, "the login")

        self.step("unit 5 is answered 0 and filled; its report repeats with growing gaps until 420")
        f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == 700, 30,
                            "the reply to 700")
        assert f["envelope"]["msgBase"]["configureReply"]["results"] == [0], f
        times = [self.report(5, 20) for _ in range(3)]
        assert all(v == 7 and res == 0 for v, res, _ in times), times
        gaps = [b[2] - a[2] for a, b in zip(times, times[1:])]
        assert gaps[0] > 1.5 and gaps[1] > gaps[0], gaps
        dump = self.acs_text("aces5")
        for part in ("10.5.0.1/32", "10.6.0.0/16", "192.168.5.0/24", "five.example", "cdn.five.example"):
            assert part in dump, (part, dump)

        self.step("the same version again: answered 0, nothing on IMC module 6")
        f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == 701, 30,
                            "the reply to 701")
        assert f["envelope"]["msgBase"]["configureReply"]["results"] == [0], f

        self.step("a URL unit over HTTP fills aces9 and is reported with the body's version")
        assert self.report(9, 30)[:2] == (21, 0)
        dump = self.acs_text("aces9")
        assert "10.9.0.0/16" in dump and "nine.example" in dump, dump

        self.step("IP detection: one type-4 reply per item, with the business key; AcesIpdetect holds the host")
        replies = []
        for _ in range(3):
            f = self.frame(4, 60, "an IP-detection reply")
            items = f["envelope"]["msgBase"]["ipdetectReply"]["result"]
            assert len(items) == 1 and f["envelope"].get("businessKey") == "bk-ipd", f
            replies.append((items[0]["wanId"], items[0]["url"].rsplit("/", 1)[1], items[0].get("result", 0)))
        print("    IP-detection replies (WAN, path, result): %r" % sorted(replies), flush=True)
        assert sorted(replies) == [(1, "empty", 100), (1, "ok", 0), (200, "ok", 45)], replies
        assert "127.0.0.1/32" in self.acs_text("AcesIpdetect")

        self.step("the same over HTTPS with an untrusted certificate: 10001, nothing filled")
        assert self.report(10, 60)[:2] == (0, 10001)
        assert "10.10.0.0" not in self.acs_text("aces10")

        self.step("no further report of unit 5 after its 420; no IMC request for the repeated unit")
        self.no_event(lambda e: e["event"] == "frame" and e["type"] == 419 and
                      e["envelope"]["msgBase"]["auConfigResult"]["accessUnitId"] == 5, 3, "a report of unit 5")
        frames = self.imc_frames(imc_port)
        probes = [p[1:65].split(b"\0")[0].decode() for mod, op, p, _ in frames if (mod, op) == (MOD_ACS, 7)]
        print("    probes sent on IMC module 6, by name: %r" % probes, flush=True)
        assert probes.count("aces5") == 1 and probes.count("aces9") == 1 and "aces10" not in probes, probes

        self.step("stop and start: the stored unit 5 is back in the datapath")
        r = self.q("-D", "stop")
        assert r.returncode == 0, r
        self.wait("the agent started again",
                  lambda: self.q("-S", SERIAL, "-T", TOKEN, "-D", "start").returncode == 0, 20)

        def refilled():
            ports = re.findall(r"dispatch config=(\d+)", self.log("quiltnet_serviced.log"))
            self.dispatch_port = int(ports[-1])
            try:
                return "10.6.0.0/16" in self.acs_text("aces5") and "five.example" in self.acs_text("aces5")
            except AssertionError:
                return False
        self.wait("aces5 refilled from the store", refilled, 30)
        # The agent filled it again (the replay), not a datapath that kept it.
        imc_port = int(re.findall(r"imc config=(\d+)", self.log("quiltnet_serviced.log"))[-1])
        self.wait("the replay's probe for aces5", lambda: [
            p[1:65].split(b"\0")[0] for mod, op, p, _ in self.imc_frames(imc_port) if (mod, op) == (MOD_ACS, 7)
        ].count(b"aces5") >= (2 if imc_port == first_imc_port else 1), 20)
        r = self.q("-D", "exit")
        assert r.returncode == 0, r


if __name__ == "__main__":
    run_link_scenario(Scenario)

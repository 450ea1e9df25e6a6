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
- over HTTPS from a slow server of the script's own whose certificate a test CA signed (the
  namespace's trust store holds that CA only): unit 41 sent at version 3, whose answer the
  server holds, then at version 4, answered at once: the agent cuts the older download, fills
  and reports version 4, and the held answer is never taken; unit 42 deleted while its download
  waits: nothing is filled, reported or stored for it;
- bodies naming another name than their unit's ("AcesIpdetect", and "aces5", another unit's) are
  reported 22 and fill neither name;
- units with ids 2147483647, 2147483648 and 4294967295 and versions up to 2^64 - 1, asked to be
  kept;
- unit 5 asked to be kept: after the agent is stopped and started again, "aces5" is back in the
  datapath before any task, with the edge units and unit 41 at version 4; unit 42 is not.

Needs root; exits 77 (skipped) without it.

    agent_acs_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR
"""

import json
import os
import queue
import re
import shutil
import subprocess
import time

from agent_imc_e2e import Scenario as ImcScenario
from controller_link_e2e import SERIAL, TOKEN, run_link_scenario
from datapath_e2e import CHANNELS

MOD_ACS = 6
OP_TEST_EXISTED = 3
DISPATCH_ACS, D_GET_ACSENTRY = 5, 8
HTTP_PORT, HTTPS_PORT, PROBE_PORT, SLOW_PORT = 18080, 18443, 18081, 18444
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

# An HTTPS server that answers GET /NAME with the file NAME after the seconds that NAME.delay
# holds (if any), one thread per request; on each request it makes the file hit-NAME, and at its
# end it appends "NAME answered" or "NAME dropped" (the client went first) to the events file.
SLOW_SERVER = (
    "import http.server, os, select, ssl, sys, time\n"
    "port, cert, key, www, events = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def do_GET(self):\n"
    "        name = self.path.lstrip('/')\n"
    "        open(os.path.join(www, 'hit-' + name), 'w').close()\n"
    "        try:\n"
    "            with open(os.path.join(www, name + '.delay')) as f:\n"
    "                end = time.monotonic() + float(f.read())\n"
    "        except OSError:\n"
    "            end = time.monotonic()\n"
    "        gone = False\n"
    "        while not gone and time.monotonic() < end:\n"
    "            if select.select([self.connection], [], [], min(0.1, end - time.monotonic()))[0]:\n"
    "                try:\n"
    "                    gone = self.connection.recv(1) == b''\n"
    "                except (OSError, ssl.SSLError):\n"
    "                    gone = True\n"
    "        if not gone:\n"
    "            body = open(os.path.join(www, name), 'rb').read()\n"
    "            self.send_response(200)\n"
    "            self.send_header('Content-Length', str(len(body)))\n"
    "            self.end_headers()\n"
    "            self.wfile.write(body)\n"
    "        with open(events, 'a') as f:\n"
    "            f.write('%s %s\\n' % (name, 'dropped' if gone else 'answered'))\n"
    "    def log_message(self, *a):\n"
    "        pass\n"
    "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
    "ctx.load_cert_chain(cert, key)\n"
    "httpd = http.server.ThreadingHTTPServer(('127.0.0.1', port), H)\n"
    "httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)\n"
    "httpd.serve_forever()\n")
# The namespace's commands see /etc/ssl/certs as a folder that holds the test CA only.
TRUST_SH = ('mount --bind "$0" /proc/sys/fs/inotify/max_user_instances && mount --bind "$1" /etc/ssl/certs && '
            'shift && exec "$@"')
SLOW_BODIES = {  # name: (body, seconds the answer is held)
    "u41v3": ({"id": 41, "version": 3, "persistentFlag": True, "iplist": ["10.41.3.0/24"]}, 6),
    "u41v4": ({"id": 41, "version": 4, "persistentFlag": True, "iplist": ["10.41.4.0/24"]}, 0),
    "u42": ({"id": 42, "version": 1, "persistentFlag": True, "iplist": ["10.42.0.0/16"]}, 6),
    "u43": ({"id": 43, "ascname": "AcesIpdetect", "version": 2, "iplist": ["10.43.0.0/16"]}, 0),
    "u44": ({"id": 44, "ascname": "aces5", "version": 3, "persistentFlag": True, "iplist": ["10.44.0.0/16"]}, 0),
}
# (id, version, prefix): kept units at the edges of their words.
EDGE_UNITS = [(2147483647, 9223372036854775807, 0x0A3D0000), (2147483648, 9223372036854775808, 0x0A3E0000),
              (4294967295, 18446744073709551615, 0x0A3F0000)]


def prefix_text(ip):
    return "%d.%d.%d.%d/16" % (ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255)


UNIT5 = {"id": 5, "name": "u5", "version": "7", "ipNum": 3, "domainNum": 2, "persistentFlag": True,
         "ipList": [{"ip": 0x0A050001}, {"cidr": {"ip": 0x0A060000, "mask": 16}}, {"cidr": {"ip": 0xC0A80500, "mask": 24}}],
         "domainList": ["five.example", "cdn.five.example"]}
BODY9 = {"id": 9, "version": 21, "iplist": ["10.9.0.0/16"], "domainlist": ["nine.example"]}
BODY10 = {"id": 10, "version": 4, "iplist": ["10.10.0.0/16"]}


def task(tid, *units, method=1):
    return {"send": {"type": 1, "envelope": {"transactionId": tid, "businessKey": "bk-%d" % tid, "msgBase": {
        "configure": {"tasks": [{"category": 15, "method": method, "accessname": list(units)}]}}}}}


class Scenario(ImcScenario):
    def __init__(self, quiltnet, server, py):
        super().__init__(quiltnet, server, py, tag="acs")
        self.trust = None
        self.kept = []

    def netns_exec(self, ns):
        if self.trust is None:
            return super().netns_exec(ns)
        return ["ip", "netns", "exec", ns, "sh", "-c", TRUST_SH, self.shadow, self.trust]

    def kept_event(self, pred, timeout, what):
        """As next_event, but the events that do not match are kept for a later call."""
        for i, ev in enumerate(self.kept):
            if pred(ev):
                return self.kept.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for " + what)
            try:
                ev = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if pred(ev):
                return ev
            self.kept.append(ev)

    def no_kept_event(self, pred, seconds, what):
        try:
            ev = self.kept_event(pred, seconds, what)
        except AssertionError as e:
            if "timed out" in str(e):
                return
            raise
        raise AssertionError("%s: %r" % (what, ev))

    def kept_report(self, unit_id, timeout, version=None):
        f = self.kept_event(lambda e: e["event"] == "frame" and e["type"] == 419 and
                            e["envelope"]["msgBase"]["auConfigResult"]["accessUnitId"] == unit_id and
                            (version is None or
                             int(e["envelope"]["msgBase"]["auConfigResult"]["version"]) == version),
                            timeout, "the result report of unit %d" % unit_id)
        r = f["envelope"]["msgBase"]["auConfigResult"]
        return int(r["version"]), int(r.get("result", 0))

    def no_report(self, unit_id, seconds, version=None):
        self.no_kept_event(lambda e: e["event"] == "frame" and e["type"] == 419 and
                           e["envelope"]["msgBase"]["auConfigResult"]["accessUnitId"] == unit_id and
                           (version is None or
                            int(e["envelope"]["msgBase"]["auConfigResult"]["version"]) == version),
                           seconds, "a report of unit %d" % unit_id)

    def make_trust(self):
        """A test CA, the slow server's certificate it signs for 127.0.0.1, and the folder that
        the namespace's commands see as /etc/ssl/certs."""
        c = lambda n: os.path.join(self.work, n)  # noqa: E731
        with open(c("san.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        for args in (["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c("ca.key"), "-out",
                      c("ca.crt"), "-days", "1", "-subj", "/CN=quiltnet test CA"],
                     ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", c("slow.key"), "-out",
                      c("slow.csr"), "-subj", "/CN=127.0.0.1"],
                     ["openssl", "x509", "-req", "-in", c("slow.csr"), "-CA", c("ca.crt"), "-CAkey", c("ca.key"),
                      "-CAcreateserial", "-out", c("slow.crt"), "-days", "1", "-extfile", c("san.ext")]):
            r = self.run(args, timeout=60)
            assert r.returncode == 0, r
        trust = c("trust")
        os.makedirs(trust)
        shutil.copy(c("ca.crt"), os.path.join(trust, "ca-certificates.crt"))
        r = self.run(["openssl", "rehash", trust], timeout=30)
        assert r.returncode == 0, r
        self.trust = trust

    def slow_url(self, name):
        return "https://127.0.0.1:%d/%s" % (SLOW_PORT, name)

    def slow_ends(self):
        try:
            with open(os.path.join(self.work, "slow", "events")) as f:
                return f.read().split("\n")
        except OSError:
            return []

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
        slow = os.path.join(self.work, "slow")
        os.makedirs(slow)
        for name, (body, held) in SLOW_BODIES.items():
            with open(os.path.join(slow, name), "w") as f:
                json.dump(body, f)
            if held:
                with open(os.path.join(slow, name + ".delay"), "w") as f:
                    f.write(str(held))
        p = subprocess.Popen(self.in_ns(["/usr/bin/python3", "-c", SLOW_SERVER, str(SLOW_PORT),
                                         os.path.join(self.work, "slow.crt"), os.path.join(self.work, "slow.key"),
                                         slow, os.path.join(slow, "events")]),
                             stdout=null, stderr=null, stdin=subprocess.DEVNULL)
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
                  task(703, url10), {"expect": 2},
                  # The steps below wait until the scenario has checked everything above.
                  {"wait_file": os.path.join(self.work, "go-later")},
                  task(710, self.slow_unit(41, 3, "u41v3")), {"expect": 2},
                  {"wait_file": os.path.join(self.work, "slow", "hit-u41v3")},
                  task(711, self.slow_unit(41, 4, "u41v4")), {"expect": 2},
                  task(712, self.slow_unit(42, 1, "u42")), {"expect": 2},
                  {"wait_file": os.path.join(self.work, "slow", "hit-u42")},
                  task(713, {"id": 42, "name": "u42"}, method=3), {"expect": 2},
                  task(714, self.slow_unit(43, 2, "u43")), {"expect": 2},
                  task(715, self.slow_unit(44, 3, "u44")), {"expect": 2},
                  task(716, *[{"id": i, "name": "u%d" % i, "version": str(v), "ipNum": 1, "persistentFlag": True,
                               "ipList": [{"cidr": {"ip": ip, "mask": 16}}]} for i, v, ip in EDGE_UNITS]),
                  {"expect": 2}]

        self.step("the capture, the web servers, the daemon and the agent start")
        self.make_trust()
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

        self.later_requests()

        self.step("stop and start: the stored units are back in the datapath")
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
        for unit, v, ip in EDGE_UNITS:
            assert prefix_text(ip) in self.acs_text("aces%d" % unit), (unit, self.acs_text("aces%d" % unit))
        dump = self.acs_text("aces41")
        assert "10.41.4.0/24" in dump and "10.41.3.0" not in dump, dump
        assert "10.42.0.0" not in self.acs_text("aces42"), "a unit deleted during its download stays deleted"
        assert "10.44.0.0" not in self.acs_text("aces5") + self.acs_text("aces44")
        # The agent filled it again (the replay), not a datapath that kept it.
        imc_port = int(re.findall(r"imc config=(\d+)", self.log("quiltnet_serviced.log"))[-1])
        self.wait("the replay's probe for aces5", lambda: [
            p[1:65].split(b"\0")[0] for mod, op, p, _ in self.imc_frames(imc_port) if (mod, op) == (MOD_ACS, 7)
        ].count(b"aces5") >= (2 if imc_port == first_imc_port else 1), 20)
        r = self.q("-D", "exit")
        assert r.returncode == 0, r


    def slow_unit(self, unit_id, version, name):
        return {"id": unit_id, "name": "u%d" % unit_id, "version": str(version), "ipNum": 1, "persistentFlag": True, "url": self.slow_url(name)}

    def later_requests(self):
        open(os.path.join(self.work, "go-later"), "w").close()

        self.step("unit 41 at version 3 (held), then at 4 (answered first): version 4 fills and is reported")
        assert self.kept_report(41, 60) == (4, 0)
        self.wait("the held answer of version 3 over at the server", lambda: any(
            e.startswith("u41v3 ") for e in self.slow_ends()), 30)
        print("    the server's view: %r" % [e for e in self.slow_ends() if e], flush=True)
        assert "u41v3 dropped" in self.slow_ends(), "the agent ended the older transfer"
        self.no_report(41, 3, version=3)
        dump = self.acs_text("aces41")
        assert "10.41.4.0/24" in dump and "10.41.3.0" not in dump, dump

        self.step("unit 42 deleted while its download is held: nothing filled, reported or stored")
        self.wait("the held answer of unit 42 over at the server", lambda: any(
            e.startswith("u42 ") for e in self.slow_ends()), 30)
        assert "u42 dropped" in self.slow_ends(), "the agent ended the deleted unit's transfer"
        self.no_report(42, 3)
        assert "10.42.0.0" not in self.acs_text("aces42")

        self.step("bodies naming AcesIpdetect and aces5: reported 22, neither name filled")
        assert self.kept_report(43, 30) == (2, 22)
        assert self.kept_report(44, 30) == (3, 22)
        dump = self.acs_text("AcesIpdetect")
        assert "127.0.0.1/32" in dump and "10.43.0.0" not in dump, dump
        dump = self.acs_text("aces5")
        assert "10.6.0.0/16" in dump and "10.44.0.0" not in dump, dump

        self.step("units at the edges of their words are filled and reported")
        for unit, v, ip in EDGE_UNITS:
            assert self.kept_report(unit, 30) == (v, 0), unit
            assert prefix_text(ip) in self.acs_text("aces%d" % unit)


if __name__ == "__main__":
    run_link_scenario(Scenario)

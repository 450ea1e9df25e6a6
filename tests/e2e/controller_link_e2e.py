#!/usr/bin/python3
"""End-to-end scenario of the controller link in the legacy transport.

Runs the real service daemon in a network namespace with the stand-in GUI, a work folder with
`zovorivu.conf`, `filterConfig.conf` and a root-owned 0600 `legacy.key`, and the stand-in comm
server (tests/stubs/comm_server_standin.py) on 127.0.0.1. Checks the login (first frame 401,
header ids, envelope id equal to the header's, serial and token), a rejected reply followed by
an accepted one, configuration requests 1 and 9 answered by Type 2 with the request's
transaction id and business key, a frame for another customer left unanswered, a reconnect
after the server closes, and that no log holds the token; then that a 0644 `legacy.key` lets
no frame out. Needs root; exits 77 (skipped) without it.

    controller_link_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR
"""

import argparse
import json
import os
import queue
import subprocess
import sys
import threading
import time

from netns_scenario import NetnsScenario

TOKEN = "tok-link-e2e-77aa"
SERIAL = "SN-link-1"
KEY = "key=abcdefghijklm\niv=nopqrstu\n"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class Scenario(NetnsScenario):
    def __init__(self, quiltnet, server, py):
        self.ns = "qn_e2e_link_%d" % os.getpid()
        self.server_py = os.path.abspath(server)
        self.py = os.path.abspath(py)
        self.events = queue.Queue()
        self.server = None
        super().__init__(quiltnet, [self.ns], "qn_e2e_link.", 1)

    def in_ns(self, args):
        return self.netns_exec(self.ns) + args

    def q(self, *args, timeout=40):
        return self.run(self.in_ns([self.quiltnet] + list(args)), timeout=timeout)

    def start_server(self, script, rejects):
        path = os.path.join(self.work, "script.jsonl")
        with open(path, "w") as f:
            for step in script:
                f.write(json.dumps(step) + "\n")
        self.server = subprocess.Popen(
            self.in_ns(["/usr/bin/python3", self.server_py, "--listen", "127.0.0.1:5000", "--key-file",
                        os.path.join(self.work, "legacy.key"), "--py", self.py, "--reject-logins", str(rejects),
                        "--script", path]), stdout=subprocess.PIPE, text=True)
        self.helpers.append(self.server)

        def pump(out):
            for line in out:
                self.events.put(json.loads(line))
        threading.Thread(target=pump, args=(self.server.stdout,), daemon=True).start()

    def next_event(self, pred, timeout, what):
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

    def frame(self, typ, timeout, what):
        return self.next_event(lambda e: e["event"] == "frame" and e["type"] == typ, timeout, what)

    def agent_log(self):
        return self.log("qn_agent.log")

    def setup(self):
        super().setup()
        self.write_agent_conf()
        p = os.path.join(self.work, "legacy.key")
        fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, KEY.encode())
        os.close(fd)

    def scenario(self):
        conf = {"tasks": [{"category": 2, "method": 1}, {"category": 3, "method": 1}]}
        script = [
            {"send": {"type": 1, "envelope": {"transactionId": 77, "businessKey": "bk-1",
                                              "msgBase": {"configure": conf}}}},
            {"expect": 2},
            {"send": {"type": 9, "envelope": {"transactionId": 78, "businessKey": "bk-9",
                                              "msgBase": {"configure": conf}}}},
            {"expect": 2},
            {"send": {"type": 1, "customer": 999, "envelope": {"transactionId": 79,
                                                                "msgBase": {"configure": conf}}}},
            {"sleep": 1.0},
            {"close": True},
        ]
        self.step("the stand-in comm server and the daemon start")
        self.start_server(script, rejects=1)
        self.next_event(lambda e: e["event"] == "listening", 10, "the server listening")
        r = self.q("-p", self.work)
        assert r.returncode == 0, r
        self.wait("the daemon's control socket",
                  lambda: self.q("-S", SERIAL, "-T", TOKEN, "-D", "start").returncode == 0, 10)

        self.step("the first frame is a login with this device's ids, serial and token")
        f = self.frame(401, 30, "the first login")
        assert f["magic"] == 202 and f["customer"] == 1000 and f["client"] == 42 and f["orch"] == 7, f
        env = f["envelope"]
        assert env["transactionId"] == f["transaction_id"], f
        mobile = env["msgBase"]["login"]["mobileInfo"]
        assert mobile == {"sn": SERIAL, "token": TOKEN}, mobile
        assert env["msgBase"]["login"]["version"] == "6.1.0.1436", env

        self.step("a rejected reply keeps LOGIN; the next login is accepted and the agent runs")
        self.frame(401, 30, "the login after the rejection")
        self.wait("the rejection in the log", lambda: "Login rejected by the controller" in self.agent_log(), 10)
        self.wait("RUNNING", lambda: "STATUS change login to active" in self.agent_log(), 15)

        self.step("configure requests 1 and 9 are answered by Type 2 with their id and business key")
        for tid, bk in ((77, "bk-1"), (78, "bk-9")):
            f = self.frame(2, 15, "the configure reply %d" % tid)
            assert f["transaction_id"] == tid and f["envelope"]["transactionId"] == tid, f
            assert f["envelope"]["businessKey"] == bk, f
            assert f["envelope"]["msgBase"]["configureReply"]["results"] == [0, 0], f

        self.step("a frame for another customer gets no answer; a closed connection is opened again")
        ev = self.next_event(lambda e: e["event"] in ("closed", "frame"), 15, "the close")
        assert ev["event"] == "closed", "unexpected answer: %r" % ev
        assert "CustomerId error." in self.agent_log()
        self.next_event(lambda e: e["event"] == "connected", 20, "a new connection")
        self.frame(401, 20, "the login on the new connection")

        self.step("no log holds the token")
        for name in os.listdir(self.work):
            p = os.path.join(self.work, name)
            if os.path.isfile(p) and name.endswith(".log"):
                with open(p, "rb") as fh:
                    assert TOKEN.encode() not in fh.read(), "token found in " + name

        self.step("a legacy.key readable by others lets no frame out")
        os.chmod(os.path.join(self.work, "legacy.key"), 0o644)
        self.server.terminate()
        self.server.wait()
        self.events = queue.Queue()
        self.start_server([], rejects=0)
        self.next_event(lambda e: e["event"] == "listening", 10, "the server listening again")
        self.wait("the refusal", lambda: "legacy key file" in self.agent_log() and "is not mode 0600" in
                  self.agent_log(), 20)
        try:
            ev = self.next_event(lambda e: e["event"] == "frame", 5, "a frame")
            raise AssertionError("a frame left with a 0644 key file: %r" % ev)
        except AssertionError as e:
            if "timed out" not in str(e):
                raise
        r = self.q("-D", "exit")
        assert r.returncode == 0, r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--py", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        sys.exit(77)
    sys.exit(Scenario(args.quiltnet, args.server, args.py).main())


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""End-to-end scenario of the controller link, in the legacy transport (V2 frames under
DES-CBC) or in the TLS transport (V3 frames over mutual TLS, certificates made by openssl at
test time).

Runs the real service daemon in a network namespace with the stand-in GUI, a work folder with
`zovorivu.conf`, `filterConfig.conf`, a root-owned 0600 `legacy.key` or the certificates, and
the stand-in comm server (tests/stubs/comm_server_standin.py). Checks the login (first frame
401, header ids, envelope id equal to the header's, serial and token), a rejected reply followed
by an accepted one, configuration requests 1 and 9 answered by Type 2 with the request's
transaction id and business key, a frame for another customer left unanswered, a frame with a
bad checksum (TLS) and one with an oversized Len each ending the connection (never the
process), a reconnect after the server closes, and that no log holds the token. Legacy: a 0644
`legacy.key` lets no frame out. TLS: the dead `commaddr` gives way to `bakcommaddr` 127.0.0.2,
a controller silent in LOGIN is left and connected again, and a server certificate naming
another host or made by another CA gets no frame. Needs root; exits 77 (skipped) without it.

    controller_link_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR
                           [--mode legacy|tls] [--device ID]
"""

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from netns_scenario import NetnsScenario, run_scenario, scenario_args

TOKEN = "tok-link-e2e-77aa"
SERIAL = "SN-link-1"
KEY = "key=abcdefghijklm\niv=nopqrstu\n"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def make_certs(folder):
    """A test CA with a comm-server and a client certificate, a server certificate naming
    another host, and a server certificate of a foreign CA; all made here, EC P-256."""
    def ssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True)

    def key(name):
        ssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name)

    def ca(name):
        key(name + ".key")
        ssl("req", "-x509", "-new", "-key", name + ".key", "-subj", "/CN=" + name, "-days", "2", "-out",
            name + ".crt")

    def leaf(name, ca_name, san):
        key(name + ".key")
        ssl("req", "-new", "-key", name + ".key", "-subj", "/CN=" + name, "-out", name + ".csr")
        ext = name + ".ext"
        with open(os.path.join(folder, ext), "w") as f:
            f.write(san)
        ssl("x509", "-req", "-in", name + ".csr", "-CA", ca_name + ".crt", "-CAkey", ca_name + ".key",
            "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", name + ".crt")

    ca("test-ca")
    ca("foreign-ca")
    leaf("server", "test-ca", "subjectAltName=IP:127.0.0.1,IP:127.0.0.2\n")
    leaf("wrongname", "test-ca", "subjectAltName=IP:127.0.0.9,DNS:other.example\n")
    leaf("foreign", "foreign-ca", "subjectAltName=IP:127.0.0.1,IP:127.0.0.2\n")
    leaf("client", "test-ca", "extendedKeyUsage=clientAuth\n")


class Scenario(NetnsScenario):
    def __init__(self, quiltnet, server, py, mode="legacy", device=42, tag="link"):
        # tag names the scenario's namespace and work folder.
        self.ns = "qn_e2e_%s_%d" % (tag, os.getpid())
        self.server_py = os.path.abspath(server)
        self.py = os.path.abspath(py)
        self.mode = mode
        self.device = device
        self.events = queue.Queue()
        self.server = None
        self.certs = None
        super().__init__(quiltnet, [self.ns], "qn_e2e_%s." % tag, 1)

    @property
    def tls(self):
        return self.mode == "tls"

    def in_ns(self, args):
        return self.netns_exec(self.ns) + args

    def q(self, *args, timeout=40):
        return self.run(self.in_ns([self.quiltnet] + list(args)), timeout=timeout)

    def start_server(self, script, rejects=0, silent=0, cert="server", ca="test-ca"):
        path = os.path.join(self.work, "script.jsonl")
        with open(path, "w") as f:
            for step in script:
                f.write(json.dumps(step) + "\n")
        if self.tls:
            c = lambda n: os.path.join(self.certs, n)  # noqa: E731
            listen = ["--listen", "127.0.0.2:15624", "--tls",
                      ",".join((c(cert + ".crt"), c(cert + ".key"), c(ca + ".crt")))]
        else:
            listen = ["--listen", "127.0.0.1:5000", "--key-file", os.path.join(self.work, "legacy.key")]
        self.server = subprocess.Popen(
            self.in_ns(["/usr/bin/python3", self.server_py] + listen +
                       ["--py", self.py, "--reject-logins", str(rejects), "--silent-logins", str(silent),
                        "--script", path]), stdout=subprocess.PIPE, text=True)
        self.helpers.append(self.server)
        events = self.events

        def pump(out):
            for line in out:
                events.put(json.loads(line))
        threading.Thread(target=pump, args=(self.server.stdout,), daemon=True).start()
        self.next_event(lambda e: e["event"] == "listening", 10, "the server listening")

    def restart_server(self, script, **kw):
        self.server.terminate()
        self.server.wait()
        self.events = queue.Queue()
        self.start_server(script, **kw)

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

    def no_event(self, pred, seconds, what):
        try:
            ev = self.next_event(pred, seconds, what)
        except AssertionError as e:
            if "timed out" in str(e):
                return
            raise
        raise AssertionError("%s: %r" % (what, ev))

    def frame(self, typ, timeout, what):
        return self.next_event(lambda e: e["event"] == "frame" and e["type"] == typ, timeout, what)

    def agent_log(self):
        return self.log("qn_agent.log")

    def setup(self):
        super().setup()
        if self.tls:
            # The first comm server is dead: after three failed attempts the agent moves on.
            self.write_agent_conf("clientMode=1\nbakcommaddr=127.0.0.2:5000\n")
            conf = os.path.join(self.work, "zovorivu.conf")
            with open(conf) as f:
                text = f.read().replace("commaddr=127.0.0.1:5000", "commaddr=127.0.0.3:5000", 1)
            text = text.replace("cpeid=42", "cpeid=%d" % self.device)
            with open(conf, "w") as f:
                f.write(text)
            self.certs = tempfile.mkdtemp(prefix="certs.", dir=self.work)
            make_certs(self.certs)
            for src, dst in (("test-ca.crt", "ca.crt"), ("client.crt", "client.crt"), ("client.key", "client.key")):
                shutil.copy(os.path.join(self.certs, src), os.path.join(self.work, dst))
            os.chmod(os.path.join(self.work, "client.key"), 0o600)
        else:
            self.write_agent_conf()
            conf = os.path.join(self.work, "zovorivu.conf")
            with open(conf) as f:
                text = f.read().replace("cpeid=42", "cpeid=%d" % self.device)
            with open(conf, "w") as f:
                f.write(text)
            p = os.path.join(self.work, "legacy.key")
            fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, KEY.encode())
            os.close(fd)

    def check_login(self, f):
        if self.tls:
            assert f["version"] == 0x30 and f["checksum_ok"], f
        else:
            assert f["magic"] == 202, f
        # Both headers carry the low 16 bits of the device id.
        assert f["client"] == self.device & 0xFFFF, f
        assert f["customer"] == 1000 and f["orch"] == 7, f
        env = f["envelope"]
        assert env["transactionId"] == f["transaction_id"], f
        mobile = env["msgBase"]["login"]["mobileInfo"]
        assert mobile == {"sn": SERIAL, "token": TOKEN}, mobile
        assert env["msgBase"]["login"]["version"] == "6.1.0.1436", env
        # The datapath's flags 72 and 120 come as their report numbers, then the agent's own.
        features = env["msgBase"]["login"].get("features", [])
        for number in (65604, 65656, 1, 89):
            assert number in features, (number, features)

    def connected_again(self, what):
        self.next_event(lambda e: e["event"] == "connected", 30, "a new connection after " + what)
        self.check_login(self.frame(401, 20, "the login after " + what))

    def scenario(self):
        conf = {"tasks": [{"category": 2, "method": 1}, {"category": 3, "method": 1}]}
        script = [
            {"send": {"type": 1, "envelope": {"transactionId": 77, "businessKey": "bk-1",
                                              "msgBase": {"configure": conf}}}},
            {"expect": 2},
            # V3 may name the device by its full id, V2 by the low 16 bits only.
            {"send": {"type": 9, "client": self.device if self.tls else self.device & 0xFFFF,
                      "envelope": {"transactionId": 78, "businessKey": "bk-9", "msgBase": {"configure": conf}}}},
            {"expect": 2},
            {"send": {"type": 1, "customer": 999, "envelope": {"transactionId": 79,
                                                                "msgBase": {"configure": conf}}}},
            {"sleep": 1.0},
            {"close": True},
            # On the next connection: a frame too long for the message buffer ends it.
            {"send": {"type": 1, "len": 1048553, "envelope": {"transactionId": 80}}},
            {"expect": 65535},
        ]
        if self.tls:
            # Then a header whose checksum does not re-sum to 0.
            script += [{"send": {"type": 1, "checksum": "bad", "envelope": {"transactionId": 81,
                                                                           "msgBase": {"configure": conf}}}},
                       {"expect": 65535}]
        self.step("the stand-in comm server and the daemon start")
        self.start_server(script, rejects=1, silent=1 if self.tls else 0)
        self.start_daemon_agent(SERIAL, TOKEN)

        if self.tls:
            self.step("the dead comm server gives way to the backup; the handshake verifies both ends")
            ev = self.next_event(lambda e: e["event"] == "connected", 40, "a connection to the backup")
            assert ev["local"] == "127.0.0.2", ev
            ev = self.next_event(lambda e: e["event"] in ("tls", "tls_failed"), 20, "the handshake")
            assert ev["event"] == "tls" and ev["version"] in ("TLSv1.2", "TLSv1.3"), ev
            assert ev["client_cert"]["commonName"] == "client", ev
            assert "Switch to new CommServer success" in self.agent_log()

        self.step("the first frame is a login with this device's ids, serial and token")
        self.check_login(self.frame(401, 30, "the first login"))

        if self.tls:
            self.step("a controller silent in LOGIN is left and connected again")
            self.connected_again("the silence")

        self.step("a rejected reply keeps LOGIN; the next login is accepted and the agent runs")
        self.check_login(self.frame(401, 30, "the login after the rejection"))
        self.wait("the rejection in the log", lambda: "Login rejected by the controller" in self.agent_log(), 10)
        self.wait("RUNNING", lambda: "STATUS change login to active" in self.agent_log(), 15)

        self.step("configure requests 1 and 9 are answered by Type 2 with their id and business key")
        for tid, bk in ((77, "bk-1"), (78, "bk-9")):
            f = self.frame(2, 15, "the configure reply %d" % tid)
            assert f["transaction_id"] == tid and f["envelope"]["transactionId"] == tid, f
            assert f["envelope"]["businessKey"] == bk, f
            # Neither task carries an item: the LAN and WAN handlers both refuse it (22).
            assert f["envelope"]["msgBase"]["configureReply"]["results"] == [22, 22], f

        self.step("a frame for another customer gets no answer; a closed connection is opened again")
        # An answer carries its transaction id; the agent's other frames may come meanwhile.
        ev = self.next_event(lambda e: e["event"] == "closed" or e["event"] == "frame" and (
            e["transaction_id"] == 79 or e["envelope"].get("transactionId") == 79), 15, "the close")
        assert ev["event"] == "closed", "unexpected answer: %r" % ev
        assert "CustomerId error." in self.agent_log()
        self.connected_again("the close")

        self.step("an oversized Len ends the connection, not the process")
        self.next_event(lambda e: e["event"] == "closed", 20, "the agent closing on the oversized Len")
        self.wait("the refusal", lambda: "Recv Msg overflowed, payload length 1048553" in self.agent_log(), 10)
        self.connected_again("the oversized Len")
        if self.tls:
            self.step("a header with a bad checksum ends the connection, not the process")
            self.next_event(lambda e: e["event"] == "closed", 20, "the agent closing on the bad checksum")
            self.wait("the refusal", lambda: "Failed to recv msg head -74" in self.agent_log(), 10)
            self.connected_again("the bad checksum")

        self.step("no log holds the token")
        for name in os.listdir(self.work):
            p = os.path.join(self.work, name)
            if os.path.isfile(p) and name.endswith(".log"):
                with open(p, "rb") as fh:
                    data = fh.read()
                    assert TOKEN.encode() not in data, "token found in " + name

        if self.tls:
            for cert, ca, why in (("wrongname", "test-ca", "a certificate naming another host"),
                                  ("foreign", "foreign-ca", "a certificate of another CA")):
                self.step("%s gets no frame" % why)
                self.restart_server([], cert=cert, ca=ca)
                self.next_event(lambda e: e["event"] == "tls_failed", 40, "the refused handshake")
                self.no_event(lambda e: e["event"] == "frame", 5, "a frame left for " + why)
            self.wait("the reason in the log", lambda: "certificate check: hostname mismatch" in self.agent_log() or
                      "IP address mismatch" in self.agent_log(), 10)
        else:
            self.step("a legacy.key readable by others lets no frame out")
            os.chmod(os.path.join(self.work, "legacy.key"), 0o644)
            self.restart_server([])
            self.wait("the refusal", lambda: "legacy key file" in self.agent_log() and "is not mode 0600" in
                      self.agent_log(), 20)
            self.no_event(lambda e: e["event"] == "frame", 5, "a frame left with a 0644 key file")
        r = self.q("-D", "exit")
        assert r.returncode == 0, r


def run_link_scenario(cls):
    """The command line of a scenario of the daemon with the stand-in comm server: --quiltnet,
    --server and --py; exits 77 (skipped) without root."""
    run_scenario(cls, paths=("server", "py"))


def main():
    args = scenario_args("server", "py", mode=dict(choices=("legacy", "tls"), default="legacy"),
                         device=dict(type=int, default=42))
    sys.exit(Scenario(args.quiltnet, args.server, args.py, args.mode, args.device).main())


if __name__ == "__main__":
    main()

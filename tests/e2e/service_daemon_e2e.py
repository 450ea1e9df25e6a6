#!/usr/bin/python3
"""End-to-end scenario of the service daemon.

Runs the real `quiltnet` service daemon inside a network namespace of its own (the control
sockets are abstract names, which belong to the namespace), with a stand-in GUI serving
UI_SOCKET in the work directory, and drives it with `quiltnet -D ...` and a raw client. Every
state is polled for with a deadline. The namespaces, processes and files it made are removed
at the end, also when a step fails. Needs root; exits 77 (skipped) without it.

    service_daemon_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import json
import os
import signal
import struct
import subprocess
import time

from netns_scenario import GuiSocketStandin, NetnsScenario, python_program, run_scenario

CTRL_CLIENT = python_program("ctrl_frames.py")
SERVICE_SOCK = "cfg.service.quiltnet"
DATAPATH_SOCK = "cfg.acce.quiltnet"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
TICK = 5.0


class Scenario(NetnsScenario):
    def __init__(self, quiltnet):
        tag = "%d" % os.getpid()
        self.ns = "qn_e2e_svc_" + tag
        self.ns2 = "qn_e2e_svc2_" + tag
        super().__init__(quiltnet, [self.ns, self.ns2], "qn_e2e_svc.", 1)

    # ---- plumbing -------------------------------------------------------------------------

    def in_ns(self, args, user=False, ns=None):
        return self.netns_exec(ns or self.ns) + (NOBODY if user else []) + args

    def q(self, *args, ns=None, timeout=40):
        return self.run(self.in_ns([self.quiltnet] + list(args), ns=ns), timeout=timeout)

    def frames(self, name, chunks, user=False):
        r = self.run(self.in_ns(CTRL_CLIENT + [name] + [c.hex() for c in chunks], user=user))
        assert r.returncode == 0, "raw client failed: %s" % r.stderr
        return json.loads(r.stdout)

    def procs(self, ns=None):
        return super().procs(ns or self.ns)

    def named(self, name, parent=None, ns=None):
        return [p for p in self.programs(ns or self.ns, lambda p: p[3] == name) if parent is None or p[1] == parent]

    def log(self, name="quiltnet_serviced.log"):
        return super().log(name)

    @staticmethod
    def frame(flags, typ, payload=b""):
        return struct.pack("<BBH", flags, typ, len(payload)) + payload

    @staticmethod
    def result(code):
        return [0, 1, struct.pack("<i", code).hex()]

    # ---- the scenario ---------------------------------------------------------------------

    def children(self, daemon):
        dp = self.named("quiltnet_datapath", daemon)
        ag = self.named("quiltnet_agent", daemon)
        return (dp[0][0], ag[0][0]) if len(dp) == 1 and len(ag) == 1 else None

    def setup(self):
        super().setup()
        self.write_agent_conf()

    def agent_runs(self, pid):
        """The agent's pid file names it and the agent answers its command line."""
        try:
            with open(os.path.join(self.work, "agent.pid"), "rb") as f:
                named = f.read() == str(pid).encode() + b"\0"
        except OSError:
            return False
        return named and "zovorivu initialization success." in self.log("qn_agent.log")

    def scenario(self):
        self.step("the daemon starts detached and names itself")
        r = self.q("-p", self.work)
        assert r.returncode == 0, "daemon start: %d %s" % (r.returncode, r.stderr)
        daemon = self.wait("quiltnet_serviced", lambda: self.named("quiltnet_serviced"), 5)
        assert len(daemon) == 1, daemon
        daemon_pid, _, comm, _ = daemon[0]
        assert comm == "quiltnet_servic", comm  # the kernel keeps 15 characters
        self.wait("the daemon's log", lambda: "<Info>service daemon started" in self.log(), 5)

        self.step("control frames and their results")
        f = self.frame
        cases = [
            ("empty command", [f(3, 2)], [self.result(0)], False),
            ("'/' command", [f(3, 2, b"/")], [self.result(0)], False),
            ("unsupported command", [f(3, 2, b"no-such-command")], [self.result(0)], False),
            ("ioctl request", [f(3, 3, b"x")], [self.result(0)], False),
            ("unknown request type", [f(3, 9)], [self.result(22)], False),
            ("text with a NUL byte", [f(3, 2, b"a\0b")], [self.result(22)], False),
            ("frame that is not a request", [f(0, 2, b"x")], [self.result(22)], True),
            ("reset frame closes", [b"\0\0\0\0"], [self.result(0)], True),
            ("keep-open off closes", [f(2, 2, b"/")], [self.result(0)], True),
            ("request split across writes", [f(3, 2, b"/split")[:5], f(3, 2, b"/split")[5:]],
             [self.result(0)], False),
            ("two requests in one write", [f(3, 2, b"/") + f(3, 2, b"!")], [self.result(0)] * 2, False),
            ("length above 16380 closes unanswered", [struct.pack("<BBH", 3, 2, 16381)], [], True),
        ]
        for name, chunks, replies, eof in cases:
            got = self.frames(SERVICE_SOCK, chunks)
            assert got["error"] is None, (name, got)
            assert got["replies"] == replies, (name, got)
            assert got["eof"] == eof, (name, got)

        self.step("a fifth simultaneous client is closed, the four others are served")
        r = self.run(self.in_ns(CTRL_CLIENT + ["hold:5:" + SERVICE_SOCK]))
        held = json.loads(r.stdout)
        assert held["closed"] == [False] * 4 + [True], held
        assert held["served"][:4] == [[self.result(0)]] * 4, held

        self.step("a peer of another uid is answered 13 and closed")
        got = self.frames(SERVICE_SOCK, [f(3, 2, b"stop")], user=True)
        assert got["replies"] == [self.result(13)] and got["eof"], got

        self.step("an adagent command with no agent running fails and says so")
        r = self.q("-D", "adagent show")
        assert r.returncode != 0, r
        assert "agent not running" in r.stderr, r.stderr

        self.step("start needs a serial and a token")
        r = self.q("-D", "start")
        assert r.returncode == 255, r
        assert "need to set options SN(-S) and Token(-T) to start datapath & agent" in r.stderr, r.stderr
        assert "Failed to run command '-D start'" in r.stderr, r.stderr

        self.step("a start whose serial, token or domains do not fit is refused and starts nothing")
        for text in ("start %s tok" % ("s" * 256), "start SN %s" % ("t" * 128), "start SN tok %s" % ("d" * 1024)):
            got = self.frames(SERVICE_SOCK, [f(3, 2, text.encode())])
            assert got["replies"][-1] == self.result(105), (text[:20], got)
            assert b"too long" in bytes.fromhex(got["replies"][0][2]), got
        time.sleep(0.5)
        assert not self.named("quiltnet_datapath") and not self.named("quiltnet_agent"), self.procs()

        self.step("start with 54321 taken: dispatch port 54322 told to the GUI")
        holder = subprocess.Popen(
            self.in_ns(["/usr/bin/python3", "-c",
                        "import socket,sys; s=socket.socket(); s.bind(('127.0.0.1',54321)); s.listen(); "
                        "print('bound', flush=True); sys.stdin.read()"]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.helpers.append(holder)
        assert holder.stdout.readline().strip() == "bound"
        serial, token, domains = "SN-e2e-1", "tok=en/with=equals", "d1.example,d2.example"
        t_start = time.monotonic()
        r = self.q("-S", serial, "-T", token, "-R", domains, "-D", "start")
        assert r.returncode == 0, "start: %d %s %s" % (r.returncode, r.stdout, r.stderr)
        want = b'{ "type": 8, "dispatchConfPort": 54322 }\x00'
        assert self.gui.wait_for(lambda m: m == want, 5, t_start) is not None, self.gui.messages()
        assert "dispatch config=54322, notify=54323, imc config=55435, report=55436" in self.log(), self.log()
        holder.stdin.close()
        holder.wait()

        self.step("the datapath and the agent run as children with their names")
        dp_pid, ag_pid = self.wait("both children", lambda: self.children(daemon_pid), 10)
        comms = {p[0]: p[2] for p in self.procs()}
        assert comms[dp_pid] == "quiltnet_datapa" and comms[ag_pid] == "quiltnet_agent", comms
        self.wait("the agent running", lambda: self.agent_runs(ag_pid), 10)

        self.step("the datapath answers its probe, for root only")
        got = self.frames(DATAPATH_SOCK, [f(3, 2, b"/0/version")])
        assert got["replies"] == [self.result(0)], got
        got = self.frames(DATAPATH_SOCK, [f(3, 2, b"/0/version")], user=True)
        assert got["replies"] == [self.result(13)] and got["eof"], got

        self.step("adagent commands are passed on to the running agent")
        r = self.q("-D", "adagent setLogLevelRatelimit Agent=1,0,300")
        assert r.returncode == 0, r
        self.wait("the forwarded command",
                  lambda: "set Agent=1,0,300 log module status successed" in self.log("qn_agent.log"), 5)

        self.step("the GUI is probed with hello on idle ticks")
        assert self.gui.wait_for(lambda m: m == b"hello\x00", TICK * 2 + 3, t_start) is not None, \
            self.gui.messages()

        self.step("a killed datapath brings both children back with the same serial and token")
        os.kill(dp_pid, signal.SIGKILL)
        def replaced():
            c = self.children(daemon_pid)
            return c if c and c[0] != dp_pid and c[1] != ag_pid else None

        new = self.wait("new children", replaced, TICK * 3 + 5)
        assert not any(p[0] == ag_pid for p in self.procs()), "the old agent still runs"
        self.wait("the new agent running", lambda: self.agent_runs(new[1]), 10)
        assert "<Info>recover datapath process again" in self.log()

        self.step("the token is never written in the clear")
        for name in os.listdir(self.work):
            path = os.path.join(self.work, name)
            if os.path.isfile(path):
                with open(path, "rb") as fh:
                    assert token.encode() not in fh.read(), "token found in " + name

        self.step("stop ends both children before it answers; start brings them back")
        r = self.q("-D", "stop")
        assert r.returncode == 0, r
        assert self.children(daemon_pid) is None and not self.named("quiltnet_agent"), self.procs()
        r = self.q("-S", serial, "-T", token, "-D", "start")
        assert r.returncode == 0, r
        self.wait("children after the second start", lambda: self.children(daemon_pid), 10)

        self.step("the GUI gone: the children are stopped after three idle ticks")
        self.gui.stop()
        t_gone = time.monotonic()
        self.wait("children stopped", lambda: not self.named("quiltnet_datapath") and not self.named(
            "quiltnet_agent"), TICK * 4 + 8)
        elapsed = time.monotonic() - t_gone
        assert elapsed > TICK * 2 - 1, "stopped after %.1f s, before three ticks" % elapsed
        assert "<Warn>UI exits abnormally, stop agent & datapath process" in self.log()
        assert self.named("quiltnet_serviced"), "the daemon must keep running"
        self.gui.start()

        self.step("the command client refuses a server that is not root")
        fake = subprocess.Popen(self.in_ns(NOBODY + CTRL_CLIENT + ["serve:4:" + SERVICE_SOCK],
                                           ns=self.ns2), stdout=subprocess.PIPE, text=True)
        self.helpers.append(fake)
        assert fake.stdout.readline().strip() == "listening"
        r = self.q("-S", "SN-x", "-T", "secret-token", "-D", "start", ns=self.ns2)
        assert r.returncode == 255, r
        received = json.loads(fake.stdout.readline())["received"]
        assert received == "", "the client sent %r to a server of another uid" % bytes.fromhex(received)
        fake.wait()

        self.step("a short program name still shows the whole process name")
        short = os.path.join(self.work, "s")
        os.mkdir(short)
        with open(os.path.join(short, "filterConfig.conf"), "w") as f:
            f.write('{"ipSetMode": 1}\n')
        os.symlink(self.quiltnet, os.path.join(short, "q"))
        short_gui = GuiSocketStandin(os.path.join(short, "UI_SOCKET")).start()
        # The argument block "./q -p ." is 9 bytes, shorter than the name.
        r = self.run(self.in_ns(["./q", "-p", "."], ns=self.ns2), cwd=short)
        assert r.returncode == 0, r
        other = self.wait("the second daemon", lambda: self.named("quiltnet_serviced", ns=self.ns2), 15)
        assert other[0][2] == "quiltnet_servic", other
        r = self.q("-S", "SN-short", "-T", "t", "-D", "start", ns=self.ns2)
        assert r.returncode == 0, r
        # A child that ends early is started again at the daemon's next tick: allow a few.
        for name in ("quiltnet_datapath", "quiltnet_agent"):
            self.wait(name + " with the short block",
                      lambda: self.named(name, parent=other[0][0], ns=self.ns2), 30)
        r = self.q("-D", "exit", ns=self.ns2)
        assert r.returncode == 0, r
        self.wait("the second daemon gone", lambda: not self.procs(self.ns2), 30)
        short_gui.stop()

        self.step("exit leaves nothing running")
        r = self.q("-S", serial, "-T", token, "-D", "start")
        assert r.returncode == 0, r
        self.wait("children before exit", lambda: self.children(daemon_pid), 10)
        r = self.q("-D", "exit")
        assert r.returncode == 0, r
        self.wait("no quiltnet process left",
                  lambda: not [p for p in self.procs() if p[2].startswith("quiltnet")], 15)
        assert "<Info>service daemon exited" in self.log()


def host_check():
    if os.path.exists("/tmp/.qn_debug"):
        return "/tmp/.qn_debug exists: the GUI probe is off on this host"
    return None


if __name__ == "__main__":
    run_scenario(Scenario, host_check)

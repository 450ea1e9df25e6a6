#!/usr/bin/python3
"""End-to-end scenario: what a local user (uid 65534, and the -o owner 4242) can do to the
running service, and how every kind of stop leaves the host.

The real `quiltnet` service daemon runs in a network namespace of its own with a stand-in GUI.
Users other than root reach the control sockets through `setpriv`. The scenario checks that
refused peers never hold a slot, that the owner cannot lock root out and its idle or unread
connections are dropped, that supervision keeps its period through a connect storm without the
log filling up, that a second start, a taken name, a busy port range, a missing GUI socket or a
FIFO product.conf each fail with the reason and leave the running service alone, that the token
leaves the client's command line, and that a hung datapath, SIGHUP and SIGTERM end as they
should. Needs root; exits 77 (skipped) without it.

    local_user_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import json
import os
import signal
import stat
import struct
import subprocess
import time

from netns_scenario import NetnsScenario, python_program, run_scenario

CTRL_CLIENT = python_program("ctrl_frames.py")
SERVICE_SOCK = "cfg.service.quiltnet"
DATAPATH_SOCK = "cfg.acce.quiltnet"
OWNER = 4242
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
AS_OWNER = ["setpriv", "--reuid=%d" % OWNER, "--regid=%d" % OWNER, "--clear-groups"]
# A member of the owner group who is not the owner.
AS_GROUP = ["setpriv", "--reuid=%d" % (OWNER + 1), "--regid=%d" % OWNER, "--clear-groups"]
TICK = 5.0
IDLE = 10.0

# Binds every loopback port of a range (first..last) and waits on standard input.
PORT_HOLDER = r"""
import resource, socket, sys
first, last = int(sys.argv[1]), int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
held = []
for p in range(first, last + 1):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        s.close()
        continue
    held.append(s)
print("bound %d" % len(held), flush=True)
sys.stdin.read()
"""


class Scenario(NetnsScenario):
    def __init__(self, quiltnet):
        tag = "%d" % os.getpid()
        self.ns = "qn_e2e_usr_" + tag
        self.ns2 = "qn_e2e_usr2_" + tag
        super().__init__(quiltnet, [self.ns, self.ns2], "qn_e2e_usr.", 1)

    def setup(self):
        super().setup()
        self.write_agent_conf()

    # ---- plumbing -------------------------------------------------------------------------

    def in_ns(self, args, user=None, ns=None):
        return self.netns_exec(ns or self.ns) + (user or []) + args

    def q(self, *args, ns=None, timeout=60):
        return self.run(self.in_ns([self.quiltnet] + list(args), ns=ns), timeout=timeout)

    def client(self, mode, user=None, ns=None, timeout=60):
        r = self.run(self.in_ns(CTRL_CLIENT + [mode], user=user, ns=ns), timeout=timeout)
        assert r.returncode == 0, "raw client %s: %s" % (mode, r.stderr)
        return json.loads(r.stdout)

    def client_bg(self, mode, user=None, ns=None):
        p = subprocess.Popen(self.in_ns(CTRL_CLIENT + [mode], user=user, ns=ns), stdout=subprocess.PIPE, text=True)
        self.helpers.append(p)
        return p

    def served(self):
        """Whether root's raw request on the daemon's socket is answered 0."""
        frame = struct.pack("<BBH", 3, 2, 1) + b"/"
        r = self.run(self.in_ns(CTRL_CLIENT + [SERVICE_SOCK, frame.hex()]), timeout=30)
        got = json.loads(r.stdout)
        return got["replies"] == [[0, 1, struct.pack("<i", 0).hex()]]

    def ask(self, text, user=None):
        """One text command on the daemon's socket: (result code, text replies)."""
        data = text.encode()
        frame = struct.pack("<BBH", 3, 2, len(data)) + data
        r = self.run(self.in_ns(CTRL_CLIENT + [SERVICE_SOCK, frame.hex()], user=user), timeout=30)
        got = json.loads(r.stdout)
        code = [struct.unpack("<i", bytes.fromhex(p))[0] for _, t, p in got["replies"] if t == 1]
        texts = "".join(bytes.fromhex(p).decode() for _, t, p in got["replies"] if t == 2)
        return (code[0] if code else None), texts

    def pids(self, comm, ns=None):
        return [p[0] for p in self.programs(ns or self.ns, lambda p: p[2] == comm)]

    def mangle(self):
        return self.run(self.in_ns(["iptables-save", "-t", "mangle"]), check=True).stdout

    def log(self, name="quiltnet_serviced.log"):
        return super().log(name)

    def log_size(self, name):
        try:
            return os.path.getsize(os.path.join(self.work, name))
        except OSError:
            return 0

    def start_service(self):
        r = self.q("-S", "SN-usr", "-T", "token-usr", "-D", "start")
        assert r.returncode == 0, "start: %d %s %s" % (r.returncode, r.stdout, r.stderr)
        self.wait("the datapath", lambda: self.pids("quiltnet_datapa"), 10)
        self.wait("the datapath's rules", lambda: "quiltnet_in" in self.mangle(), 30)

    # ---- the scenario ---------------------------------------------------------------------

    def scenario(self):
        self.step("a clean start logs no error")
        r = self.q("-p", self.work, "-o", "%d:%d" % (OWNER, OWNER))
        assert r.returncode == 0, "daemon start: %d %s" % (r.returncode, r.stderr)
        daemon = self.wait("quiltnet_serviced", lambda: self.pids("quiltnet_servic"), 5)[0]
        self.start_service()
        self.wait("the datapath's poll loop", lambda: "<Info>Datapath start to run" in self.log(
            "quiltnet_datapath.log"), 30)
        for name in ("quiltnet_serviced.log", "quiltnet_datapath.log"):
            errors = [l for l in self.log(name).splitlines() if "<Error>" in l]
            assert not errors, "%s: %s" % (name, errors)

        self.step("the owner and its group forward only the agent's reads; root forwards anything")
        self.wait("the agent's command line", lambda: self.ask("adagent status") == (0, "Pending\n"), 30)
        agent = self.pids("quiltnet_agent")
        for user in (AS_OWNER, AS_GROUP):
            assert self.ask("adagent status", user) == (0, "Pending\n"), user
            assert self.ask("adagent getPopId", user) == (0, "42\n"), user
            for text in ("adagent setLogLevelRatelimit Agent=1,0,301", "adagent recvMsgBypass start 2001",
                         "adagent recvMsgBypass start", "adagent crash", "adagent stop", "adagent quit",
                         "adagent dnsswitch stop", "adagent start", "adagent intfNotify", "adagent"):
                assert self.ask(text, user) == (13, ""), (user, text)
        time.sleep(0.5)
        agent_log = self.log("qn_agent.log")
        assert "Agent=1,0,301" not in agent_log, agent_log[-2000:]
        assert self.pids("quiltnet_agent") == agent and self.ask("adagent status") == (0, "Pending\n")
        assert "Refused adagent crash: only root may change the agent" in self.log()
        assert self.ask("adagent setLogLevelRatelimit Agent=1,0,301") == (0, "set log module status successed\n")
        self.wait("root's change", lambda: "set Agent=1,0,301 log module status successed" in self.log(
            "qn_agent.log"), 5)

        self.step("no other user can open the agent's pid file, so none can hold its single-instance lock")
        pidfile = os.path.join(self.work, "agent.pid")
        assert stat.S_IMODE(os.stat(pidfile).st_mode) == 0o600, oct(os.stat(pidfile).st_mode)
        grab = "import fcntl\nf = open(%r, 'rb')\nfcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n" % pidfile
        for user in (NOBODY, AS_OWNER):
            r = self.run(self.in_ns(["/usr/bin/python3", "-c", grab], user=user), timeout=30)
            assert r.returncode != 0 and "PermissionError" in r.stderr, (user, r.stderr)

        self.step("a second daemon start says why, exits non-zero and leaves the service alone")
        dp = self.pids("quiltnet_datapa")
        r = self.q("-p", self.work)
        assert r.returncode != 0, r
        assert "already running" in r.stderr, r.stderr
        time.sleep(1)
        assert "quiltnet_in" in self.mangle(), "the running service's rules were removed"
        assert self.pids("quiltnet_datapa") == dp and self.pids("quiltnet_servic") == [daemon], self.procs(self.ns)

        self.step("a refused user is answered 13 and closed at once, on both sockets")
        for sock in (SERVICE_SOCK, DATAPATH_SOCK):
            got = self.client("idle:4:3:" + sock, user=NOBODY)
            assert all(t is not None and t < 1.5 for t in got["closed_after"]), (sock, got)
        assert self.served(), "root is not served"

        self.step("the owner holds at most three slots, root still gets one, idle ones time out")
        held = self.client_bg("idle:4:%d:%s" % (IDLE + 6, SERVICE_SOCK), user=AS_OWNER)
        time.sleep(1)
        assert self.served(), "root is locked out"
        r = self.q("-D", "/")
        assert r.returncode == 0, r
        closed = json.loads(held.stdout.readline())["closed_after"]
        held.wait()
        assert sorted(t is not None and t < 1.5 for t in closed) == [False, False, False, True], closed
        assert all(t is not None and IDLE - 1 <= t <= IDLE + 5 for t in sorted(closed)[1:]), closed

        self.step("a peer that does not read its replies is dropped; the daemon keeps serving")
        got = self.client("flood:20:" + SERVICE_SOCK, user=AS_OWNER)
        assert got["dropped"], got
        assert self.served()

        self.step("a connect storm neither delays supervision nor fills the logs")
        sizes = {n: self.log_size(n) for n in ("quiltnet_serviced.log", "quiltnet_datapath.log")}
        storms = [self.client_bg("storm:12:" + s, user=NOBODY) for s in (SERVICE_SOCK, DATAPATH_SOCK)]
        time.sleep(1)
        old = self.pids("quiltnet_datapa")
        os.kill(old[0], signal.SIGKILL)
        t_kill = time.monotonic()
        self.wait("the datapath back during the storm",
                  lambda: self.pids("quiltnet_datapa") not in ([], old), TICK * 2 + 3)
        assert time.monotonic() - t_kill < 11, "supervision waited for a quiet socket"
        counts = [json.loads(p.stdout.readline())["connects"] for p in storms]
        for p in storms:
            p.wait()
        assert min(counts) > 100, counts
        for name, before in sizes.items():
            grown = self.log_size(name) - before
            assert grown < 200000, "%s grew %d bytes during the storm" % (name, grown)
        self.wait("the recovered datapath's rules", lambda: "quiltnet_in" in self.mangle(), 30)

        self.step("SIGHUP does not end the daemon")
        os.kill(daemon, signal.SIGHUP)
        time.sleep(1)
        assert self.pids("quiltnet_servic") == [daemon] and self.served()

        self.step("stop with a hung datapath kills it, cleans up and answers")
        hung = self.pids("quiltnet_datapa")[0]
        os.kill(hung, signal.SIGSTOP)
        r = self.q("-D", "stop")
        assert r.returncode == 0, "stop: %d %s %s" % (r.returncode, r.stdout, r.stderr)
        assert "<Warn>datapath did not quit within" in self.log(), self.log()[-3000:]
        self.wait("the hung datapath gone", lambda: hung not in self.pids("quiltnet_datapa"), 10)
        assert "quiltnet_in" not in self.mangle() and "-j ACCEPT" not in self.mangle(), self.mangle()

        self.step("the search for ports reaches 65535; with none left start fails and the daemon lives")
        holder = subprocess.Popen(self.in_ns(["/usr/bin/python3", "-c", PORT_HOLDER, "55436", "65534"], user=NOBODY),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.helpers.append(holder)
        assert holder.stdout.readline().startswith("bound")
        self.start_service()
        assert "imc config=55435, report=65535" in self.log(), self.log()[-3000:]
        r = self.q("-D", "stop")
        assert r.returncode == 0, r
        last = subprocess.Popen(self.in_ns(["/usr/bin/python3", "-c", PORT_HOLDER, "65535", "65535"], user=NOBODY),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.helpers.append(last)
        assert last.stdout.readline().startswith("bound 1")
        r = self.q("-S", "SN-usr", "-T", "token-usr", "-D", "start")
        assert r.returncode == 255, r
        assert "no free loopback port" in r.stdout, r
        assert "Failed to run command '-D start'" in r.stderr and "Usage" not in r.stderr, r.stderr
        assert self.pids("quiltnet_servic") == [daemon] and self.served()
        for h in (holder, last):
            h.stdin.close()
            h.wait()

        self.step("start without the GUI names the missing socket")
        self.gui.stop()
        r = self.q("-S", "SN-usr", "-T", "token-usr", "-D", "start")
        assert r.returncode == 255, r
        assert os.path.join(self.work, "UI_SOCKET") in r.stdout and "missing" in r.stdout, r
        assert not self.pids("quiltnet_datapa")
        self.gui.start()

        self.step("the token leaves the client's command line at once")
        os.kill(daemon, signal.SIGSTOP)
        try:
            c = subprocess.Popen(self.in_ns([self.quiltnet, "-S", "SN-usr", "-T", "secret-usr", "-D", "start"]),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.helpers.append(c)

            def client_cmdline():
                for p in self.procs(self.ns):
                    if p[2] == "quiltnet" and p[0] != daemon:
                        with open("/proc/%d/cmdline" % p[0], "rb") as f:
                            line = f.read()
                        if b"-D" in line:
                            return line
                return None
            self.wait("the waiting client", client_cmdline, 10)
            # The client waits for the stopped daemon; its token must be gone from the command
            # line as soon as it has read its options (start-up itself may take a moment here).
            self.wait("the token wiped", lambda: b"secret-usr" not in (client_cmdline() or b"secret-usr"), 5)
            assert c.poll() is None, "the client ended before the daemon answered"
        finally:
            os.kill(daemon, signal.SIGCONT)
        c.wait(60)
        self.wait("the datapath", lambda: self.pids("quiltnet_datapa"), 10)
        self.wait("the datapath's rules", lambda: "quiltnet_in" in self.mangle(), 30)

        self.step("SIGTERM is exit: children stopped, rules removed, daemon gone")
        os.kill(daemon, signal.SIGTERM)
        self.wait("no quiltnet process left", lambda: not [p for p in self.procs(self.ns)
                                                           if p[2].startswith("quiltnet")], 30)
        assert "quiltnet_in" not in self.mangle() and "-j ACCEPT" not in self.mangle(), self.mangle()
        assert "<Info>service daemon exited" in self.log()

        self.step("names taken by another user: the daemon and the start fail with name and uid")
        fake = self.client_bg("serve:6:" + SERVICE_SOCK, user=NOBODY, ns=self.ns2)
        assert fake.stdout.readline().strip() == "listening"
        r = self.q("-p", self.work, ns=self.ns2)
        assert r.returncode != 0, r
        assert "'%s' is held by uid 65534" % SERVICE_SOCK in r.stderr, r.stderr
        assert "'%s' is held by uid 65534" % SERVICE_SOCK in self.log()
        fake.wait()
        fake = self.client_bg("serve:10:" + DATAPATH_SOCK, user=NOBODY, ns=self.ns2)
        assert fake.stdout.readline().strip() == "listening"
        r = self.q("-p", self.work, ns=self.ns2)
        assert r.returncode == 0, r
        r = self.q("-S", "SN-usr", "-T", "token-usr", "-D", "start", ns=self.ns2)
        assert r.returncode == 255, r
        assert "'%s' is held by uid 65534" % DATAPATH_SOCK in r.stdout, r
        assert not self.pids("quiltnet_datapa", ns=self.ns2)
        assert json.loads(fake.stdout.readline())["received"] == ""
        fake.wait()
        r = self.q("-D", "exit", ns=self.ns2)
        assert r.returncode == 0, r
        self.wait("the second daemon gone", lambda: not self.pids("quiltnet_servic", ns=self.ns2), 15)

        self.step("a FIFO product.conf does not block the start")
        odd = os.path.join(self.work, "fifo")
        os.mkdir(odd)
        os.mkfifo(os.path.join(odd, "product.conf"))
        r = self.q("-p", odd, ns=self.ns2, timeout=15)
        assert r.returncode == 0, r
        assert "not a valid regular file" in r.stderr, r.stderr
        r = self.q("-D", "exit", ns=self.ns2)
        assert r.returncode == 0, r
        self.wait("the daemon gone", lambda: not self.pids("quiltnet_servic", ns=self.ns2), 15)


def host_check():
    if os.path.exists("/tmp/.qn_debug"):
        return "/tmp/.qn_debug exists: the GUI checks are off on this host"
    return None


if __name__ == "__main__":
    run_scenario(Scenario, host_check)

#!/usr/bin/python3
"""End-to-end scenario of the agent process.

Runs the real `quiltnet` service daemon in a network namespace of its own with the stand-in GUI,
a `zovorivu.conf` and a `filterConfig.conf` in the work folder, starts the datapath and the
agent, and checks the agent's process (name, pid file, threads, status tick) and its local
command line through a raw client of the abstract socket, `quiltnet -D "adagent ..."` and
`qn_agent_driver`. Every state is polled for with a deadline; everything made is removed at the
end, also on failure. Needs root; exits 77 (skipped) without it.

    agent_process_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver
"""

import fcntl
import json
import os
import stat
import subprocess
import time

from netns_scenario import NetnsScenario, python_program, run_scenario

CMDLINE = python_program("agent_cmdline.py")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
TICK = 5.0
THREADS = ["NotifyClient", "Rt0", "StatReport", "TimerSchedule", "PeerSubnet", "ProbeClient", "TcpingReply",
           "PrbTskMsgCtlr", "ProbePktSender", "ProbeTaskScdler", "pol_pb_gc", "pol_pb_domain", "pol_pb_task",
           "CommClient", "MsgWorker"]
TOKEN = "tok-agent-e2e-5e3f"


def source_of(program):
    """The source tree the build holding program was made from (CMake's cache above it names it):
    the scenarios may run from a copy of tests/ outside any checkout."""
    folder = os.path.dirname(os.path.realpath(program))
    while folder != os.path.dirname(folder):
        try:
            with open(os.path.join(folder, "CMakeCache.txt")) as f:
                for line in f:
                    if line.startswith("CMAKE_HOME_DIRECTORY:"):
                        return os.path.realpath(line.split("=", 1)[1].strip())
        except OSError:
            pass
        folder = os.path.dirname(folder)
    return None


def git(source, *args):
    r = subprocess.run(["git", "-c", "safe.directory=*", "-C", source] + list(args), capture_output=True, text=True,
                       check=False)
    return r.stdout.strip() if r.returncode == 0 else ""


def names_a_commit(revision, source):
    """Whether a banner's revision is one a build of the tree source may name: "" for a tree that is
    not a git checkout of its own, else "<branch>:<commit>" with a commit the checkout holds."""
    top = git(source, "rev-parse", "--show-toplevel") if source else ""
    if not top or os.path.realpath(top) != source:
        return revision == ""
    branch, _, commit = revision.rpartition(":")
    return bool(branch) and len(commit) >= 7 and all(c in "0123456789abcdef" for c in commit) and \
        git(source, "cat-file", "-t", commit + "^{commit}") == "commit"


class Scenario(NetnsScenario):
    def __init__(self, quiltnet, driver):
        self.ns = "qn_e2e_agent_%d" % os.getpid()
        self.driver = os.path.abspath(driver)
        super().__init__(quiltnet, [self.ns], "qn_e2e_agent.", 1)

    def in_ns(self, args, user=False):
        return self.netns_exec(self.ns) + (NOBODY if user else []) + args

    def q(self, *args, timeout=40):
        return self.run(self.in_ns([self.quiltnet] + list(args)), timeout=timeout)

    def cmd(self, module, cmd, text=None, user=False):
        args = CMDLINE + [str(module), str(cmd)] + ([text] if text is not None else [])
        r = self.run(self.in_ns(args, user=user))
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def agent_log(self):
        return self.log("qn_agent.log")

    def agents(self):
        return self.programs(self.ns, lambda p: p[3] == "quiltnet_agent")

    def agent_pid(self):
        a = self.agents()
        return a[0][0] if len(a) == 1 else None

    def threads(self, pid):
        names = []
        for t in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        return names

    def pid_file_holds(self, pid):
        try:
            with open(os.path.join(self.work, "agent.pid"), "rb") as f:
                return f.read() == str(pid).encode() + b"\0"
        except OSError:
            return False

    def new_agent(self, old):
        pid = self.agent_pid()
        return pid if pid is not None and pid != old and self.pid_file_holds(pid) else None

    def drive(self, lines, work=None, ns=True):
        args = [self.driver, "-p", work or self.work]
        r = subprocess.run(self.in_ns(args) if ns else args, input="".join(l + "\n" for l in lines),
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r
        return r.stdout, r.stderr

    def setup(self):
        super().setup()
        self.write_agent_conf("clientMode=0\n")

    def scenario(self):
        self.step("the daemon starts the datapath and the agent")
        r = self.q("-p", self.work)
        assert r.returncode == 0, r
        self.wait("the daemon", lambda: [p for p in self.procs(self.ns) if p[3] == "quiltnet_serviced"], 5)
        self.start_when_listening("SN-agent-1", TOKEN)
        pid = self.wait("the agent and its pid file",
                        lambda: self.agent_pid() if self.pid_file_holds(self.agent_pid()) else None, 15)

        self.step("name, pid file (content, lock, mode) and threads")
        with open("/proc/%d/comm" % pid) as f:
            assert f.read().strip() == "quiltnet_agent"
        path = os.path.join(self.work, "agent.pid")
        st = os.lstat(path)
        assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600, oct(st.st_mode)
        with open(path, "rb") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                raise AssertionError("agent.pid is not locked")
            except BlockingIOError:
                pass
        self.wait("every module thread", lambda: all(t in self.threads(pid) for t in THREADS), 10)

        self.step("the status tick")
        self.wait("the tick line", lambda: "Agent is in status 3(pending)." in self.agent_log(), TICK + 5)
        assert "zovorivu initialization success." in self.agent_log()
        # The default shaper went to the datapath's shaper module and was taken: the start went on.
        assert "Shaper Add: ShaperId=0 PersistentFlag=0 SharedNum=1 WanKbps=1000000 WanInKbps=1000000" \
            in self.agent_log()
        assert "Set default shaper failed" not in self.agent_log()
        # A clean start with the GUI's ordinary files is no error: the daemon's log (where the
        # agent's IMC client writes too) holds no error line.
        errors = [l for l in self.log("quiltnet_serviced.log").splitlines() if "Error" in l]
        assert not errors, errors

        self.step("the command line answers root")
        cases = [
            (21, None, 0, "Pending\n"),
            (22, None, 0, "42\n"),
            (23, None, 0, "1000\n"),
            (19, None, -1, "No version specificated\n"),
            (6, None, 0, "Debug end.\n"),
            (24, "1012", 0, "Start bypass recved msg type 1 category 12\n"),
            (25, None, 0, "Stop bypass recved msg\n"),
            (41, "dnsSwitch", 0, "Dump agent conf invalid, moduleName:dnsSwitch\n"),
            (49, None, 0, "zovorivu rest msg stats\n"),
            (12, "Agent=2", 0, "set log level and ratelimit: Agent=2 failed!\nthe right format: "
                               "setLogLevelRatelimit \"<module>=<loglevel[,interval,burst]>\"\n"),
            (12, "Agent=1,0,300", 0, "set log module status successed\n"),
        ]
        for cmd, text, code, reply in cases:
            got = self.cmd(1, cmd, text)
            assert got["code"] == code and got["text"] == reply and got["eof"], (cmd, got)
        got = self.cmd(1, 7)
        assert got["code"] == 0 and "[AGENT] MemUsage:" in got["text"], got
        got = self.cmd(1, 48)
        assert got["code"] == 0 and got["text"].startswith("MsgType"), got

        self.step("ids without an operation, modules 0 and 2 and ids out of range: closed unanswered")
        for module, cmd in ((1, 4), (1, 27), (1, 31), (0, 21), (2, 21), (1, 54), (3, 21)):
            got = self.cmd(module, cmd)
            assert got["code"] is None and got["eof"], (module, cmd, got)

        self.step("a peer of another uid is closed unanswered")
        got = self.cmd(1, 21, user=True)
        assert got["code"] is None and got["eof"], got
        self.wait("the refusal in the log", lambda: "Command line peer uid 65534 refused" in self.agent_log(), 5)

        self.step("command words through the daemon and through qn_agent_driver")
        r = self.q("-D", "adagent intfNotify")
        assert r.returncode == 0, r
        self.wait("the interface notice",
                  lambda: "Deal with interface notify for platform AD success(0:Success)" in self.agent_log(), 5)
        # A level without its rate limit is set, and the change is still answered as failed.
        r = self.q("-D", "adagent setLogLevelRatelimit Agent=2")
        assert r.returncode == 0, r
        self.wait("the refused change", lambda: "set Agent=2 status failed" in self.agent_log(), 5)
        r = self.q("-D", "adagent setLogLevelRatelimit Agent=1,0,300")
        assert r.returncode == 0, r
        self.wait("the log level", lambda: "set Agent=1,0,300 log module status successed" in self.agent_log(), 5)
        # The agent's answer comes back to the requester.
        r = self.q("-D", "adagent status")
        assert r.returncode == 0 and r.stdout == "Pending\n", r
        r = self.q("-D", "adagent getPopId")
        assert r.returncode == 0 and r.stdout == "42\n", r
        # A request's text is logged escaped: it cannot write a line of its own.
        r = self.q("-D", "adagent dumpAgentConf x\n<Error>forged\\")
        assert r.returncode == 0 and "Dump agent conf invalid, moduleName:x\n<Error>forged\\" in r.stdout, r
        self.wait("the escaped request text",
                  lambda: "moduleName:x\\x0a<Error>forged\\\\\n" in self.agent_log(), 5)
        assert "\n<Error>forged" not in self.agent_log()
        out, err = self.drive(["entry status", "entry getPopId", "entry -v", "entry -h", "entry start",
                               "entry recvMsgBypass start 10a2"])
        # The process log of the client's memory module may come between the lines.
        out = "\n".join(l for l in out.split("\n") if "<QNLog:" not in l)
        assert "Pending\nrc=0\n.\n" in out, out
        assert "42\nrc=0\n.\n" in out, out
        assert "Return Code: -1\nNo version specificated\n" in out, out
        assert "zovorivu already running\n" in out, out
        assert err.count("zovorivu  usage:") == 2, err
        other = os.path.join(self.work, "no-agent")
        os.mkdir(other)
        out, err = self.drive(["entry -v", "entry status", "entry stop", "entry -h"], work=other, ns=False)
        out = "\n".join(l for l in out.split("\n") if "<QNLog:" not in l)
        assert "zovorivu v6.1.0.1436 g" in out and "\nBuild Time: " in out, out
        revision = out.split("zovorivu v6.1.0.1436 g", 1)[1].split("\nBuild Time: ", 1)[0]
        assert names_a_commit(revision, source_of(self.quiltnet)), revision
        # With no agent the words answer and return an error: the calling process (which may be
        # the service daemon) goes on.
        assert "Pending\nrc=-3\n.\n" in out and "zovorivu is stopped\nrc=-3\n.\n" in out, out
        assert "Build Time: " in out.split("rc=-3")[0] and "exit=" not in out, out
        assert "zovorivu  usage:" in err, err

        self.step("quit ends the process with status 1 and the daemon starts a new agent")
        got = self.cmd(1, 2)
        assert got["code"] == 0 and got["text"] == "zovorivu quit using break event loop\n", got
        pid = self.wait("a new agent after quit", lambda: self.new_agent(pid), TICK * 3 + 10)
        # The new process is there before its command line listens.
        self.wait("the new agent's command line", lambda: self.cmd(1, 21)["text"] == "Pending\n", 30)

        self.step("crash ends the process at once and the daemon starts a new agent")
        got = self.cmd(1, 3)
        assert got["code"] == 0 and got["text"] == "zovorivu Manual Crash\n", got
        pid = self.wait("a new agent after crash", lambda: self.new_agent(pid), TICK * 3 + 10)
        self.wait("the new agent's command line", lambda: self.cmd(1, 21)["text"] == "Pending\n", 30)

        self.step("a third end in a row: restarted after the back-off of four ticks, it serves again")
        got = self.cmd(1, 2)
        assert got["code"] == 0 and got["text"] == "zovorivu quit using break event loop\n", got
        pid = self.wait("a new agent after the back-off", lambda: self.new_agent(pid), TICK * 5 + 10)
        self.wait("the new agent's command line", lambda: self.cmd(1, 21)["text"] == "Pending\n", 30)

        self.step("stop answers, stops the modules and the process stays in PENDING")
        got = self.cmd(1, 1)
        assert got["code"] == 0 and got["text"] == "zovorivu stopping\n", got
        time.sleep(0.5)
        assert self.agent_pid() == pid, self.agents()
        assert "StatReport" not in self.threads(pid) and "PeerSubnet" not in self.threads(pid)
        assert self.cmd(1, 21)["text"] == "Pending\n"

        self.step("no file of the work folder holds the token")
        for name in os.listdir(self.work):
            p = os.path.join(self.work, name)
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    assert TOKEN.encode() not in f.read(), "token found in " + name

        r = self.q("-D", "exit")
        assert r.returncode == 0, r


if __name__ == "__main__":
    run_scenario(Scenario, paths=("driver",))

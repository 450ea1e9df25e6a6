#!/usr/bin/python3
"""End-to-end scenario: what the desktop user (uid 1) can do to root through the work folder.

The work folder is the GUI's program folder and belongs to the desktop user; root's product.conf
in it sends the logs to a folder of root's. The real `quiltnet` service daemon runs in a network
namespace of its own with the stand-in GUI. As uid 1 (through `setpriv`) the scenario plants, one
at a time, what the user could leave where root reads: a 50 GB sparse filterConfig.conf, a link
to /dev/zero, a FIFO and a link to a root-only file at zovorivu.conf, a link at agent.pid, its
own certificates for client mode 1, its own product.conf and a log folder of its own. Each time
the agent logs the file and the reason and ends (it neither hangs nor grows), the daemon keeps
answering and restarts a failing agent at growing intervals, no byte of the root-only file
reaches a log or a copy, the agent sends nothing to a controller the user set up, and every log
is 0640 at most. Needs root; exits 77 (skipped) without it.

    work_folder_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import os
import shutil
import stat
import subprocess
import tempfile
import threading

from netns_scenario import NetnsScenario, run_scenario

USER = 1
AS_USER = ["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups"]
SECRET_LINES = ["root:$6$Zq3planted.hash.of.root:19000:0:99999:7:::", "key=LeGaCyKeY-9d1c", "iv=Vector77"]
TLS_PORT = 15624


class Scenario(NetnsScenario):
    def __init__(self, quiltnet):
        tag = "%d" % os.getpid()
        self.ns = "qn_e2e_wf_" + tag
        self.ns2 = "qn_e2e_wf2_" + tag
        self.logs = None
        self.vault = None
        self.received = []
        super().__init__(quiltnet, [self.ns, self.ns2], "qn_e2e_wf.", 1)

    # ---- set-up: the user's folder, root's logs, a root-only file --------------------------

    def setup(self):
        super().setup()
        self.logs = tempfile.mkdtemp(prefix="qn_e2e_wf_logs.")
        os.chmod(self.logs, 0o755)
        self.vault = tempfile.mkdtemp(prefix="qn_e2e_wf_vault.")
        os.chmod(self.vault, 0o700)
        with open(self.secret(), "w") as f:
            f.write("\n".join(SECRET_LINES) + "\n")
        os.chmod(self.secret(), 0o600)
        self.write_root_product_conf(self.work, self.logs)
        self.write_agent_conf()
        os.chown(self.work, USER, USER)
        for name in ("zovorivu.conf", "filterConfig.conf"):
            os.chown(os.path.join(self.work, name), USER, USER)

    def cleanup(self):
        super().cleanup()
        for d in (self.logs, self.vault):
            if d is not None:
                shutil.rmtree(d, ignore_errors=True)

    def secret(self):
        return os.path.join(self.vault, "shadow")

    @staticmethod
    def write_root_product_conf(work, logs):
        path = os.path.join(work, "product.conf")
        if os.path.lexists(path):
            os.unlink(path)
        with open(path, "w") as f:
            f.write("LogPath=%s\nLogNum=2\nLogSize=1\n" % logs)
        os.chmod(path, 0o644)

    # ---- plumbing -------------------------------------------------------------------------

    def in_ns(self, args, ns=None):
        return self.netns_exec(ns or self.ns) + args

    def q(self, *args, ns=None, timeout=60):
        return self.run(self.in_ns([self.quiltnet] + list(args), ns=ns), timeout=timeout)

    def as_user(self, *args):
        """A command of the desktop user in its folder."""
        r = self.run(AS_USER + list(args), cwd=self.work)
        assert r.returncode == 0, "%s: %s" % (" ".join(args), r.stderr)

    def replace(self, name, *args):
        """The user puts something else at the name: its own file, or what the command makes."""
        self.as_user("rm", "-f", name)
        if args:
            self.as_user(*args)

    def log(self, name="quiltnet_serviced.log"):
        try:
            with open(os.path.join(self.logs, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def agent_log(self):
        return self.log("qn_agent.log")

    def agents(self):
        return self.programs(self.ns, lambda p: p[3] == "quiltnet_agent")

    def served(self):
        r = self.q("-D", "stop")
        return r.returncode == 0

    def restart(self):
        """A stop and a start asked for by a client: the agent starts at once."""
        assert self.served(), "the daemon does not answer"
        self.wait("the agent gone", lambda: not self.agents(), 30)
        r = self.q("-S", "SN-wf", "-T", "token-wf", "-D", "start")
        assert r.returncode == 0, "start: %d %s %s" % (r.returncode, r.stdout, r.stderr)

    def refused(self, what, line, timeout=60):
        """Waits for the agent's line about the file, then for the agent to end."""
        start = len(self.agent_log())
        self.restart()
        self.wait(what, lambda: line in self.agent_log()[start:], timeout)
        self.wait("the agent to end after refusing " + what, lambda: not self.agents(), 30)

    def start_refused(self, what, reason):
        """The start itself checks the filter file: it answers the reason, no agent runs."""
        assert self.served(), "the daemon does not answer"
        self.wait("the agent gone", lambda: not self.agents(), 30)
        r = self.q("-S", "SN-wf", "-T", "token-wf", "-D", "start")
        assert r.returncode != 0, "start took %s" % what
        assert reason in r.stdout + r.stderr, "start on %s: %s %s" % (what, r.stdout, r.stderr)
        assert reason in self.log(), "no log line about %s" % what
        assert not self.agents(), "an agent runs on %s" % what

    def all_logs(self):
        out = {}
        for d in (self.logs, self.work):
            for name in os.listdir(d):
                path = os.path.join(d, name)
                st = os.lstat(path)
                if stat.S_ISREG(st.st_mode) and ".log" in name:
                    with open(path, errors="replace") as f:
                        out[path] = (st, f.read())
        return out

    def listen_tls_port(self):
        """A plain listener in the namespace where client mode 1 dials: it reports each
        connection and how many bytes the agent sent on it."""
        helper = ("import socket\n"
                  "s = socket.socket()\n"
                  "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                  "s.bind(('127.0.0.1', %d))\n"
                  "s.listen(8)\n"
                  "print('ready', flush=True)\n"
                  "while True:\n"
                  "    c, _ = s.accept()\n"
                  "    c.settimeout(3)\n"
                  "    try:\n"
                  "        d = c.recv(4096)\n"
                  "    except OSError:\n"
                  "        d = b''\n"
                  "    print('bytes %%d' %% len(d), flush=True)\n"
                  "    c.close()\n" % TLS_PORT)
        p = subprocess.Popen(self.in_ns(["/usr/bin/python3", "-c", helper]), stdout=subprocess.PIPE, text=True)
        self.helpers.append(p)
        assert p.stdout.readline().strip() == "ready"

        def read():
            for line in p.stdout:
                if line.startswith("bytes "):
                    self.received.append(int(line.split()[1]))

        threading.Thread(target=read, daemon=True).start()

    # ---- the scenario ---------------------------------------------------------------------

    def scenario(self):
        self.step("the daemon starts on the user's folder with root's product.conf and log folder")
        r = self.q("-p", self.work)
        assert r.returncode == 0, "daemon start: %d %s" % (r.returncode, r.stderr)
        self.wait("quiltnet_serviced", lambda: self.programs(self.ns, lambda p: p[2] == "quiltnet_servic"), 5)
        assert os.path.exists(os.path.join(self.logs, "quiltnet_serviced.log"))

        self.step("a 50 GB sparse filterConfig.conf of the user is refused, not read")
        self.replace("filterConfig.conf", "truncate", "-s", "50G", "filterConfig.conf")
        self.start_refused("the sparse file", "filterConfig.conf: is larger than its limit")

        self.step("a filterConfig.conf that links to /dev/zero is refused")
        self.replace("filterConfig.conf", "ln", "-s", "/dev/zero", "filterConfig.conf")
        self.start_refused("the link to /dev/zero", "filterConfig.conf: is a symbolic link")
        self.replace("filterConfig.conf", "sh", "-c", "echo '{\"ipSetMode\": 1}' > filterConfig.conf")

        self.step("a FIFO at zovorivu.conf is refused at once, not waited on")
        self.replace("zovorivu.conf.bak")
        self.replace("zovorivu.conf", "mkfifo", "zovorivu.conf")
        self.refused("the FIFO", "zovorivu.conf and bak file:is a FIFO, not a regular file")

        self.step("a link to a root-only file at zovorivu.conf is refused and nothing of it is logged")
        self.replace("zovorivu.conf", "ln", "-s", self.secret(), "zovorivu.conf")
        self.refused("the link", "zovorivu.conf and bak file:is a symbolic link")
        self.replace("zovorivu.conf", "ln", "-s", self.secret(), "zovorivu.conf.bak")
        self.refused("the link at the copy", "zovorivu.conf.bak and bak file:is a symbolic link")
        self.replace("zovorivu.conf.bak")

        self.step("a link at agent.pid: the agent says why, the daemon restarts it at growing intervals")
        self.replace("zovorivu.conf", "sh", "-c",
                     "printf 'commaddr=127.0.0.1:5000\\ncpeid=42\\ncustomerid=1000\\norchid=7\\n' > zovorivu.conf")
        self.replace("agent.pid", "ln", "-s", self.secret(), "agent.pid")
        start = len(self.log())
        self.refused("the link at agent.pid", "agent.pid refused: is a symbolic link; agent not started")
        self.wait("the second end announced", lambda: "<Warn>agent process ended 2 times in a row soon after its "
                  "start: next start in 10 s" in self.log()[start:], 60)
        self.wait("the third end announced", lambda: "<Warn>agent process ended 3 times in a row soon after its "
                  "start: next start in 20 s" in self.log()[start:], 60)
        assert self.served(), "the daemon does not answer while it backs off"
        with open(self.secret()) as f:
            assert f.read() == "\n".join(SECRET_LINES) + "\n", "the root-only file was written"
        self.replace("agent.pid")

        self.step("client mode 1 with the user's own certificates logs in nowhere")
        self.as_user("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2",
                     "-keyout", "client.key", "-out", "client.crt")
        self.as_user("cp", "client.crt", "ca.crt")
        self.replace("zovorivu.conf", "sh", "-c", "printf 'commaddr=127.0.0.1:%d\\ncpeid=42\\ncustomerid=1000\\n"
                     "orchid=7\\nclientMode=1\\n' > zovorivu.conf" % TLS_PORT)
        self.listen_tls_port()
        start = len(self.agent_log())
        self.restart()
        self.wait("the refusal of the user's trust anchor", lambda: "ca.crt refused: is not owned by root; client "
                  "mode 1 needs it root's and writable by root only" in self.agent_log()[start:], 90)
        self.wait("the connection the agent opened and closed", lambda: self.received, 30)
        assert all(n == 0 for n in self.received), "the agent sent %s bytes to the user's controller" % self.received
        assert self.served()

        self.step("a version file that links to a root-only file shows nothing of it")
        self.as_user("ln", "-s", self.secret(), "version")
        r = self.run([self.quiltnet, "-p", self.work, "-v"])
        assert "refused: is a symbolic link" in r.stderr, r.stderr
        assert not any(s in r.stdout + r.stderr for s in SECRET_LINES), r

        self.step("no log holds a byte of the root-only file, and every log is 0640 at most")
        logs = self.all_logs()
        assert os.path.join(self.logs, "qn_agent.log") in logs, logs.keys()
        for path, (st, text) in logs.items():
            assert st.st_mode & 0o777 & ~0o640 == 0, "%s is %o" % (path, st.st_mode & 0o777)
            assert st.st_uid == 0, path
            for secret in SECRET_LINES + ["Zq3planted", "LeGaCyKeY"]:
                assert secret not in text, "%s holds %r" % (path, secret)
        for name in ("zovorivu.conf", "zovorivu.conf.bak"):
            path = os.path.join(self.work, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, errors="replace") as f:
                    assert "Zq3planted" not in f.read(), path

        self.step("the user's product.conf, or a log folder of the user's, does not steer root's logs")
        other = tempfile.mkdtemp(prefix="qn_e2e_wf_other.", dir=self.work)
        os.chmod(other, 0o755)
        user_logs = os.path.join(other, "userlogs")
        os.mkdir(user_logs)
        os.chown(user_logs, USER, USER)
        self.write_root_product_conf(other, user_logs)
        os.chown(os.path.join(other, "product.conf"), USER, USER)
        r = self.q("-p", other, ns=self.ns2, timeout=15)
        assert r.returncode == 0, r
        assert "is not owned by root" in r.stderr and "running without a log" in r.stderr, r.stderr
        r = self.q("-D", "exit", ns=self.ns2)
        assert r.returncode == 0, r
        self.wait("the second daemon gone",
                  lambda: not self.programs(self.ns2, lambda p: p[2] == "quiltnet_servic"), 15)
        self.write_root_product_conf(other, user_logs)
        r = self.q("-p", other, ns=self.ns2, timeout=15)
        assert r.returncode == 0, r
        assert "log folder %s is not owned by root: the logs stay in %s" % (user_logs, other) in r.stderr, r.stderr
        assert os.listdir(user_logs) == [], os.listdir(user_logs)
        assert os.path.exists(os.path.join(other, "quiltnet_serviced.log"))
        r = self.q("-D", "exit", ns=self.ns2)
        assert r.returncode == 0, r
        self.wait("the second daemon gone",
                  lambda: not self.programs(self.ns2, lambda p: p[2] == "quiltnet_servic"), 15)


if __name__ == "__main__":
    run_scenario(Scenario)

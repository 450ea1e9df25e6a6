"""What every end-to-end scenario shares: its own network namespaces, a private work folder
with a `product.conf` and the stand-in GUI on UI_SOCKET, polling with a deadline, the process
list of a namespace, and a clean-up that removes every namespace, process and file made, also
when a step fails."""

import argparse
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "stubs"))
from gui_socket_standin import GuiSocketStandin  # noqa: E402

LOGS = ("quiltnet_serviced.log", "quiltnet_datapath.log", "qn_agent.log")
# The service's log line that names the loopback ports it gave the datapath.
PORTS_LINE = re.compile(r"dispatch config=(\d+), notify=(\d+), imc config=(\d+)")


def ns_procs(ns):
    """(pid, ppid, comm, argv[0]) of every process in the namespace."""
    want = "net:[%d]" % os.stat("/run/netns/" + ns).st_ino
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/ns/net" % d) != want:
                continue
            with open("/proc/%s/stat" % d) as f:
                stat = f.read()
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/comm" % d) as f:
                comm = f.read().strip()
            with open("/proc/%s/cmdline" % d, "rb") as f:
                cmd = f.read().split(b"\0")[0].decode(errors="replace")
            out.append((int(d), ppid, comm, cmd))
        except (OSError, ValueError, IndexError):
            continue
    return out


def wait_for(what, fn, timeout):
    """fn()'s first true value, polled every 100 ms; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(0.1)


def python_program(name):
    """The command line that runs the helper tests/e2e/<name> with the program text on the
    command line: a helper run as another uid must not need to read this tree, which may lie in
    a folder only its owner can enter."""
    with open(os.path.join(HERE, name)) as f:
        return ["/usr/bin/python3", "-c", f.read()]


# A process run in a namespace sees its own copy of the inotify instance limit: that setting is
# not per network namespace, and the datapath raises it, so it is shadowed by a file in the
# process's mount namespace ("ip netns exec" gives each command one of its own).
SHADOW_SH = 'mount --bind "$0" /proc/sys/fs/inotify/max_user_instances && exec "$@"'


class NetnsScenario:
    def __init__(self, quiltnet, namespaces, work_prefix, log_size_mib):
        self.quiltnet = os.path.abspath(quiltnet)
        self.namespaces = namespaces
        self.work_prefix = work_prefix
        self.log_size_mib = log_size_mib
        self.work = None
        self.shadow = None
        self.gui = None
        self.helpers = []
        self.step_name = ""
        self.stamped = {}
        # When the line that read_notify hands to keep arrived (monotonic).
        self.arrival = 0.0

    # ---- plumbing -------------------------------------------------------------------------

    def run(self, args, timeout=30, check=False, **kw):
        r = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)
        if check and r.returncode != 0:
            raise AssertionError("%s: %d %s" % (" ".join(args), r.returncode, r.stderr))
        return r

    def netns_exec(self, ns):
        """The command prefix that runs a command in the namespace ns with the host-wide
        settings that the service changes shadowed."""
        return ["ip", "netns", "exec", ns, "sh", "-c", SHADOW_SH, self.shadow]

    def wait(self, what, fn, timeout):
        return wait_for(what, fn, timeout)

    def log(self, name):
        try:
            with open(os.path.join(self.work, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def step(self, name):
        self.step_name = name
        print("-- " + name, flush=True)

    def procs(self, ns):
        """(pid, ppid, comm, argv[0]) of every process in the namespace."""
        return ns_procs(ns)

    def programs(self, ns, match):
        """The processes of procs(ns) that match, less those whose parent matches too: a process
        that one of them has just started bears its name until it runs its own program, and the
        services start commands on their own timers."""
        procs = [p for p in NetnsScenario.procs(self, ns) if match(p)]
        pids = {p[0] for p in procs}
        return [p for p in procs if p[1] not in pids]

    def stamp_lines(self, listener):
        """From now on each line of the notify client is read as it comes and stamped with its
        arrival, so that timings measured from notices do not stretch while a step is busy
        elsewhere. read_notify starts this itself on first use."""
        if id(listener) in self.stamped:
            return self.stamped[id(listener)]
        lines = queue.Queue()

        def pump():
            for line in listener.stdout:
                lines.put((time.monotonic(), line))
            lines.put((time.monotonic(), ""))

        threading.Thread(target=pump, daemon=True).start()
        self.stamped[id(listener)] = lines
        return lines

    def read_notify(self, listener, want, timeout, keep, seen_text, frames_only=True):
        """Reads the lines of a notify client (loopback_channels.py notify) until want(seen)
        holds; seen is what keep(module, type, payload hex) returned for each frame, less None.
        While keep runs, self.arrival is when its line arrived. seen_text(seen) is the failure
        when time runs out. With frames_only, a line that is not a frame fails; otherwise it is
        passed over."""
        lines = self.stamp_lines(listener)
        seen = []
        deadline = time.monotonic() + timeout
        while not want(seen):
            left = deadline - time.monotonic()
            assert left > 0, seen_text(seen)
            try:
                self.arrival, line = lines.get(timeout=left)
            except queue.Empty:
                continue
            assert line, "the notify client ended"
            msg = json.loads(line)
            if "frame" not in msg:
                assert not frames_only, msg
                continue
            kept = keep(*msg["frame"])
            if kept is not None:
                seen.append(kept)
        return seen

    def desktop_programs(self, comm_prefix):
        """Pids of the programs in the first namespace (the desktop's) whose name begins with
        comm_prefix."""
        found = NetnsScenario.programs(self, self.namespaces[0], lambda p: p[2].startswith(comm_prefix))
        return [p[0] for p in found]

    # ---- the daemon in the desktop's namespace ----------------------------------------------
    # These run quiltnet through q(*args), which each scenario defines for its first namespace.

    def start_daemon_datapath(self, serial, token, *options, owner=None, imc_ready=None):
        """The daemon on the work folder (with -o owner:owner and options), then "start" with
        serial and token once its process is there, as the GUI does; returns once the datapath's
        poll loop runs. With imc_ready, also waits until imc_ready(IMC port) holds and returns the
        served ports (dispatch, notify, IMC)."""
        owned = ["-o", "%d:%d" % (owner, owner)] if owner is not None else []
        r = self.q("-p", self.work, *owned, *options)
        assert r.returncode == 0, "daemon start: %d %s" % (r.returncode, r.stderr)
        self.wait("quiltnet_serviced", lambda: self.desktop_programs("quiltnet_servic"), 5)
        r = self.q("-S", serial, "-T", token, "-D", "start")
        assert r.returncode == 0, "start: %d %s %s" % (r.returncode, r.stdout, r.stderr)
        self.wait_datapath_runs()
        if imc_ready is None:
            return None
        ports = self.served_ports()
        self.wait("the IMC server", lambda: imc_ready(ports[2]), 10)
        return ports

    def start_daemon_agent(self, serial, token, *options, owner=None):
        """The daemon on the work folder (with -o owner:owner and options), then "start" with
        serial and token as soon as its control socket takes it."""
        owned = ["-o", "%d:%d" % (owner, owner)] if owner is not None else []
        r = self.q("-p", self.work, *owned, *options)
        assert r.returncode == 0, "daemon start: %d %s" % (r.returncode, r.stderr)
        self.start_when_listening(serial, token)

    def start_when_listening(self, serial, token):
        """"start" with serial and token as soon as the daemon's control socket takes it."""
        self.wait("the daemon's control socket",
                  lambda: self.q("-S", serial, "-T", token, "-D", "start").returncode == 0, 10)

    def wait_datapath_runs(self):
        self.wait("the datapath's poll loop",
                  lambda: "<Info>Datapath start to run" in NetnsScenario.log(self, "quiltnet_datapath.log"), 30)

    def served_ports(self, wait_what=None):
        """(dispatch, notify, IMC) ports from the service's log; with wait_what, waits up to 10 s
        for the line, under that name."""
        served = lambda: PORTS_LINE.search(NetnsScenario.log(self, "quiltnet_serviced.log"))  # noqa: E731
        if wait_what is not None:
            m = self.wait(wait_what, served, 10)
        else:
            m = served()
            assert m is not None, NetnsScenario.log(self, "quiltnet_serviced.log")
        return int(m.group(1)), int(m.group(2)), int(m.group(3))

    def stop_datapath(self):
        """-D stop; returns once the datapath has ended."""
        r = self.q("-D", "stop")
        assert r.returncode == 0, r
        self.wait("the datapath gone", lambda: not self.desktop_programs("quiltnet_datapa"), 15)

    def exit_daemon(self):
        """-D exit; returns once no quiltnet process is left."""
        r = self.q("-D", "exit")
        assert r.returncode == 0, r
        self.wait("no quiltnet process left", lambda: not self.desktop_programs("quiltnet"), 20)

    # ---- set-up and clean-up --------------------------------------------------------------

    def setup(self):
        for ns in self.namespaces:
            self.run(["ip", "netns", "add", ns], check=True)
            self.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        self.setup_links()
        self.work = tempfile.mkdtemp(prefix=self.work_prefix)
        os.chmod(self.work, 0o755)
        self.shadow = os.path.join(self.work, "max_user_instances")
        with open("/proc/sys/fs/inotify/max_user_instances") as src, open(self.shadow, "w") as dst:
            dst.write(src.read())
        with open(os.path.join(self.work, "product.conf"), "w") as f:
            f.write("# process logs of the scenario\nLogPath=%s\nLogNum=2\nLogSize=%d\n"
                    % (self.work, self.log_size_mib))
        self.gui = GuiSocketStandin(os.path.join(self.work, "UI_SOCKET")).start()
        # The GUI writes the filter file before every start; "start" refuses without one.
        with open(os.path.join(self.work, "filterConfig.conf"), "w") as f:
            f.write('{"ipSetMode": 1}\n')

    def write_agent_conf(self, extra=""):
        """What the GUI writes before a start; the agent does not start without them."""
        with open(os.path.join(self.work, "zovorivu.conf"), "w") as f:
            f.write("commaddr=127.0.0.1:5000\ncpeid=42\ncustomerid=1000\norchid=7\n" + extra)
        with open(os.path.join(self.work, "filterConfig.conf"), "w") as f:
            f.write('{"ipSetMode": 1}\n')

    def setup_links(self):
        """Links between the namespaces, when the scenario needs any."""

    def cleanup(self):
        for ns in self.namespaces:
            r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
            for pid in r.stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass
        for h in self.helpers:
            if h.poll() is None:
                h.kill()
            h.wait()
        for ns in self.namespaces:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        if self.gui is not None:
            self.gui.stop()
        if self.work is not None:
            shutil.rmtree(self.work, ignore_errors=True)

    # ---- running --------------------------------------------------------------------------

    def scenario(self):
        raise NotImplementedError

    def main(self):
        try:
            self.setup()
            self.scenario()
            print("PASS")
            return 0
        except Exception:
            print("FAILED in step: %s" % self.step_name)
            traceback.print_exc()
            for name in LOGS:
                print("==== %s ====\n%s" % (name, self.log(name)[-8000:]))
            return 1
        finally:
            self.cleanup()


def scenario_args(*paths, quiltnet=True, needs="network namespaces", **more):
    """The command line of a scenario: --quiltnet PATH (unless quiltnet is False), a required
    --NAME PATH for each of paths, and the arguments of more by name with their argparse settings;
    exits 77 (skipped) without root, saying what root is needed for."""
    ap = argparse.ArgumentParser()
    if quiltnet:
        ap.add_argument("--quiltnet", required=True)
    for name in paths:
        ap.add_argument("--" + name, required=True)
    for name, settings in more.items():
        ap.add_argument("--" + name.replace("_", "-"), **settings)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root" + (" (%s)" % needs if needs else ""))
        sys.exit(77)
    return args


def run_scenario(cls, host_check=None, paths=()):
    """The command line of a scenario: --quiltnet PATH and a --NAME PATH for each of paths, given
    to cls in that order; exits 77 (skipped) without root, 1 with the problem host_check finds."""
    args = scenario_args(*paths)
    if host_check is not None:
        problem = host_check()
        if problem:
            print(problem)
            sys.exit(1)
    sys.exit(cls(args.quiltnet, *(getattr(args, name) for name in paths)).main())

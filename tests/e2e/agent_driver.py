"""The test side of qn_agent_driver: one call per line, answers up to "end"; and the base of
the scenarios that drive it against a datapath stand-in."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

from netns_scenario import scenario_args


class AgentDriver:
    def __init__(self, prefix, driver, log, level_file=None, ports=None):
        args = list(prefix) + [driver, "--log", log]
        if level_file:
            args += ["--level-file", level_file]
        if ports:
            args += ["--dispatch-port", str(ports[0]), "--notify-port", str(ports[1]),
                     "--imc-port", str(ports[2])]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)

    def call(self, line, timeout=30):
        """(result, output lines) of one call; result is an int."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        first = self.proc.stdout.readline().rstrip("\n")
        name = line.split(" ", 1)[0]
        if not first.startswith(name + " "):
            raise AssertionError("driver answered %r to %r" % (first, line))
        out = []
        while True:
            if time.monotonic() > deadline:
                raise AssertionError("no end after %r" % line)
            l = self.proc.stdout.readline()
            if l == "":
                raise AssertionError("driver ended during %r" % line)
            l = l.rstrip("\n")
            if l == "end":
                break
            out.append(l)
        return int(first.split(" ", 1)[1]), out

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class DriverScenario:
    """A scenario of the agent driver against a datapath stand-in: its own network namespace
    and work folder, steps, and a clean-up of every process, the namespace and the folder, also
    when a step fails. Subclasses define scenario()."""

    def __init__(self, stub, driver, prefix):
        self.stub_path = stub
        self.driver = driver
        self.prefix = prefix
        self.ns = "%s%d" % (prefix, os.getpid())
        self.work = None
        self.procs = []
        self.step_name = ""
        self.stub = None
        self.d = None

    def step(self, name):
        self.step_name = name
        print("-- " + name, flush=True)

    def expect(self, cond, what):
        if not cond:
            raise AssertionError(what)

    def nsexec(self):
        return ["ip", "netns", "exec", self.ns]

    def log(self):
        with open(os.path.join(self.work, "qn_agent.log"), errors="replace") as f:
            return f.read()

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1, **kw)
        self.procs.append(p)
        return p

    def new_driver(self, ports, level_file=None):
        d = AgentDriver(self.nsexec(), self.driver, os.path.join(self.work, "qn_agent.log"), level_file, ports)
        self.procs.append(d.proc)
        return d

    def start_conf_stub(self, ports, *options):
        """The datapath stand-in serving the agent's channels on ports (dispatch, notify, IMC),
        with options; its log is dp_stub.log."""
        self.stub = self.spawn(self.nsexec() + [self.stub_path, "conf", "--dispatch-port", str(ports[0]),
                                                "--notify-port", str(ports[1]), "--imc-port", str(ports[2])] +
                               list(options) + ["--log", os.path.join(self.work, "dp_stub.log")])
        self.expect(self.stub.stdout.readline().strip() == "ready", "stub ready")

    def dump(self):
        """What the stand-in holds, as it lists it."""
        self.stub.stdin.write("dump\n")
        self.stub.stdin.flush()
        return json.loads(self.stub.stdout.readline())

    def stub_line(self, line):
        self.stub.stdin.write(line + "\n")
        self.stub.stdin.flush()
        self.expect(self.stub.stdout.readline().strip() == "ok", "stub: " + line)

    def prepare(self):
        """Files the scenario needs in its work folder before it starts."""

    def scenario(self):
        raise NotImplementedError

    def main(self):
        try:
            subprocess.run(["ip", "netns", "add", self.ns], check=True)
            subprocess.run(["ip", "-n", self.ns, "link", "set", "lo", "up"], check=True)
            self.work = tempfile.mkdtemp(prefix="qn_%s." % self.prefix)
            self.prepare()
            self.scenario()
            print("PASS")
            return 0
        except Exception:
            print("FAILED in step: %s" % self.step_name)
            traceback.print_exc()
            if self.work:
                try:
                    print("==== qn_agent.log ====\n" + self.log()[-6000:])
                except OSError:
                    pass
            return 1
        finally:
            for p in self.procs:
                if p.poll() is None:
                    p.kill()
                p.wait()
            subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)
            if self.work:
                shutil.rmtree(self.work, ignore_errors=True)


def run_driver_scenario(cls, need=()):
    """The command line of a driver scenario: --stub PATH --driver PATH; 77 (skipped) without
    root; 1 when a tool of need is missing."""
    args = scenario_args("stub", "driver", quiltnet=False)
    for tool in need:
        if shutil.which(tool) is None:
            print("the %s tool is missing (scripts/install-deps.sh installs it)" % tool)
            sys.exit(1)
    sys.exit(cls(args.stub, args.driver).main())

"""The test side of qn_agent_driver: one call per line, answers up to "end"."""

import subprocess
import time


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

#!/usr/bin/python3
"""Stand-in for quiltnet's command client, copied into the GUI's program folder as "quiltnet".

Each run appends its arguments as one JSON line to quiltnet.argv.jsonl beside it (with "-T -",
the token read from standard input as one JSON line to quiltnet.stdin.jsonl) and follows
quiltnet.plan.json there: {"start_exit": 0, "stop_exit": 0, "notices": [texts...]}. A "start"
that exits 0 first leaves a child behind that sends each notice on UI_SOCKET (one connection per
text, ended by a zero byte, as the agent does), then exits; the text "@port" stands for the
dispatch port in "dispatch_port" of the plan. The child then lives on as "quiltnet_agent" (what
the GUI's process monitor looks for) until a "stop" ends it.
"""

import signal

import json
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def send(text):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(HERE, "UI_SOCKET"))
    s.sendall(text.encode() + b"\0")
    s.close()


def main():
    if sys.argv[1:] == ["--linger"]:
        signal.pause()
        return 0
    with open(os.path.join(HERE, "quiltnet.argv.jsonl"), "a") as f:
        f.write(json.dumps(sys.argv[1:]) + "\n")
    token = sys.argv[4] if len(sys.argv) > 4 else ""
    if sys.argv[3:5] == ["-T", "-"]:
        token = sys.stdin.readline().rstrip("\n")
        with open(os.path.join(HERE, "quiltnet.stdin.jsonl"), "a") as f:
            f.write(json.dumps(token) + "\n")
    try:
        with open(os.path.join(HERE, "quiltnet.plan.json")) as f:
            plan = json.load(f)
    except OSError:
        plan = {}
    pidfile = os.path.join(HERE, "agent.pid")
    if sys.argv[-1] == "stop":
        try:
            with open(pidfile) as f:
                os.kill(int(f.read()), signal.SIGTERM)
            os.unlink(pidfile)
        except (OSError, ValueError):
            pass
        return plan.get("stop_exit", 0)
    if sys.argv[-1] != "start":
        return 2
    code = plan.get("start_exit", 0)
    if code == 0 and plan.get("notices"):
        if os.fork() == 0:
            os.setsid()
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            time.sleep(0.3)
            for text in plan["notices"]:
                send(text.replace("@port", str(plan.get("dispatch_port", 0))))
                time.sleep(0.3)
            with open(pidfile, "w") as f:
                f.write(str(os.getpid()))
            os.execv(sys.executable, ["quiltnet_agent", os.path.abspath(__file__), "--linger"])
    print("-D start", sys.argv[2] if len(sys.argv) > 2 else "", token, file=sys.stderr)
    return code


if __name__ == "__main__":
    sys.exit(main())

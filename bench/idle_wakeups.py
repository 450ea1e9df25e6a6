#!/usr/bin/python3
"""How quiet quiltnet is when idle (needs root).

Starts the service daemon and the datapath in a network namespace of their own, as the
datapath scenario does (a veth pair to a second namespace, the stand-in GUI, a private work
folder), and with --agent the agent process too (the GUI's agent files in the work folder, no
controller to reach). Once everything runs it lets the processes settle, sends no traffic, and
samples every thread for --seconds: the CPU time it ran (schedstat's first field) and the number
of times it was put on a CPU (schedstat's third field, close to the number of wake-ups). Prints,
per process and per thread, the fraction of one core and the wake-ups per second. It is a
measurement, not a test: it asserts nothing about the figures.

    bench/idle_wakeups.py --quiltnet build/quiltnet/quiltnet [--agent] [--seconds 30] [--json]
"""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from datapath_e2e import Scenario as Datapath  # noqa: E402
from netns_scenario import ns_procs  # noqa: E402

PROGRAMS = ("quiltnet_serviced", "quiltnet_datapath", "quiltnet_agent")


def thread_sample(pid):
    """{tid: (name, ns on CPU, timeslices run)} of every thread of the process now."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "comm") as f:
                name = f.read().strip()
            with open(base + "schedstat") as f:
                ran, _, slices = (int(v) for v in f.read().split()[:3])
        except (OSError, ValueError):
            continue  # ended meanwhile
        out[int(tid)] = (name, ran, slices)
    return out


class Idle(Datapath):
    def __init__(self, quiltnet, agent, settle, seconds):
        super().__init__(quiltnet)
        self.agent = agent
        self.settle = settle
        self.seconds = seconds
        self.result = None

    def programs_now(self):
        """{program name: pid} of the quiltnet processes in A, less the short-lived children that
        bear their parent's name until they run their own program."""
        # comm holds the first 15 characters of the name the process gave itself.
        names = {name[:15]: name for name in PROGRAMS}
        procs = ns_procs(self.ns_a)
        comm = {p[0]: p[2] for p in procs}
        return {names[p[2]]: p[0] for p in procs if p[2] in names and comm.get(p[1]) != p[2]}

    def scenario(self):
        self.step("the daemon and the datapath start in A%s" % (" with the agent" if self.agent else ""))
        if self.agent:
            self.write_agent_conf("clientMode=0\n")
        self.start_daemon_datapath("SN-idle-bench", "token-idle-bench")
        want = set(PROGRAMS if self.agent else PROGRAMS[:2])
        self.wait("the processes", lambda: want <= set(self.programs_now()), 20)
        self.step("settling for %.0f s" % self.settle)
        time.sleep(self.settle)

        self.step("sampling for %.0f s with no traffic" % self.seconds)
        pids = {name: pid for name, pid in self.programs_now().items() if name in want}
        before = {name: thread_sample(pid) for name, pid in pids.items()}
        t0 = time.monotonic()
        time.sleep(self.seconds)
        after = {name: thread_sample(pid) for name, pid in pids.items()}
        span = time.monotonic() - t0

        self.result = {}
        for name in sorted(pids):
            threads = []
            for tid, (tname, ran, slices) in after[name].items():
                ran0, slices0 = before[name].get(tid, (tname, 0, 0))[1:]
                threads.append({"thread": tname, "tid": tid, "cpu": (ran - ran0) / 1e9 / span,
                                "wakeups": (slices - slices0) / span})
            threads.sort(key=lambda t: (-t["wakeups"], t["thread"]))
            self.result[name] = {"pid": pids[name], "cpu": sum(t["cpu"] for t in threads),
                                 "wakeups": sum(t["wakeups"] for t in threads), "threads": threads}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--agent", action="store_true", help="start the agent process too")
    ap.add_argument("--settle", type=float, default=5.0, help="seconds to wait before sampling")
    ap.add_argument("--seconds", type=float, default=30.0, help="length of the sample")
    ap.add_argument("--all-threads", action="store_true", help="also list threads that never woke")
    ap.add_argument("--json", action="store_true", help="print the figures as JSON")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        return 0
    bench = Idle(args.quiltnet, args.agent, args.settle, args.seconds)
    if bench.main() != 0 or bench.result is None:
        return 1
    if args.json:
        print(json.dumps(bench.result, indent=1))
        return 0
    print("idle for %.0f s: fraction of one core, wake-ups per second" % args.seconds)
    for name, proc in bench.result.items():
        print("%-20s pid %-7d cpu %.4f  wake-ups %8.1f/s" % (name, proc["pid"], proc["cpu"], proc["wakeups"]))
        for t in proc["threads"]:
            if t["wakeups"] > 0 or args.all_threads:
                print("    %-18s %-7d cpu %.4f  wake-ups %8.1f/s" % (t["thread"], t["tid"], t["cpu"], t["wakeups"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

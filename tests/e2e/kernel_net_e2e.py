"""The agent's command line: one reply to a known request, nothing for a bad or unhandled one,
five connections at most, only root, and a stalled request dropped after its time-out.
The runtime-configuration client's kernel side in a network namespace of its own, driven by
qn_agent_driver: the monitor thread reports link (MTU, then state), route and neighbour / bridge
forwarding events as the namespace changes; the neighbour lookup, the FDB dump and the route dump
agree with the kernel; default routes, route writes and a table flush reach the kernel."""

import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_driver import AgentDriver, DriverScenario  # noqa: E402
from netns_scenario import scenario_args  # noqa: E402


# The raw client of the agent's command line, run in the namespace (abstract names are per
# namespace). argv[1] names the check; it prints what it saw and fails on anything else.
RAW_CLIENT = r"""
import socket, struct, sys, time
ADDR = b"\0UNIX.domain".ljust(108, b"\0")

def conn():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(ADDR)
    return s

def rest(s):
    data = b""
    while True:
        b = s.recv(65536)
        if not b:
            return data
        data += b

def req(module, cmd, reserved=0):
    s = conn()
    s.sendall(struct.pack("<BBHH", module, reserved, cmd, 0))
    return rest(s)

what = sys.argv[1]
if what == "requests":
    data = req(1, 43, reserved=7)
    code, n = struct.unpack("<iI", data[:8])
    assert code == 0 and len(data) == 8 + n and b"Category" in data[8:], data[:200]
    for module, cmd in ((3, 43), (255, 43), (1, 54), (1, 65535), (1, 5), (0, 43), (2, 43)):
        got = req(module, cmd)
        assert got == b"", (module, cmd, got)
    print("requests ok")
elif what == "slots":
    idle = [conn() for _ in range(5)]
    time.sleep(0.5)
    sixth = conn()
    assert rest(sixth) == b"", "the sixth connection was answered"
    for s in idle:
        s.setblocking(False)
        try:
            s.recv(1)
            raise AssertionError("an idle connection was closed")
        except BlockingIOError:
            pass
    for s in idle:
        s.close()
    # Until the server has seen them go, a new connection is closed with its request unread: a
    # reset, or no answer.
    deadline = time.monotonic() + 10
    while True:
        try:
            if req(1, 43) != b"":
                break
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert time.monotonic() < deadline, "the slots were not freed"
        time.sleep(0.1)
    print("slots ok")
elif what == "nobody":
    # The server may close before the request is out: a failed send is a refusal too.
    s = conn()
    try:
        s.sendall(struct.pack("<BBHH", 1, 0, 43, 0))
        got = rest(s)
    except (BrokenPipeError, ConnectionResetError):
        got = b""
    assert got == b"", "answered a user that is not root"
    print("nobody ok")
elif what == "half":
    s = conn()
    s.sendall(b"\x01\x00\x2b")
    start = time.monotonic()
    assert rest(s) == b""
    print("half %.1f" % (time.monotonic() - start))
"""


class Scenario(DriverScenario):
    def __init__(self, driver):
        super().__init__(None, driver, "qnknet")
        self.seen = []

    def ip(self, *args):
        r = subprocess.run(["ip", "-n", self.ns] + list(args), capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise AssertionError("ip %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def bridge(self, *args):
        r = subprocess.run(["ip", "netns", "exec", self.ns, "bridge"] + list(args), capture_output=True, text=True,
                           timeout=30)
        if r.returncode != 0:
            raise AssertionError("bridge %s: %s" % (" ".join(args), r.stderr.strip()))

    def drain(self, d):
        rc, out = d.call("events")
        self.seen += out
        return out

    def wait_event(self, d, pattern, timeout=10):
        """The first event line kept since the last mark that matches pattern (a regex)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for line in self.seen:
                if rx.search(line):
                    return line
            if time.monotonic() > deadline:
                raise AssertionError("no event matching %r; seen:\n%s" % (pattern, "\n".join(self.seen[-40:])))
            self.drain(d)
            time.sleep(0.1)

    def mark(self, d):
        self.drain(d)
        self.seen = []

    def forge_route(self):
        """Sends an RTM_NEWROUTE for 10.66.0.0/24 to the monitor's socket (the one socket in the
        namespace on the groups 0x555) from a process of the namespace."""
        prog = r"""
import socket, struct
port = None
for line in open("/proc/net/netlink").read().splitlines()[1:]:
    f = line.split()
    if f[1] == "0" and int(f[3], 16) == 0x555:
        port = int(f[2])
assert port is not None, "no monitor socket"
rtm = struct.pack("BBBBBBBBI", 2, 24, 0, 0, 254, 4, 0, 1, 0)
dst = struct.pack("HH", 8, 1) + bytes([10, 66, 0, 0])
body = rtm + dst
msg = struct.pack("IHHII", 16 + len(body), 24, 0, 0, 0) + body
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
s.sendto(msg, (port, 0))
"""
        r = subprocess.run(self.nsexec() + ["/usr/bin/python3", "-c", prog], capture_output=True, text=True,
                           timeout=30)
        if r.returncode != 0:
            raise AssertionError("forging a route message: %s" % r.stderr.strip())

    def raw_client(self, what, as_nobody=False):
        cmd = self.nsexec()
        if as_nobody:
            cmd += ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
        r = subprocess.run(cmd + ["/usr/bin/python3", "-c", RAW_CLIENT, what], capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0:
            raise AssertionError("raw client %s: %s %s" % (what, r.stdout.strip(), r.stderr.strip()))
        return r.stdout.strip()

    def wait_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while text not in self.log():
            self.expect(time.monotonic() < deadline, "log line %r" % text)
            time.sleep(0.1)

    def command_line(self):
        self.step("the command-line server answers one request per connection")
        d = self.new_driver(None)
        self.expect(d.call("cmdline-server")[0] == 0, "command-line server start")
        # The client in a second process, as the service daemon runs it.
        client = AgentDriver(self.nsexec(), self.driver, os.path.join(self.work, "client.log"))
        self.procs.append(client.proc)
        rc, out = client.call("QN_CmdLineSendAndGetReply 1 43")
        self.expect(rc == 0 and out and out[0].startswith("Category") and "RecvNum" in out[0],
                    "statistics: %d %s" % (rc, out))
        rc, out = client.call("QN_CmdLineSendAndGetReply 1 44")
        self.expect(rc == 0 and out == ["zovorivu rest category stats"], "reset: %d %s" % (rc, out))
        client.close()
        self.expect(self.raw_client("requests") == "requests ok", "requests")
        self.expect(self.raw_client("slots") == "slots ok", "slots")
        self.expect(self.raw_client("nobody", as_nobody=True) == "nobody ok", "uid 65534")
        self.wait_log("Command line peer uid 65534 refused")
        took = float(self.raw_client("half").split()[1])
        self.expect(2.0 <= took < 10.0, "half a header dropped after %.1f s" % took)
        self.wait_log("Recv timeout 11")
        d.close()

    def scenario(self):
        self.command_line()
        d = self.new_driver(None)
        self.step("the monitor starts and takes a callback")
        self.expect(d.call("QN_RTCMonitorInit")[0] == 0, "monitor start")
        self.expect(d.call("QN_RTCGenlMonitorRegCallback")[0] == 0, "first slot")
        self.mark(d)

        self.step("a veth pair: MTU then state events for each end")
        self.ip("link", "add", "v0", "type", "veth", "peer", "name", "v1")
        for end in ("v0", "v1"):
            self.wait_event(d, r"Type=0 LinkType=4 IfName=%s Mtu=1500$" % end)
            self.wait_event(d, r"Type=0 LinkType=0 IfName=%s IfState=1$" % end)
        mtu_line = self.seen.index(self.wait_event(d, r"LinkType=4 IfName=v0 Mtu=1500$"))
        state_line = self.seen.index(self.wait_event(d, r"LinkType=0 IfName=v0 IfState="))
        self.expect(mtu_line < state_line, "the MTU event comes before the state event")
        self.ip("link", "set", "v0", "mtu", "1400")
        self.wait_event(d, r"LinkType=4 IfName=v0 Mtu=1400$")

        self.step("both ends up: running, and a route through v0")
        self.ip("link", "set", "v0", "up")
        self.ip("link", "set", "v1", "up")
        self.wait_event(d, r"LinkType=0 IfName=v0 IfState=0$")
        self.mark(d)
        self.ip("route", "add", "10.9.0.0/24", "dev", "v0", "metric", "77")
        self.wait_event(d, r"Type=2 Event=1 TableId=254 .*IpType=0 Dst=10\.9\.0\.0 Mask=24 Ip=0x0A090000 "
                           r"Gw=0\.0\.0\.0 IfName=v0 Priority=77 VpnId=0$")
        self.ip("route", "del", "10.9.0.0/24", "dev", "v0", "metric", "77")
        self.wait_event(d, r"Type=2 Event=0 TableId=254 .*Ip=0x0A090000 .*IfName=v0 Priority=77")

        self.step("a route message from another process is not read")
        self.mark(d)
        self.forge_route()
        self.ip("route", "add", "10.67.0.0/24", "dev", "v0")
        self.wait_event(d, r"Type=2 Event=1 .*Dst=10\.67\.0\.0 Mask=24")
        self.drain(d)
        self.expect(not [l for l in self.seen if "10.66.0.0" in l], "the forged route was reported")

        self.step("neighbours: one event, and the lookup answers the MAC")
        self.mark(d)
        self.ip("neigh", "replace", "192.0.2.5", "lladdr", "02:00:00:00:00:05", "dev", "v0", "nud", "stale")
        self.wait_event(d, r"Type=12 Kind=neigh Event=0 IfName=v0 Ip=192\.0\.2\.5 Mac=02:00:00:00:00:05$")
        rc, out = d.call("QN_RTCNeighborGet Ip=192.0.2.5 IfName=v0")
        self.expect(rc == 0 and out == ["Mac=02:00:00:00:00:05"], "lookup: %d %s" % (rc, out))
        for q in ("Ip=192.0.2.6 IfName=v0", "Ip=192.0.2.5 IfName=nosuch0"):
            rc, _ = d.call("QN_RTCNeighborGet " + q)
            self.expect(rc == -2, "lookup %s: %d" % (q, rc))
        self.ip("-6", "neigh", "replace", "fe80::5", "lladdr", "02:00:00:00:00:06", "dev", "v0", "nud", "stale")
        self.ip("-6", "neigh", "replace", "2001:db8::5", "lladdr", "02:00:00:00:00:07", "dev", "v0", "nud", "stale")
        self.wait_event(d, r"Kind=neigh Event=0 IfName=v0 Ip=2001:db8::5 Mac=02:00:00:00:00:07$")
        self.drain(d)
        self.expect(not [l for l in self.seen if "fe80::5" in l], "a link-local neighbour is not reported")
        self.expect(len([l for l in self.seen if "2001:db8::5" in l]) == 1, "one event for 2001:db8::5")
        rc, out = d.call("QN_RTCNeighborGet Ip=2001:db8::5 IfName=v0")
        self.expect(rc == 0 and out == ["Mac=02:00:00:00:00:07"], "IPv6 lookup: %d %s" % (rc, out))

        self.step("a bridge forwarding entry on br0/v0")
        self.ip("link", "add", "br0", "type", "bridge")
        self.ip("link", "set", "br0", "up")
        self.ip("link", "set", "v0", "master", "br0")
        self.wait_event(d, r"Type=0 LinkType=3 IfName=v0 StpState=")
        self.mark(d)
        self.bridge("fdb", "add", "02:00:00:00:00:09", "dev", "v0", "master", "static")
        self.wait_event(d, r"Type=12 Kind=fdb Event=0 State=0x[0-9a-f]+ Master=br0 Slave=v0 Mac=02:00:00:00:00:09$")
        rc, out = d.call("QN_RTCFdbGetAll")
        self.expect(rc >= 1 and [l for l in out if "Master=br0 Slave=v0 Mac=02:00:00:00:00:09" in l],
                    "FDB dump: %d %s" % (rc, out))
        self.bridge("fdb", "del", "02:00:00:00:00:09", "dev", "v0", "master", "static")
        self.wait_event(d, r"Kind=fdb Event=1 .*Mac=02:00:00:00:00:09$")

        self.step("the route dump agrees with the kernel's tables")
        self.ip("addr", "add", "10.1.0.2/24", "dev", "v1")
        self.ip("route", "add", "10.9.0.0/24", "via", "10.1.0.1", "dev", "v1", "metric", "5", "table", "100")
        # The kernel still adds routes of its own for a while (an IPv6 link-local address is
        # routed once its duplicate check is over): compare again until both sides agree.
        deadline = time.monotonic() + 20
        while True:
            rc, out = d.call("QN_RTCRouteGetAll")
            self.expect(rc > 0 and all(" Event=1 " in l and l.endswith("VpnId=0") for l in out), "dump: %d" % rc)
            differ = []
            for fam, ipt in (("-4", "0"), ("-6", "1")):
                kernel = [l for l in self.ip(fam, "route", "show", "table", "all").splitlines()
                          if l and not l[0].isspace()]
                ours = [l for l in out if " IpType=%s " % ipt in l]
                if len(ours) != len(kernel):
                    differ.append("%s routes: %d dumped, kernel %d:\n%s\n--\n%s"
                                  % (fam, len(ours), len(kernel), "\n".join(ours), "\n".join(kernel)))
            if not differ or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.expect(not differ, "\n".join(differ))
        self.expect([l for l in out if "TableId=100 " in l and "Dst=10.9.0.0 Mask=24" in l and "Gw=10.1.0.1"
                     in l and "IfName=v1 Priority=5" in l], "the table-100 route")

        self.step("default routes, writes and a flush")
        self.expect(d.call("QN_RTCRouteAddDefaultRoute v1 0 0")[0] == 0, "default route add")
        self.expect("default dev v1" in self.ip("route", "show", "table", "default"), "in table default")
        self.expect("default dev v1" not in self.ip("route", "show", "table", "main"), "not in main")
        self.expect(d.call("QN_RTCRouteAddDefaultRoute v1 0 0")[0] == 0, "an existing one is success")
        self.expect(d.call("QN_RTCRouteDelDefaultRoute 0 0")[0] == 0, "default route delete")
        self.expect("default" not in self.ip("route", "show", "table", "default"), "gone")
        self.expect(d.call("QN_RTCRouteDelDefaultRoute 0 0")[0] == 0, "a missing one is success")
        # IPv6: the delete repeats until every matching default route is gone.
        self.expect(d.call("QN_RTCRouteAddDefaultRoute v1 1 0")[0] == 0, "IPv6 default route add")
        self.ip("-6", "route", "add", "default", "dev", "v1", "metric", "20", "table", "default")
        self.expect(len(self.ip("-6", "route", "show", "table", "default").splitlines()) == 2, "two IPv6 defaults")
        self.expect(d.call("QN_RTCRouteDelDefaultRoute 1 0")[0] == 0, "IPv6 default route delete")
        self.expect(self.ip("-6", "route", "show", "table", "default").strip() == "", "every IPv6 default gone")
        rc, _ = d.call("QN_RTCRouteAdd Dst=10.7.0.0/16 Gw=10.1.0.1 Dev=v1 Priority=9 TableId=100")
        self.expect(rc == 0, "route add: %d" % rc)
        self.expect(d.call("QN_RTCRouteAdd Dst=10.7.0.0/16 Gw=10.1.0.1 Dev=v1 Priority=9 TableId=100")[0] == -17,
                    "an existing route: -17")
        self.expect("10.7.0.0/16 via 10.1.0.1 dev v1" in self.ip("route", "show", "table", "100"), "written")
        rc, _ = d.call("QN_RTCRouteFlushRouteTbl 100")
        self.expect(rc == 0 and self.ip("route", "show", "table", "100").strip() == "", "flushed: %d" % rc)
        self.expect(d.call("QN_RTCRouteDel Dst=10.7.0.0/16 TableId=100")[0] == -2, "missing route: -2")

        self.step("the monitor stops")
        self.expect(d.call("QN_RTCMonitorUninit", timeout=10)[0] == 0, "stop")
        self.expect(d.call("QN_RTCGenlMonitorRegCallback")[0] == -2, "no monitor after the stop")
        d.close()


def main():
    args = scenario_args("driver", quiltnet=False)
    for tool in ("ip", "bridge"):
        if shutil.which(tool) is None:
            print("the %s tool is missing (scripts/install-deps.sh installs iproute2)" % tool)
            sys.exit(1)
    sys.exit(Scenario(args.driver).main())


if __name__ == "__main__":
    main()

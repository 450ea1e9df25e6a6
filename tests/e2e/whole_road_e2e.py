#!/usr/bin/python3
"""The whole road, one phase per run: a desktop signs in through AeroSpan, connects under the
controller and carries its traffic to a server behind a remote site (the fixture is described in
whole_road.py).

    whole_road_e2e.py --phase N --quiltnet Q --aerospan A --server comm_server_standin.py --py DIR
                      --driver qn_agent_driver --shim wan_shim

Each phase brings the road up as far as it needs (the earlier phases' steps, with their checks)
and then checks its own:
 1. sign-in and connect through the GUI's accessibility tree as the desktop user; the GUI writes
    its files and starts quiltnet, the agent logs in to the controller and takes its configuration,
    the main window says connected;
 2. the site-to-site connection comes up over both links with ESP, in both sites;
 3. TCP and UDP from the desktop to H by address with equal checksums, traffic elsewhere left
    alone, the flow in the datapath's dump and the GUI's rates;
 4. (failover between the links)  5. (acceleration under loss)  6. (faults)
 7. stop and quit from the GUI and exit of the daemon leave D as it was before the first start.
Needs root; exits 77 (skipped) without it, without a tool, or for a phase today's system cannot
pass (the reason is printed).
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import struct
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import whole_road as wr  # noqa: E402
from whole_road import ADDR, USER, check, run, wait  # noqa: E402

SKIP = 77


class Skip(Exception):
    """A phase today's system cannot pass: the reason is printed and the test counts as skipped."""


def enable_vpn(tid):
    return {"send": {"type": 1, "envelope": {
        "transactionId": tid, "businessKey": "bk-%d" % tid,
        "msgBase": {"configure": {"tasks": [{"category": 46, "method": 1, "enableVPN": {"enable": True}}]}}}}}


class Phases(wr.Road):
    def controller_script(self):
        return [enable_vpn(900), {"expect": 2}]

    # ---- phase 1 ---------------------------------------------------------------------------------

    def phase1(self):
        self.step("D before the first start")
        self.snapshot_before = self.snapshot()
        self.step("the controller in C: orchestrator and comm server")
        self.orchestrator()
        self.comm_server(self.controller_script())
        self.step("the daemon as root, owned by the desktop user")
        self.start_daemon()
        self.step("sign-in through the GUI as the desktop user")
        self.sign_in()
        # A new session connects by itself once the main window opens.
        self.step("the GUI writes its files and starts quiltnet; the agent logs in to C")
        login = self.frame(401, 90, "the agent's login at C")
        mobile = login["envelope"]["msgBase"]["login"]["mobileInfo"]
        check(mobile.get("token") == "tokRoad" and len(mobile.get("sn", "")) == 32,
              "the login carries the GUI's serial and the session token")
        check(login["customer"] == 1000 and login["client"] == 42 and login["orch"] == 7,
              "the login carries the ids of the connect reply")
        with open(os.path.join(self.prog, "zovorivu.conf")) as f:
            conf = f.read()
        check("commaddr=%s:%d\n" % (ADDR["C"], wr.COMM_PORT) in conf and "cpeid=42\n" in conf,
              "zovorivu.conf names C's comm server")
        with open(os.path.join(self.prog, "filterConfig.conf")) as f:
            filt = json.load(f)
        check(filt.get("ipSetMode") == 1 and filt.get("whiteIpSet") == [wr.LAN_NET],
              "filterConfig.conf steers the site's LAN")
        for comm in ("quiltnet_datapa", "quiltnet_agent"):
            check(self.procs(comm), comm + " runs")
        st = os.stat(os.path.join(self.prog, "zovorivu.conf"))
        check(st.st_uid == USER, "the GUI wrote its files as the desktop user")
        self.step("the configuration taken: enable-VPN answered 0; the main window shows connected")
        reply = self.frame(2, 60, "the configuration reply")
        check(reply["envelope"]["msgBase"]["configureReply"]["results"] == [0],
              "the controller's tasks answered 0")
        self.connected()
        log = self.ui_log()
        check("tokRoad" not in log and "pw-road-1" not in log, "no token or password in ui.log")
        for name in ("qn_agent.log", "quiltnet_serviced.log", "quiltnet_datapath.log"):
            check("tokRoad" not in self.log(name), "no token in " + name)

    # ---- phase 7 ---------------------------------------------------------------------------------

    def phase7(self):
        self.phase1()
        connected = self.snapshot()
        check(connected["iptables-save"] != self.snapshot_before["iptables-save"] and
              connected["ipset"] != self.snapshot_before["ipset"], "while connected D holds the datapath's rules and sets")
        self.step("Stop from the GUI, answered Yes")
        self.press("Stop")
        wait("the stop prompt", lambda: "Are you sure to stop" in self.tree(), 30)
        self.press("Yes")
        wait("the Connect button", lambda: "push button|Connect" in self.tree(), 60)
        wait("the datapath and agent gone", lambda: not self.procs("quiltnet_datapa") and
             not self.procs("quiltnet_agent"), 30)
        self.step("Quit from the GUI, answered Yes")
        self.open_page("Quit")
        self.press("Quit Application")
        wait("the quit dialog", lambda: "Are you sure to quit?" in self.tree(), 30)
        self.press("Yes")
        wait("the GUI gone", lambda: not self.gui_pids(), 30)
        self.step("D is as before the first start, with the daemon running and after its exit")
        self.same_as_before("after stop and quit")
        r = run([self.quiltnet, "-D", "exit"], timeout=40)
        check(r.returncode == 0, "quiltnet -D exit")
        wait("no quiltnet process left", lambda: not self.procs("quiltnet"), 30)
        self.same_as_before("after the daemon's exit")

    def same_as_before(self, when):
        now = self.snapshot()
        diff = {k: (self.snapshot_before[k], now[k]) for k in now if now[k] != self.snapshot_before[k]}
        check(not diff, "%s: rules, sets, routes, sysctls and interfaces as before (%s)" % (when, diff))

    def open_page(self, name):
        xy = wait("the %s button's place" % name, lambda: self.atspi("center", name).stdout.split(), 30)
        run(["xdotool", "mousemove", xy[0], xy[1], "click", "1"], env=self.env)


def inner(a):
    road = Phases(a)
    try:
        road.desktop()
        getattr(road, "phase%d" % a.phase)()
        print("PASS", flush=True)
        return 0
    except Skip as e:
        print("skipped: " + str(e), flush=True)
        return SKIP
    except Exception:
        traceback.print_exc()
        print("---- tree\n" + (road.tree() if road.env else ""), flush=True)
        for name in ("ui.log", "quiltnet_serviced.log", "quiltnet_datapath.log", "qn_agent.log"):
            print("==== %s ====\n%s" % (name, road.log(name)[-6000:]), flush=True)
        return 1
    finally:
        for p in road.helpers:
            if p.poll() is None:
                p.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--phase", type=int, required=True)
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--aerospan", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--py", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--shim", required=True)
    ap.add_argument("--inner", action="store_true")
    ap.add_argument("--root")
    ap.add_argument("--ns")
    a = ap.parse_args()
    for k in ("quiltnet", "aerospan", "server", "py", "driver", "shim"):
        setattr(a, k, os.path.abspath(getattr(a, k)))
    if a.inner:
        return inner(a)
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces)")
        return SKIP
    missing = [t for t in wr.TOOLS if shutil.which(t) is None]
    if missing:
        print("skipped: missing " + " ".join(missing))
        return SKIP
    argv = [os.path.abspath(__file__), "--phase", str(a.phase)]
    for k in ("quiltnet", "aerospan", "server", "py", "driver", "shim"):
        argv += ["--" + k, getattr(a, k)]
    return wr.outer(argv, str(a.phase))


if __name__ == "__main__":
    sys.exit(main())

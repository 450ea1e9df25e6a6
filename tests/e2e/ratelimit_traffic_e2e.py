#!/usr/bin/python3
"""End-to-end scenario of the rate limiter on real traffic: the real `quiltnet` daemon runs in
namespace A (bypass removed, B whitelisted), B is its peer. A rate limit of 2500000 bytes/s
(20 Mbit/s) is sent on IMC module 10 and two Policy rules naming it as their outbound limit (TCP
and UDP to B's port 5201) on IMC module 4:

  - an iperf3 upload from A to B settles within 15 % of 20 Mbit/s once its first seconds are
    past, held by windows of 0 toward A (captured in A) with retransmissions under 1 % of its
    segments;
  - UDP sent at 60 Mbit/s arrives at no more than the limit and a 15 % margin: the rest is
    dropped;
  - the reports reach a dispatch notify client with the limit's record;
  - the desktop owner's "flush" gets -13; root's "flush" removes the limit and an upload is no
    longer held to it;
  - a full configuration that does not resend a limit added again removes it.

Needs root and iperf3; exits 77 (skipped) without them.

    ratelimit_traffic_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import time

from datapath_e2e import ADDR_B, OWNER_UID
from netns_scenario import run_scenario
from ratelimit_e2e import D_ADD, D_GET, DISPATCH_RL, EACCES, IMC_RL, OP_ADD, Scenario as RateLimitScenario, conf
from rule_e2e import CUSTOMER, IMC_MOD_RULE, INSERT, rule

IPERF = shutil.which("iperf3")
PORT = 5201
LIMIT_ID = 20
RATE = 2500000  # bytes per second: 20 Mbit/s
CBS = RATE  # one second of the rate: a sender's burst lands in the yellow zone, held by window 0
IMC_MOD_DATAPATH, FULL_CONFIG_START, FULL_CONFIG_END = 2, 2, 3
ACTIONS = 14600


def limited_rule(rule_id, proto, pre_id):
    """A Policy rule to B's port 5201 over WAN 1 whose outbound limit (A's uploads) is the limit."""
    r = bytearray(rule(rule_id, port=PORT, pre_id=pre_id, outputs=((2, 1),)))
    r[12936] = proto
    struct.pack_into("<II", r, ACTIONS + 20, 0, LIMIT_ID)  # inbound, outbound
    return bytes(r)


class Scenario(RateLimitScenario):
    def iperf(self, *args, seconds):
        """One iperf3 client run in A against a one-off server in B; its JSON result."""
        server = subprocess.Popen(self.netns_exec(self.ns_b) + [IPERF, "-s", "-1", "-B", ADDR_B, "-p", str(PORT)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.helpers.append(server)
        out = None
        for _ in range(20):
            r = self.a(IPERF, "-c", ADDR_B, "-p", str(PORT), "-J", "-t", str(seconds), *args, timeout=seconds + 60)
            out = json.loads(r.stdout) if r.stdout.strip() else {"error": r.stderr}
            if "connect" not in out.get("error", ""):
                break
            time.sleep(0.2)  # the server is not listening yet
        server.wait(timeout=30)
        assert "error" not in out, out["error"]
        return out

    def settled_tcp(self, seconds=12, skip=4):
        """Bits per second B received per interval after the first `skip` ones, and the
        retransmissions of the whole run."""
        out = self.iperf(seconds=seconds)
        iv = [i["sum"]["bits_per_second"] for i in out["intervals"][skip:]]
        return sum(iv) / len(iv), out["end"]["sum_sent"].get("retransmits", 0), out

    def scenario(self):
        if IPERF is None:
            print("iperf3 is missing", file=sys.stderr)
            sys.exit(77)
        self.step("the daemon starts in A and starts the datapath")
        self.start_datapath("qntun9")
        self.wait("the rate limiter's handlers",
                  lambda: "RateLimitInstance Max: 1048576" in self.text(D_GET, ""), 10)

        self.step("bypass removed, B whitelisted")
        self.remove_bypass(ADDR_B)

        self.step("a 20 Mbit/s limit, and TCP and UDP rules to B's port 5201 that name it")
        code, ack = self.rl(OP_ADD, conf(CUSTOMER, LIMIT_ID, RATE, CBS))
        assert code == 0, (code, ack)
        assert self.imc(INSERT, limited_rule(301, 6, 1), IMC_MOD_RULE)[0] == 0
        assert self.imc(INSERT, limited_rule(302, 17, 301), IMC_MOD_RULE)[0] == 0

        self.step("an iperf3 upload settles within 15 % of 20 Mbit/s, by windows of 0 toward A")
        capture = subprocess.Popen(self.netns_exec(self.ns_a) + [
            "tcpdump", "-i", "any", "-nn", "-l", "-c", "1",
            "src host %s and tcp src port %d and tcp[14:2] = 0" % (ADDR_B, PORT)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.helpers.append(capture)
        self.wait("tcpdump in A", lambda: self.procs("tcpdump"), 30)
        bps, retrans, out = self.settled_tcp()
        segments = out["end"]["sum_sent"]["bytes"] // 1448
        print("limited upload: %.2f Mbit/s, %d retransmissions of about %d segments" % (bps / 1e6, retrans, segments),
              flush=True)
        self.wait("a window of 0 toward A", lambda: capture.poll() is not None, 10)
        assert capture.returncode == 0 and capture.stdout.read().strip(), capture.stderr.read()
        assert retrans * 100 <= segments, (retrans, segments)
        assert abs(bps - 8 * RATE) <= 0.15 * 8 * RATE, ([i["sum"]["bits_per_second"] for i in out["intervals"]],
                                                       self.text(D_GET, ""))
        dump = self.text(D_GET, "")
        assert "Id=%d.%d(" % (CUSTOMER, LIMIT_ID) in dump, dump

        self.step("UDP at 60 Mbit/s arrives at no more than the limit")
        out = self.iperf("-u", "-b", "60M", "-l", "1200", seconds=6)
        got = out["end"]["sum"]
        print("UDP: %.2f Mbit/s received, %d of %d lost" % (
            got["bits_per_second"] * (1 - got["lost_percent"] / 100) / 1e6, got["lost_packets"], got["packets"]),
            flush=True)
        assert got["lost_packets"] > 0 and got["lost_percent"] > 40, got
        received = got["bytes"] * (1 - got["lost_percent"] / 100) * 8 / got["seconds"]
        assert received <= 1.15 * 8 * RATE, got

        self.step("the reports reach a notify client with the limit's record")
        assert self.code(5, "config report_interval=1", module=DISPATCH_RL) == 0
        got = self.reports(4)
        assert any([LIMIT_ID, CUSTOMER] in [r[:2] for r in m[1]] for m in got), got

        self.step("the owner's flush is refused; root's flush removes the limit")
        assert self.code(D_ADD, "flush", uid=OWNER_UID, module=DISPATCH_RL) == -EACCES
        assert "Id=%d.%d(" % (CUSTOMER, LIMIT_ID) in self.text(D_GET, "")
        assert self.code(D_ADD, "flush", module=DISPATCH_RL) == 0
        assert "RateLimit Number(normal/perip): 0/0\n" in self.text(D_GET, "")
        bps, _, out = self.settled_tcp(seconds=6, skip=2)
        print("upload after flush: %.2f Mbit/s" % (bps / 1e6), flush=True)
        assert bps > 1.5 * 8 * RATE, [i["sum"]["bits_per_second"] for i in out["intervals"]]

        self.step("a full configuration that does not resend the limit removes it")
        code, ack = self.rl(OP_ADD, conf(CUSTOMER, LIMIT_ID, RATE, CBS))
        assert code == 0, (code, ack)
        assert "RateLimit Number(normal/perip): 1/0\n" in self.text(D_GET, "")
        assert self.imc(FULL_CONFIG_START, b"", IMC_MOD_DATAPATH)[0] == 0
        assert self.imc(FULL_CONFIG_END, b"", IMC_MOD_DATAPATH)[0] == 0
        self.wait("the limit to go", lambda: "RateLimit Number(normal/perip): 0/0\n" in self.text(D_GET, ""), 10)

        self.step("exit leaves nothing behind")
        for p in self.helpers:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.exit_daemon()


if __name__ == "__main__":
    run_scenario(Scenario)

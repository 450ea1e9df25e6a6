#!/usr/bin/python3
"""A 50 MB passive FTP download through the datapath with the application gateways switched on
beside the same download with them off, in one run (a driver, not a Google Benchmark; needs root,
vsftpd and curl).

The fixture of the gateways' end-to-end scenario: the real `quiltnet` in namespace A translates
A's TCP to its peer B to a second address; vsftpd serves the file in B and curl fetches it in A
(EPSV), so the control connection carries the FTP gateway while the data connection is a plain
translated flow. The two arms alternate, five downloads each. Prints each time, the means, the
ratio on / off, the cores and the load average when it started.

    nat_alg_download.py --quiltnet build/quiltnet/quiltnet
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from datapath_e2e import ADDR_A, ADDR_B, LINK_A  # noqa: E402
from nat_alg_e2e import (ARG_NAT_ALG_FTP, GLOBAL_ARG, IMC_MOD_CONN, OP_GLOBAL_ARG, S_ADDR,  # noqa: E402
                         Scenario as GatewayScenario, any_port_rule, snat_rule)
from netns_scenario import run_scenario  # noqa: E402
from rule_e2e import INSERT  # noqa: E402

SIZE = 50 * 1024 * 1024
ROUNDS = 5
ARG_NAT_ALG = 15


class Bench(GatewayScenario):
    def switch(self, port, on):
        typ = ARG_NAT_ALG_FTP if on else ARG_NAT_ALG
        code, _ = self.imc(port, IMC_MOD_CONN, OP_GLOBAL_ARG, GLOBAL_ARG.pack(typ, 4, 1 if on else 0) + bytes(8))
        assert code == 0, code

    def scenario(self):
        cores, load = os.cpu_count(), os.getloadavg()[0]
        port, _ = self.start_datapath()
        self.wait("the rules of the served interface",
                  lambda: any(LINK_A in r for r in self.rules("iptables-save", "mangle")), 10)
        for tool in ("iptables", "ip6tables"):
            for chain in ("INPUT", "OUTPUT"):
                self.a(tool, "-t", "mangle", "-D", chain, "-j", "ACCEPT", check=True)
        self.a("ipset", "add", "qn_whitelist", ADDR_B, check=True)
        self.b("ip", "route", "add", S_ADDR + "/32", "via", ADDR_A, check=True)
        self.a("ip", "addr", "add", S_ADDR + "/32", "dev", "lo", check=True)
        assert self.rule_op(port, 0, INSERT, bytes(any_port_rule(401, 6))) == 0
        assert self.rule_op(port, 1, INSERT, snat_rule(402, 6)) == 0
        root = os.path.join(self.work, "ftproot")
        os.mkdir(root, 0o755)
        with open(os.path.join(root, "file"), "wb") as f:
            f.write(os.urandom(SIZE))
        self.vsftpd(root)
        out = os.path.join(self.work, "got")
        times = {True: [], False: []}
        for _ in range(ROUNDS):
            for on in (False, True):
                self.switch(port, on)
                t = time.monotonic()
                r = self.a("curl", "-sS", "--max-time", "120", "ftp://%s/file" % ADDR_B, "-o", out, timeout=150)
                assert r.returncode == 0 and os.path.getsize(out) == SIZE, (r.returncode, r.stderr)
                times[on].append(time.monotonic() - t)
        for on in (False, True):
            print("gateways %s: %s s" % ("on " if on else "off", " ".join("%.3f" % x for x in times[on])))
        mean = {k: sum(v) / len(v) for k, v in times.items()}
        print("50 MB passive download, mean time on / off = %.3f (on %.3f s, off %.3f s); %d cores, load %.2f"
              % (mean[True] / mean[False], mean[True], mean[False], cores, load))


if __name__ == "__main__":
    run_scenario(Bench)

#!/usr/bin/python3
"""The two-site fixture of the site-to-site scenario, held for the tunnel benchmark: both daemons
up, connection 5 with the given suite and protocol version UP in both sites, LAN addresses 192.168.10.1 (A) and
192.168.20.1 (B) sending to each other through it. Prints one line

    ready <namespace A> <namespace B> <LAN A> <LAN B> <datapath pids, comma-separated>

(after the names of its set-up steps) and holds until its standard input closes, then removes everything. Prints "failed <why>" and
exits 1 when the set-up fails. Needs root.

    tunnel_sites.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver --suite 1 [--version 1]
"""

import argparse
import os
import sys
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from site_to_site_e2e import LAN, Scenario  # noqa: E402


class Fixture(Scenario):
    def hold(self, suite, version):
        self.sites_ready()
        self.add_conns(suite, 1000, version)
        self.both_up()
        pids = []
        for site in self.sites.values():
            pids += [str(p) for p in self.site_procs(site, "quiltnet_datapa")]
        print("ready %s %s %s %s %s" % (self.ns_a, self.ns_b, LAN["A"], LAN["B"], ",".join(pids)), flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--suite", type=int, default=0)
    ap.add_argument("--version", type=int, default=2, choices=(1, 2))
    args = ap.parse_args()
    f = Fixture(args.quiltnet, args.driver)
    rc = 0
    try:
        f.setup()
        f.hold(args.suite, args.version)
    except Exception as e:  # the driver reads why
        traceback.print_exc(file=sys.stderr)
        print("failed %s" % str(e).splitlines()[0][:200] if str(e) else "failed", flush=True)
        rc = 1
    finally:
        f.cleanup()
    sys.exit(rc)

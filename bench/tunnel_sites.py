#!/usr/bin/python3
"""The two-site fixture of the site-to-site scenario, held for the tunnel benchmark: both daemons
up, connection 5 with the given suite and protocol version UP in both sites, LAN addresses 192.168.10.1 (A) and
192.168.20.1 (B) sending to each other through it. Prints one line

    ready <namespace A> <namespace B> <LAN A> <LAN B> <datapath pids, comma-separated>

(after the names of its set-up steps) and holds until its standard input closes, then removes everything. Prints "failed <why>" and
exits 1 when the set-up fails. Needs root.

    tunnel_sites.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver --suite 1 [--version 1]

With --shim, a middle namespace W relays between the sites through wan_shim with --delay-ms each
way and --loss permille both ways (bench/road_fixture.py), and the ready line ends in
"mem=A,B": KiB of resident size each site's datapath grew by per engine tunnel of the connection
between before it was added and once it was UP. --arm plain holds the path with no quiltnet
(the ready line names the sites' own addresses), --arm wireguard-go a wireguard-go tunnel
between the sites instead (its tunnel addresses, its processes, and "mem=" their whole resident
sizes, one tunnel each); without --shim, both run on the sites' own veth pair. With --accelerate the rule that sends the other LAN into the
connection also accelerates its TCP, so that TCP rides the connection's TCP engine tunnel split
by both sites' engines.
"""

import argparse
import os
import sys
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import site_to_site_e2e  # noqa: E402
from site_to_site_e2e import LAN, Scenario  # noqa: E402

sys.path.insert(0, HERE)
from road_fixture import RoadSites, WireGuardGo, ns_pids, rss_kib  # noqa: E402
from datapath_e2e import ADDR_A, ADDR_B  # noqa: E402

# Engine tunnels of the connection in each site: one TCP and one NON-TCP (conn_record).
LTTS_PER_SITE = 2


class Fixture(Scenario):
    def hold(self, suite, version):
        self.sites_ready()
        before = [sum(rss_kib(p) for p in ns_pids(s.ns, "quiltnet_datapa")) for s in self.sites.values()]
        self.add_conns(suite, 1000, version)
        self.both_up()
        pids, grown = [], []
        for site, was in zip(self.sites.values(), before):
            dp = ns_pids(site.ns, "quiltnet_datapa")
            pids += [str(p) for p in dp]
            grown.append((sum(rss_kib(p) for p in dp) - was) / LTTS_PER_SITE)
        extra = " mem=%.0f,%.0f" % tuple(grown) if self.shimmed else ""
        print("ready %s %s %s %s %s%s" % (self.ns_a, self.ns_b, LAN["A"], LAN["B"], ",".join(pids), extra),
              flush=True)
        sys.stdin.read()

    shimmed = False

    def hold_plain(self):
        print("ready %s %s %s %s -" % (self.ns_a, self.ns_b, ADDR_A, ADDR_B), flush=True)
        sys.stdin.read()

    def hold_wireguard(self):
        t = WireGuardGo(self.ns_a, self.ns_b, ADDR_A, ADDR_B)
        try:
            t.start()
            print("ready %s %s %s %s %s mem=%d,%d" % (self.ns_a, self.ns_b, t.inner[0], t.inner[1],
                                                      ",".join(map(str, t.pids)), rss_kib(t.pids[0]),
                                                      rss_kib(t.pids[1])), flush=True)
            sys.stdin.read()
        finally:
            t.stop()


class ShimFixture(Fixture, RoadSites):
    """The same sites with W and wan_shim between them."""

    shimmed = True


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiltnet", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--suite", type=int, default=0)
    ap.add_argument("--version", type=int, default=2, choices=(1, 2))
    ap.add_argument("--shim")
    ap.add_argument("--delay-ms", type=int, default=15)
    ap.add_argument("--loss", type=int, default=0, help="permille, both ways")
    ap.add_argument("--arm", default="quiltnet", choices=("quiltnet", "plain", "wireguard-go"))
    ap.add_argument("--accelerate", action="store_true",
                    help="the rule sending the other LAN to the connection also accelerates its TCP")
    args = ap.parse_args()
    if args.accelerate:
        plain_rule = site_to_site_e2e.conn_rule

        def accelerated_rule(rule_id, dst):
            r = bytearray(plain_rule(rule_id, dst))
            r[14600] |= 0x04  # the rule's action flags: accelerate
            return bytes(r)

        site_to_site_e2e.conn_rule = accelerated_rule
    if args.shim:
        f = ShimFixture(args.quiltnet, args.driver, args.shim)
    else:
        f = Fixture(args.quiltnet, args.driver)
    rc = 0
    try:
        f.setup()
        if args.shim:
            f.shim(args.delay_ms, args.loss)
        if args.arm == "plain":
            f.hold_plain()
        elif args.arm == "wireguard-go":
            f.hold_wireguard()
        else:
            f.hold(args.suite, args.version)
    except Exception as e:  # the driver reads why
        traceback.print_exc(file=sys.stderr)
        print("failed %s" % str(e).splitlines()[0][:200] if str(e) else "failed", flush=True)
        rc = 1
    finally:
        f.cleanup()
    sys.exit(rc)

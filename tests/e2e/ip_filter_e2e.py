#!/usr/bin/python3
"""End-to-end scenario of the IP filter file at the agent's start.

Runs the real `quiltnet` service daemon in a network namespace of its own with the stand-in GUI.
Without `filterConfig.conf` the start answers the reason and no agent runs; with a file, the
agent hands both filters to the datapath, whose kernel sets in the namespace then hold exactly
the file's entries; a file that goes bad before the agent is restarted gives one refusal line and
no restart storm; the mended file's list replaces the old one in the running datapath. Every state is polled for with a deadline; everything made is removed at the
end, also on failure. Needs root; exits 77 (skipped) without it.

    ip_filter_e2e.py --quiltnet build/quiltnet/quiltnet
"""

import json
import os
import signal
import time

from netns_scenario import NetnsScenario, run_scenario

REFUSED = "configuration refused: "
QUIET_S = 15


class Scenario(NetnsScenario):
    def __init__(self, quiltnet):
        self.ns = "qn_e2e_ipf_%d" % os.getpid()
        super().__init__(quiltnet, [self.ns], "qn_e2e_ipf.", 1)

    def q(self, *args, timeout=40):
        return self.run(self.netns_exec(self.ns) + [self.quiltnet] + list(args), timeout=timeout)

    def start(self):
        return self.q("-S", "SN-ipf", "-T", "tok-ipf", "-D", "start")

    def agents(self):
        return self.programs(self.ns, lambda p: p[3] == "quiltnet_agent")

    def members(self, name):
        r = self.run(self.netns_exec(self.ns) + ["ipset", "list", name])
        if r.returncode != 0:
            return None
        lines = r.stdout.splitlines()
        if "Members:" not in lines:
            return None
        out = set()
        for l in lines[lines.index("Members:") + 1:]:
            l = l.strip()
            if l:
                # A host entry is listed without its prefix length.
                host = "/128" if ":" in l else "/32"
                out.add(l[:-len(host)] if l.endswith(host) else l)
        return out

    def filter_file(self, content):
        path = os.path.join(self.work, "filterConfig.conf")
        if os.path.lexists(path):
            os.unlink(path)
        if content is not None:
            with open(path, "w") as f:
                f.write(content if isinstance(content, str) else json.dumps(content))

    def refusals(self):
        # The daemon refuses a start in its own log; an agent that refuses at its start says so in
        # the agent's log.
        return sum(self.log(name).count(REFUSED) for name in ("quiltnet_serviced.log", "qn_agent.log"))

    def stays(self, what, cond, seconds):
        """Checks cond again and again for the given time: it must hold throughout."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            assert cond(), what
            time.sleep(0.5)

    def setup(self):
        super().setup()
        self.write_agent_conf("clientMode=0\n")

    def scenario(self):
        self.step("without filterConfig.conf the start answers the reason and starts nothing")
        self.filter_file(None)
        r = self.q("-p", self.work)
        assert r.returncode == 0, r
        r = self.wait("the daemon's answer", lambda: (lambda r: r if "refused" in r.stdout + r.stderr else None)(
            self.start()), 10)
        assert r.returncode != 0, r
        assert "filterConfig.conf: missing" in r.stdout + r.stderr, r
        self.stays("no agent runs after a refused start", lambda: not self.agents(), QUIET_S)
        base = self.refusals()

        self.step("a valid file: the datapath's kernel sets hold exactly its entries")
        self.filter_file({"ipSetMode": 0, "whiteIpSet": ["10.1.0.0/16", "192.0.2.1", "198.51.100.0/0x18"],
                          "whiteIpv6Set": ["2001:db8::/32"], "blackIpSet": ["203.0.113.7"],
                          "blackIpv6Set": ["2001:db8:1::1"], "ignored": True})
        r = self.start()
        assert r.returncode == 0, r
        self.wait("the inclusive set",
                  lambda: self.members("qn_whitelist") == {"10.1.0.0/16", "192.0.2.1", "198.51.100.0/24"}, 30)
        assert self.members("qn_whitelistv6") == {"2001:db8::/32"}, self.members("qn_whitelistv6")
        self.wait("the exclusive set", lambda: self.members("qn_blacklist") == {"203.0.113.7"}, 10)
        assert self.members("qn_blacklistv6") == {"2001:db8:1::1"}, self.members("qn_blacklistv6")
        assert self.refusals() == base

        self.step("the file goes bad before the agent is restarted: one refusal, no storm")
        pid = self.wait("the agent", lambda: self.agents()[0][0] if len(self.agents()) == 1 else None, 15)
        self.filter_file({"ipSetMode": 1, "whiteIpSet": ["10.0.0.0/33"]})
        os.kill(pid, signal.SIGKILL)
        self.wait("the restarted agent's refusal", lambda: self.refusals() == base + 1, 60)
        assert "whiteIpSet[0] \"10.0.0.0/33\": prefix length" in self.log("qn_agent.log")
        self.wait("the refusing agent gone", lambda: not self.agents(), 15)
        self.stays("no agent restart after a refusal", lambda: not self.agents() and self.refusals() == base + 1,
                   QUIET_S)

        self.step("the next start after the file is mended runs the agent again")
        self.filter_file({"ipSetMode": 1, "whiteIpSet": ["192.0.2.9"]})
        r = self.start()
        assert r.returncode == 0, r
        self.wait("the agent", lambda: self.agents(), 15)
        # The datapath ran on: the new list replaces the old one, which steers no network any more.
        self.wait("the inclusive sets hold the new file's entries alone",
                  lambda: self.members("qn_whitelist") == {"192.0.2.9"}, 30)
        assert self.members("qn_whitelistv6") == set(), self.members("qn_whitelistv6")
        # Inclusive-only: the exclusive list of the earlier file no longer keeps anything out.
        self.wait("the exclusive sets emptied", lambda: self.members("qn_blacklist") == set(), 10)
        assert self.members("qn_blacklistv6") == set(), self.members("qn_blacklistv6")

        self.step("an inclusive list of IPv6 entries alone replaces the IPv4 one")
        pid = self.wait("the agent", lambda: self.agents()[0][0] if len(self.agents()) == 1 else None, 15)
        self.filter_file({"ipSetMode": 0, "whiteIpSet": [], "whiteIpv6Set": ["2001:db8:2::/48"],
                          "blackIpv6Set": ["2001:db8:2::1"]})
        os.kill(pid, signal.SIGKILL)
        self.wait("the restarted agent's IPv6 inclusive list",
                  lambda: self.members("qn_whitelistv6") == {"2001:db8:2::/48"}, 60)
        self.wait("the IPv4 inclusive set emptied", lambda: self.members("qn_whitelist") == set(), 10)
        self.wait("the IPv6 exclusive list", lambda: self.members("qn_blacklistv6") == {"2001:db8:2::1"}, 10)
        assert self.refusals() == base + 1

        r = self.q("-D", "exit")
        assert r.returncode == 0, r


if __name__ == "__main__":
    run_scenario(Scenario)

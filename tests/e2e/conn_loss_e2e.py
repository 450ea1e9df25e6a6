#!/usr/bin/python3
"""End-to-end scenario of a connection on a lossy path and of a host on its path that replays what it
reads, on the sites and bridge of wan_nat_e2e.py without its NAT: A's wire reaches the bridge through
wan_shim, link 7 (A initiator, B responder, time-out 5 s), connection 5 over it with ESP suite 3 (A
active, B passive, keep-alive 1 s, time-out 3 s), pings through it.

For version 2, then for connection 5 anew in version 1:
- over the wire as it is, then over one of 150 ms and one of 500 ms round trip (half of it each
  way), the shim takes away two consecutive keep-alives of A (the 6th and 7th it sees; on a
  delayed wire the 16th and 17th, once the connection measured the new round trip), then two
  consecutive echoes of B (counted the same way): A asks again for each echo that does not come
  back in time, so neither site gets a notice of connection 5 (a keep-alive time-out, a DOWN)
  while its time-out passes twice over, the connection stays UP at both and pings cross;
- the shim sends every keep-alive and echo again 8 times, a second apart (a host on the path that
  replays what it read), while the connection carries pings: nothing changes; then connection 5 is
  deleted at A only, so that link 7 stays UP and A's last keep-alives go on arriving at B as replays
  for 8 s: B's connection 5 times out within its time-out and 2 s of the deletion (every replayed
  keep-alive refused, rx_conn_unbelieved_drop), and reports no UP while the replays go on.
Needs root; exits 77 (skipped) without it.

    conn_loss_e2e.py --quiltnet build/quiltnet/quiltnet --driver build/tests/stubs/qn_agent_driver \\
        --shim build/tests/stubs/wan_shim
"""

import json
import queue
import threading
import time

from datapath_e2e import LINK_A
from netns_scenario import run_scenario
from site_to_site_e2e import LAN
from tunnel_link_e2e import DISPATCH_MOD_QNCONN, TYPE_STATE, notice
from wan_nat_e2e import SHIM_A, Scenario as NatScenario
from wan_stranger_e2e import LABEL, PORT

SUITE, TIMEOUT = 3, 3
CONN_UP, CONN_KA_TIMEOUT = 0, 2
REPLAYS = 8
# The round trips of the wire the losses are taken on (ms).
ROUND_TRIPS = (0, 150, 500)


class Scenario(NatScenario):
    def __init__(self, quiltnet, driver, shim):
        super().__init__(quiltnet, driver, shim)
        self.shim_lines = queue.Queue()

    def relay(self, *options):
        """(Re)starts the relay of A's wire with the options given; its lines go to shim_lines."""
        if self.shim_proc is not None:
            self.shim_proc.terminate()
            self.shim_proc.wait(timeout=20)
        self.shim_proc = self.spawn(["ip", "netns", "exec", self.ns_w], self.shim_path, "--if-a", "w" + LINK_A,
                                    "--if-b", SHIM_A, *options)
        assert self.shim_proc.stdout.readline().strip() == "ready", "wan_shim"
        lines = queue.Queue()
        proc = self.shim_proc

        def read():
            for line in proc.stdout:
                lines.put(line.strip())
        threading.Thread(target=read, daemon=True).start()
        self.shim_lines = lines

    def dropped(self, want, timeout):
        """Waits for the shim's lines telling each keep-alive of want ("ab 6", ...) taken away."""
        seen = set()
        end = time.monotonic() + timeout
        while not set(want) <= seen:
            left = end - time.monotonic()
            assert left > 0, ("the shim took away", sorted(seen), "not", want)
            try:
                line = self.shim_lines.get(timeout=left)
            except queue.Empty:
                continue
            if line.startswith("ka-dropped "):
                seen.add(line[len("ka-dropped "):])
        return seen

    def conn_notices_now(self, site):
        """The notices of connection 5 that reached the site's notify client so far: (time, type)."""
        lines = self.stamp_lines(site.listener)
        out = []
        while True:
            try:
                at, line = lines.get_nowait()
            except queue.Empty:
                return out
            assert line, "%s's notify client ended" % site.name
            msg = json.loads(line)
            if "frame" not in msg or tuple(msg["frame"][:2]) != (DISPATCH_MOD_QNCONN, TYPE_STATE):
                continue
            t, cid, _ = notice(bytes.fromhex(msg["frame"][2]))
            if cid == LABEL and t < 32:
                out.append((at, t))

    def conn_state(self, site):
        text = self.text(site, 16)
        return text.split("State: ", 1)[1].split()[0] if "State: " in text else "?"

    def connection_up(self, version, stamp):
        self.step("connection 5 in version %d with ESP suite %d in both sites; CONN_UP from both; pings through it"
                  % (version, SUITE))
        self.add_conns(SUITE, stamp, version)
        self.both_up()
        self.wait("pings through connection 5", lambda: self.pings(5, "0.1") == 5, 20)

    def losses(self, version, rtt):
        a, b = self.sites["A"], self.sites["B"]
        self.step("version %d, a wire of %d ms round trip: the shim takes away two consecutive keep-alives of A, "
                  "then two consecutive echoes of B" % (version, rtt))
        # On a delayed wire the first keep-alives measure the new round trip (and draw a
        # re-measurement's): the ones taken away come once it is measured.
        skip = 5 if rtt == 0 else 15
        self.relay("--delay-ab", str(rtt // 2), "--delay-ba", str(rtt - rtt // 2),
                   "--drop-ka-ab", "%d,%d,2" % (PORT, skip), "--drop-ka-ba", "%d,%d,2" % (PORT, skip))
        for site in (a, b):
            self.conn_notices_now(site)
        want = ["%s %d" % (d, skip + k) for d in ("ab", "ba") for k in (1, 2)]
        taken = self.dropped(want, 30 + 2 * skip)
        # Its time-out twice over after the last one taken away.
        time.sleep(2 * TIMEOUT)
        notices = {site.name: self.conn_notices_now(site) for site in (a, b)}
        states = {site.name: self.conn_state(site) for site in (a, b)}
        got = self.pings(20, "0.05")
        print("version %d, round trip %d ms: taken away %s; notices %s; states %s; %d of 20 pings" % (
            version, rtt, sorted(taken), notices, states, got), flush=True)
        assert notices == {"A": [], "B": []}, notices
        assert states == {"A": "UP", "B": "UP"}, states
        assert got >= 18, got

    def replays(self, version, stamp):
        a, b = self.sites["A"], self.sites["B"]
        self.step("version %d: every keep-alive and echo replayed %d times a second apart; then connection 5 "
                  "deleted at A only" % (version, REPLAYS))
        self.relay("--replay-ka-ab", "%d,1000,%d" % (PORT, REPLAYS), "--replay-ka-ba", "%d,1000,%d" % (PORT, REPLAYS))
        for site in (a, b):
            self.conn_notices_now(site)
        got = self.pings(40, "0.1")
        notices = {site.name: self.conn_notices_now(site) for site in (a, b)}
        assert got >= 38 and notices == {"A": [], "B": []}, (got, notices)
        refused = self.counter(b, "rx_conn_unbelieved_drop")
        deleted = time.monotonic()
        self.del_conns(stamp + 1, names=("A",))
        seen = []

        def timed_out():
            seen.extend(self.conn_notices_now(b))
            return any(t == CONN_KA_TIMEOUT for _, t in seen)
        self.wait("B's keep-alive time-out of connection 5", timed_out, TIMEOUT + 2)
        at = [t_at for t_at, t in seen if t == CONN_KA_TIMEOUT][0]
        # The replays go on for REPLAYS s after the deletion: B reports no UP meanwhile.
        time.sleep(max(0.0, deleted + REPLAYS + 1 - time.monotonic()))
        seen.extend(self.conn_notices_now(b))
        refused = self.counter(b, "rx_conn_unbelieved_drop") - refused
        print("version %d: B's time-out %.1f s after the deletion; B's notices %s; %d replays refused" % (
            version, at - deleted, [t for _, t in seen], refused), flush=True)
        assert CONN_UP not in [t for _, t in seen], seen
        assert refused > 0, refused

    def scenario(self):
        started = time.monotonic()
        self.relay()
        self.sites_ready()
        for version, stamp in ((2, 2000), (1, 3000)):
            self.connection_up(version, stamp)
            for rtt in ROUND_TRIPS:
                self.losses(version, rtt)
            self.replays(version, stamp)
            self.relay()
            self.step("connection 5 deleted at B too")
            self.del_conns(stamp + 2, names=("B",))
            self.wait("no pings through the deleted connection", lambda: self.pings(3, "0.1") == 0, 10)
        print("scenario: %.0f s" % (time.monotonic() - started), flush=True)


if __name__ == "__main__":
    run_scenario(Scenario, paths=("driver", "shim"))

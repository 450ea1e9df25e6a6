#!/usr/bin/python3
"""End-to-end scenario of the controller's link tasks through the real daemon, agent and datapath.

Runs the real service daemon in a network namespace with the stand-in GUI and the stand-in comm
server over the legacy transport (the set-up of controller_link_e2e.py). The controller sends,
one task per request, the address of a point of presence (category 4, the link IP table) and
then two links to it (category 5): link 7 where this client initiates and link 8 where it
responds. Each task's result comes back in ConfigureReply_C2O; the datapath's link list (IMC
module 3 op 17) then holds both links with the ports, peer site and keep-alive values the tasks
gave, the initiator with the point of presence's address as its peer. A second controller
connection deletes link 8: the list keeps link 7 alone. Needs root; exits 77 (skipped) without
it.

    agent_links_e2e.py --quiltnet Q --server tests/stubs/comm_server_standin.py --py DIR
"""

import ipaddress
import json
import struct

from controller_link_e2e import SERIAL, TOKEN, Scenario as LinkScenario, run_link_scenario
from datapath_e2e import CHANNELS

IMC_QNCONN, GET_LINK_ALL = 3, 17
LINK_INFO = 136
FIRST_TID = 900
POP_SITE, POP_ADDR = 5, "10.40.0.2"


def v4(text):
    return int(ipaddress.IPv4Address(text))


def link(link_id, port, role):
    """A C2P link between WAN 2 of this client (customer 1000, client 42) and the point of
    presence; role 0: this client initiates, 1: it responds."""
    me = {"customerId": 1000, "clientId": 42, "wanId": 2, "port": port}
    pop = {"customerId": 0, "clientId": POP_SITE, "wanId": 0, "port": port + 100}
    return {"linkId": link_id, "linkType": 2, "initiator": pop if role else me, "responder": me if role else pop,
            "role": role, "kaItv": 2, "kaTimeout": 9, "protoVersion": 2}


TASKS = [
    ("the address of the point of presence",
     {"category": 4, "method": 1, "linkIpTable": [{"customerId": 0, "clientId": POP_SITE, "wanId": 0,
                                                   "ip": v4(POP_ADDR)}]}, 0),
    ("link 7, initiated here", {"category": 5, "method": 1, "link": [link(7, 4790, 0)]}, 0),
    ("link 8, answered here", {"category": 5, "method": 1, "link": [link(8, 4791, 1)]}, 0),
]


class Scenario(LinkScenario):
    def __init__(self, quiltnet, server, py):
        super().__init__(quiltnet, server, py)
        self.imc_port = None

    def links(self):
        """{link id: (flags, local port, peer port, peer site, keep-alive interval, time-out, peer
        address)} of the datapath's link list."""
        r = self.run(self.in_ns(CHANNELS + ["imc", str(self.imc_port), str(IMC_QNCONN), str(GET_LINK_ALL)]),
                     timeout=20)
        assert r.returncode == 0, r.stderr
        got = json.loads(r.stdout)["reply"]
        assert got is not None and got[0] == 0, got
        data = bytes.fromhex(got[1])
        count = struct.unpack_from("<I", data, 4)[0]
        out = {}
        for i in range(count):
            rec = 20 + LINK_INFO * i
            peer = ipaddress.IPv4Address(struct.unpack_from("<I", data, rec + 20)[0])
            conf = rec + 44
            word, flags = struct.unpack_from("<IB", data, conf)
            lport, pport, site = struct.unpack_from("<HHI", data, conf + 24)
            itv, tmo = struct.unpack_from("<BB", data, conf + 36)
            out[word >> 8] = (flags, lport, pport, site, itv, tmo, str(peer))
        return out

    def send_tasks(self, tasks, first_tid):
        script = []
        for i, task in enumerate(tasks):
            tid = first_tid + i
            script += [{"send": {"type": 1, "envelope": {"transactionId": tid, "businessKey": "bk-%d" % tid,
                                                         "msgBase": {"configure": {"tasks": [task]}}}}},
                       {"expect": 2}]
        return script

    def results(self, whats, first_tid):
        for i, what in enumerate(whats):
            tid = first_tid + i
            f = self.next_event(lambda e: e["event"] == "frame" and e["type"] == 2 and e["transaction_id"] == tid,
                                30, "the reply to %d (%s)" % (tid, what))
            yield what, f["envelope"]["msgBase"]["configureReply"]["results"]

    def scenario(self):
        self.step("the daemon and the agent start; the comm server sends the link tasks one by one")
        self.start_server(self.send_tasks([t for _, t, _ in TASKS], FIRST_TID))
        self.start_daemon_agent(SERIAL, TOKEN)
        _, _, self.imc_port = self.served_ports("the ports in the log")
        self.frame(401, 30, "the login")

        self.step("each task's result in its ConfigureReply_C2O")
        for (what, got), (_, _, want) in zip(self.results([w for w, _, _ in TASKS], FIRST_TID), TASKS):
            print("    %s: %r" % (what, got), flush=True)
            assert got == [want], (what, got)

        self.step("the datapath's link list holds both links as the tasks gave them")
        links = self.wait("both links", lambda: (lambda l: l if sorted(l) == [7, 8] else None)(self.links()), 10)
        print("    links: %r" % links, flush=True)
        c2p, responder, leased = 1 << 2, 1, 0x40
        # Initiator: this client's port locally, the point of presence's as the peer's, its
        # address from the link IP table. Responder of a C2P link on a client with a customer
        # id: leased, its peer unknown until a request comes.
        assert links[7] == (c2p, 4790, 4890, POP_SITE, 2, 9, POP_ADDR), links[7]
        assert links[8] == (c2p | responder | leased, 4791, 4891, POP_SITE, 2, 9, "0.0.0.0"), links[8]

        self.step("a second controller connection deletes link 8; link 7 stays")
        self.restart_server(self.send_tasks([{"category": 5, "method": 3, "link": [link(8, 4791, 1)]}],
                                            FIRST_TID + 50))
        self.frame(401, 60, "the login on the new connection")
        for what, got in self.results(["link 8's delete"], FIRST_TID + 50):
            assert got == [0], (what, got)
        self.wait("link 8 gone", lambda: sorted(self.links()) == [7], 10)

        r = self.q("-D", "exit")
        assert r.returncode == 0, r


if __name__ == "__main__":
    run_link_scenario(Scenario)

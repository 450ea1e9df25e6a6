# Who speaks for a link, against an adversary, at both ends: responders' rightful peers as real
# initiator sites of their own (each a net with its own links, connections and keys, behind a NAT
# that moves, restarts and falls silent, past its time-out too), initiators and their rightful
# responders, a third party with bursts of requests, echoes and forgeries toward either end, from
# sources of its own, from ports of its own behind a peer's NAT and from a thousand ports at once,
# flooders of the plain budgets in a rightful end's exact source, link updates and restarts, and
# connections and keys that reach the two ends at different times; the links' intervals, time-outs
# and suites as the controller may configure them, a third site with keys of its own, a connection
# over each link, a holder without proof, a host on the path (one that relays a site's proofs
# too), earlier builds (with neither trailer nor MAC). tests/fuzz/adversary_findings/README.md
# names each input that showed a fault: one whose mend is under way runs in the seed corpus and
# stops there until the mend lands; the others wait in that folder.
qn_fuzz_target(link_peer_adversary SOURCE ${CMAKE_CURRENT_LIST_DIR}/link_peer_adversary_fuzz.cpp LIBS qnconn)

# Who speaks for a link, against an adversary, at both ends: responders' rightful peers as real
# initiator sites of their own (each a net with its own links, connections and keys, behind a NAT
# that moves, restarts and falls silent), initiators and their rightful responders, a third party
# with bursts of requests, echoes and forgeries toward either end, from sources of its own and
# from ports of its own behind a peer's NAT, link updates and restarts, and connections and keys
# that reach the two ends at different times; the links' intervals, time-outs and suites as the
# controller may configure them, a third site with keys of its own, a connection over each link, a
# holder without proof, a host on the path, earlier builds (with neither trailer nor MAC). Inputs
# that show a property the datapath does not hold yet stay out of the seed corpus, in
# tests/fuzz/adversary_findings/ (its README names each).
qn_fuzz_target(link_peer_adversary SOURCE ${CMAKE_CURRENT_LIST_DIR}/link_peer_adversary_fuzz.cpp LIBS qnconn)

# Who speaks for a link, against an adversary, at both ends: responders' rightful peers as real
# initiator sites of their own (each a net with its own links, connections and keys, behind a NAT
# that moves, restarts and falls silent), initiators and their rightful responders, a third party
# with bursts of requests, echoes and forgeries toward either end, from sources of its own and
# from ports of its own behind a peer's NAT, link updates and restarts, and connections and keys
# that reach the two ends at different times.
qn_fuzz_target(link_peer_adversary SOURCE ${CMAKE_CURRENT_LIST_DIR}/link_peer_adversary_fuzz.cpp LIBS qnconn)

# Who speaks for a link, against an adversary, at both ends: responders' rightful peers that move,
# restart and fall silent, initiators and their rightful responders, a third party with bursts of
# requests, echoes and forgeries toward either end, link updates and restarts, and new keys.
qn_fuzz_target(link_peer_adversary SOURCE ${CMAKE_CURRENT_LIST_DIR}/link_peer_adversary_fuzz.cpp LIBS qnconn)

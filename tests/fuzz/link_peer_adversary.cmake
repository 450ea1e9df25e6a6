# Who speaks for a responder link, against an adversary: rightful peers that move, restart and
# fall silent, a third party with bursts of requests, echoes and forgeries, and link updates.
qn_fuzz_target(link_peer_adversary SOURCE ${CMAKE_CURRENT_LIST_DIR}/link_peer_adversary_fuzz.cpp LIBS qnconn)

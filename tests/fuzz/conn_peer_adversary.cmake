# Who speaks for a connection, against an adversary, at both ends: two sites, each a net of its own
# with real link, host and connection tables, the active and passive ends of connections of every
# configuration the datapath accepts between them, the network between them with its delays and
# losses, a third party off the path that forges in either end's name, a host on the path that
# reads, replays and answers, and ends that are deleted, restarted or fall silent.
qn_fuzz_target(conn_peer_adversary SOURCE ${CMAKE_CURRENT_LIST_DIR}/conn_peer_adversary_fuzz.cpp LIBS qnconn)

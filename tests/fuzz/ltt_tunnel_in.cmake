# Arbitrary tunnel segments into an established tunnel of a real engine pair.
qn_fuzz_target(ltt_tunnel_in SOURCE ${CMAKE_CURRENT_LIST_DIR}/ltt_tunnel_in_fuzz.cpp LIBS engine)

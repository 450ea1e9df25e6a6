# Arbitrary tunnel segments and datagrams at a real engine pair's version 1 tunnel.
qn_fuzz_target(ltt_v1_in SOURCE ${CMAKE_CURRENT_LIST_DIR}/ltt_v1_in_fuzz.cpp LIBS engine)

# A tunnel's record stream cut into arbitrary segments, in order and skipped ahead.
qn_fuzz_target(ltt_rx SOURCE ${CMAKE_CURRENT_LIST_DIR}/ltt_rx_fuzz.cpp LIBS engine)

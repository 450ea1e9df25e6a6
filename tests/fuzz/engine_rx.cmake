qn_fuzz_target(engine_rx SOURCE ${CMAKE_CURRENT_LIST_DIR}/engine_rx_fuzz.cpp LIBS engine)

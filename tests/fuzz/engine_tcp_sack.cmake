qn_fuzz_target(engine_tcp_sack SOURCE ${CMAKE_CURRENT_LIST_DIR}/engine_tcp_sack_fuzz.cpp LIBS engine)

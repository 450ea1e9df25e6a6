qn_fuzz_target(engine_tcp SOURCE ${CMAKE_CURRENT_LIST_DIR}/engine_tcp_fuzz.cpp LIBS engine)

qn_fuzz_target(engine_in SOURCE ${CMAKE_CURRENT_LIST_DIR}/engine_in_fuzz.cpp LIBS qnconn)

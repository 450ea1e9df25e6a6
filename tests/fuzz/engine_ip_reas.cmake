qn_fuzz_target(engine_ip_reas SOURCE ${CMAKE_CURRENT_LIST_DIR}/engine_ip_reas_fuzz.cpp LIBS engine)

qn_fuzz_target(engine_pmtu_icmp SOURCE ${CMAKE_CURRENT_LIST_DIR}/engine_pmtu_icmp_fuzz.cpp LIBS engine)

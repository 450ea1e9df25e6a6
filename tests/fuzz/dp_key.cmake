qn_fuzz_target(dp_key SOURCE ${CMAKE_CURRENT_LIST_DIR}/dp_key_fuzz.cpp LIBS qnconn)

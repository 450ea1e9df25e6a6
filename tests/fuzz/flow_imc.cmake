qn_fuzz_target(flow_imc SOURCE ${CMAKE_CURRENT_LIST_DIR}/flow_imc_fuzz.cpp LIBS qnconn)

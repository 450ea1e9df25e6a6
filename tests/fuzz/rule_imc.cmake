qn_fuzz_target(rule_imc SOURCE ${CMAKE_CURRENT_LIST_DIR}/rule_imc_fuzz.cpp LIBS qnconn)

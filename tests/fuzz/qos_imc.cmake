qn_fuzz_target(qos_imc SOURCE ${CMAKE_CURRENT_LIST_DIR}/qos_imc_fuzz.cpp LIBS qnconn)

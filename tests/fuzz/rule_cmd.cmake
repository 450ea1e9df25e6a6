qn_fuzz_target(rule_cmd SOURCE ${CMAKE_CURRENT_LIST_DIR}/rule_cmd_fuzz.cpp LIBS qnconn)

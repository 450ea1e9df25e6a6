qn_fuzz_target(rule_dns_lookup SOURCE ${CMAKE_CURRENT_LIST_DIR}/rule_dns_lookup_fuzz.cpp LIBS qnconn)

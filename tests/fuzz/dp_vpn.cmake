qn_fuzz_target(dp_vpn SOURCE ${CMAKE_CURRENT_LIST_DIR}/dp_vpn_fuzz.cpp LIBS qnconn)

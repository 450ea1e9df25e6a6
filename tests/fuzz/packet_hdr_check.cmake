qn_fuzz_target(packet_hdr_check SOURCE ${CMAKE_CURRENT_LIST_DIR}/packet_hdr_check.cpp LIBS tessel)

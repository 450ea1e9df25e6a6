qn_fuzz_target(addr_text SOURCE ${CMAKE_CURRENT_LIST_DIR}/addr_text.cpp LIBS tessel)

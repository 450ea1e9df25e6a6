qn_fuzz_target(processor_cmd SOURCE ${CMAKE_CURRENT_LIST_DIR}/processor_cmd.cpp LIBS qnconn tessel)

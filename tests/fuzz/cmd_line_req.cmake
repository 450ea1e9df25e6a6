# The agent command line's request header and payload, as its server reads them.
qn_fuzz_target(cmd_line_req SOURCE ${CMAKE_CURRENT_LIST_DIR}/cmd_line_req_fuzz.cpp LIBS cpe_agent tessel)

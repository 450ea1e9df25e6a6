# NetAddr and Range fields of controller messages converted into configuration records.
qn_fuzz_target(net_addr SOURCE ${CMAKE_CURRENT_LIST_DIR}/net_addr_fuzz.cpp LIBS cpe_agent)

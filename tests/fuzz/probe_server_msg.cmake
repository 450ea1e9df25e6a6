# The emulations' receive path: what the probe server sends, checked, unframed and dispatched.
qn_fuzz_target(probe_server_msg SOURCE ${CMAKE_CURRENT_LIST_DIR}/probe_server_msg_fuzz.cpp LIBS cpe_agent)

# Datagrams of the configuration tool, through the server's frame checks into the receive path.
qn_fuzz_target(config_tool_frame SOURCE ${CMAKE_CURRENT_LIST_DIR}/config_tool_frame_fuzz.cpp LIBS cpe_agent)

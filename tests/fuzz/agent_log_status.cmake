# The log-module change texts of the agent's command line.
qn_fuzz_target(agent_log_status SOURCE ${CMAKE_CURRENT_LIST_DIR}/agent_log_status_fuzz.cpp LIBS librtc tessel)

# filterConfig.conf as the agent reads it, from arbitrary bytes.
qn_fuzz_target(ip_filter_conf SOURCE ${CMAKE_CURRENT_LIST_DIR}/ip_filter_conf_fuzz.cpp LIBS cpe_agent)

# zovorivu.conf as the agent reads it, from arbitrary bytes.
qn_fuzz_target(base_conf SOURCE ${CMAKE_CURRENT_LIST_DIR}/base_conf_fuzz.cpp LIBS cpe_agent)

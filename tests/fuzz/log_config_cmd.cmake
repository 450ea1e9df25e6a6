qn_fuzz_target(log_config_cmd SOURCE ${CMAKE_CURRENT_LIST_DIR}/log_config_cmd.cpp LIBS tessel)

qn_fuzz_target(se_inject_keys SOURCE ${CMAKE_CURRENT_LIST_DIR}/se_inject_keys_fuzz.cpp LIBS securityengine)

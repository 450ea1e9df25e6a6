qn_fuzz_target(key_file SOURCE ${CMAKE_CURRENT_LIST_DIR}/key_file_fuzz.cpp LIBS securityengine)

qn_fuzz_target(sm2_decrypt SOURCE ${CMAKE_CURRENT_LIST_DIR}/sm2_decrypt_fuzz.cpp LIBS securityengine)

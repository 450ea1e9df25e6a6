qn_fuzz_target(sm4_hmac_decrypt SOURCE ${CMAKE_CURRENT_LIST_DIR}/sm4_hmac_decrypt_fuzz.cpp LIBS securityengine)

qn_fuzz_target(card_session SOURCE ${CMAKE_CURRENT_LIST_DIR}/card_session_fuzz.cpp LIBS securityengine)

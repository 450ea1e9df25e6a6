qn_fuzz_target(engine_text SOURCE ${CMAKE_CURRENT_LIST_DIR}/engine_text_fuzz.cpp LIBS engine)

qn_fuzz_target(text_parsers SOURCE ${CMAKE_CURRENT_LIST_DIR}/text_parsers.cpp LIBS tessel)

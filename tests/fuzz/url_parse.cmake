qn_fuzz_target(url_parse SOURCE ${CMAKE_CURRENT_LIST_DIR}/url_parse_fuzz.cpp LIBS qnconn)

# The tunnel layer's text converters (tunnel, host, link) and dispatch module 2's handler on
# arbitrary texts.
qn_fuzz_target(conn_text SOURCE ${CMAKE_CURRENT_LIST_DIR}/conn_text_fuzz.cpp LIBS qnconn)

# The tunnel receive entry and the version-2 chain on arbitrary UDP payloads behind a tunnel port.
qn_fuzz_target(conn_v2_rx SOURCE ${CMAKE_CURRENT_LIST_DIR}/conn_v2_rx_fuzz.cpp LIBS qnconn)

# The ESP hooks on arbitrary IP packets of an encrypted tunnel (suites 2, 3 and 4), both ways.
qn_fuzz_target(conn_esp_rx SOURCE ${CMAKE_CURRENT_LIST_DIR}/conn_esp_rx_fuzz.cpp LIBS qnconn)

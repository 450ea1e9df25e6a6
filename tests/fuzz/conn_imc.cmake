# IMC module 3's handler (host interfaces, links, connections, global arguments) on arbitrary
# operations and records.
qn_fuzz_target(conn_imc SOURCE ${CMAKE_CURRENT_LIST_DIR}/conn_imc_fuzz.cpp LIBS qnconn)

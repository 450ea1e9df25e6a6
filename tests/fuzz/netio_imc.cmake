# IMC module 5 (NETIO) handler over arbitrary operations and records.
qn_fuzz_target(netio_imc SOURCE ${CMAKE_CURRENT_LIST_DIR}/netio_imc.cpp LIBS qnconn)

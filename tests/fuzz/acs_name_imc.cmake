# IMC module 6's handler (access names) over arbitrary operation codes, records and batches.
qn_fuzz_target(acs_name_imc SOURCE ${CMAKE_CURRENT_LIST_DIR}/acs_name_imc.cpp LIBS qnconn)

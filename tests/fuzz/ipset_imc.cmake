# IMC module 7's handler over arbitrary operation codes and records.
qn_fuzz_target(ipset_imc SOURCE ${CMAKE_CURRENT_LIST_DIR}/ipset_imc.cpp LIBS ipset)

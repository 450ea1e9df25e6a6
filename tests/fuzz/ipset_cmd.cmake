# The set text command language: one line parsed and, unless it asks for a difference, run.
qn_fuzz_target(ipset_cmd SOURCE ${CMAKE_CURRENT_LIST_DIR}/ipset_cmd.cpp LIBS ipset)

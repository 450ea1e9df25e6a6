# The probe mode (IMC 17), policy-probe (IMC 23) and engine (IMC 8) handlers, the engine settings
# (dispatch 7) and keepalive (dispatch 13) handlers, and the two probe command parsers.
qn_fuzz_target(probe_engine_handlers SOURCE ${CMAKE_CURRENT_LIST_DIR}/probe_engine_handlers_fuzz.cpp LIBS qnconn)

# The probe engine's direct resolution: the walk of a resolver's reply.
qn_fuzz_target(probe_engine_dns SOURCE ${CMAKE_CURRENT_LIST_DIR}/probe_engine_dns_fuzz.cpp LIBS cpe_agent)

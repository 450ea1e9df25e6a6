# The DNS probe method: a server's reply matched to the cycle's queries and its answers read.
qn_fuzz_target(probe_engine_dns_reply SOURCE ${CMAKE_CURRENT_LIST_DIR}/probe_engine_dns_reply_fuzz.cpp LIBS cpe_agent)

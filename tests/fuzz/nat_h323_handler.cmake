# The H.323 gateway's RAS handler over arbitrary UDP payloads and its TPKT splitter with
# address rewriting over arbitrary TCP payloads, on a translated flow.
qn_fuzz_target(nat_h323_handler SOURCE ${CMAKE_CURRENT_LIST_DIR}/nat_h323_handler_fuzz.cpp LIBS qnconn)

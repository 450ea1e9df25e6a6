# The FTP and SIP gateways, the SIP proxy and the SIP fragment test over arbitrary payloads and
# tail rooms on one translated control connection.
qn_fuzz_target(nat_alg_payload SOURCE ${CMAKE_CURRENT_LIST_DIR}/nat_alg_payload_fuzz.cpp LIBS qnconn)

# The access names' DNS analysis over arbitrary messages: the validity check, then the request and
# the reply analysis of the same bytes.
qn_fuzz_target(dns_analysis SOURCE ${CMAKE_CURRENT_LIST_DIR}/dns_analysis_fuzz.cpp LIBS qnconn)

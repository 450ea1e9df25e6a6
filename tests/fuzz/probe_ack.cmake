# The create-job acknowledgement, read from a stream that the fuzzer's bytes feed and then close.
qn_fuzz_target(probe_ack SOURCE ${CMAKE_CURRENT_LIST_DIR}/probe_ack_fuzz.cpp LIBS cpe_agent)

# The envelope of every controller frame, decoded from arbitrary bytes.
qn_fuzz_target(payload_type SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/payload_type_fuzz.cpp LIBS cpe_agent)

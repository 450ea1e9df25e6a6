# The reader of the text form, against the test schema's top message and the envelope.
include(${CMAKE_SOURCE_DIR}/tests/cpe-agent/text_form_proto.cmake)
qn_fuzz_target(text_parse SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/text_parse.cpp LIBS cpe_agent text_form_test_proto)

# The test-only schema of the text form tests, compiled by protoc-c into a small library that
# the unit tests and the text_parse fuzz entry point share.
if(NOT TARGET text_form_test_proto)
  set(out ${CMAKE_BINARY_DIR}/tests/text_form_proto)
  file(MAKE_DIRECTORY ${out})
  add_custom_command(
    OUTPUT ${out}/text_form_test.pb-c.c ${out}/text_form_test.pb-c.h
    COMMAND ${PROTOC_C} --c_out=${out} --proto_path=${CMAKE_SOURCE_DIR}/tests/cpe-agent text_form_test.proto
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/cpe-agent/text_form_test.proto
    COMMENT "protoc-c text_form_test.proto")
  add_library(text_form_test_proto STATIC ${out}/text_form_test.pb-c.c)
  target_include_directories(text_form_test_proto PUBLIC ${out})
  target_link_libraries(text_form_test_proto PUBLIC PkgConfig::PROTOBUFC)
endif()

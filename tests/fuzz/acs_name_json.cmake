# The JSON text of an access name (a downloaded access unit or a stored row), from arbitrary bytes.
qn_fuzz_target(acs_name_json SOURCE ${CMAKE_CURRENT_LIST_DIR}/acs_name_json_fuzz.cpp LIBS cpe_agent)

# A rule record's JSON text (the default policy file's entries) from arbitrary bytes.
qn_fuzz_target(rule_json SOURCE ${CMAKE_CURRENT_LIST_DIR}/rule_json_fuzz.cpp LIBS cpe_agent)

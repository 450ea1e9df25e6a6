# engine.conf as the agent loads it, and one engine parameter's JSON text, from arbitrary bytes.
qn_fuzz_target(engine_conf SOURCE ${CMAKE_CURRENT_LIST_DIR}/engine_conf_fuzz.cpp LIBS cpe_agent)

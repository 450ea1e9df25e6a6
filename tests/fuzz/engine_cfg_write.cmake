# The engine's configuration text writes (numbered commands and "name value" lines) and reads.
qn_fuzz_target(engine_cfg_write SOURCE ${CMAKE_CURRENT_LIST_DIR}/engine_cfg_write_fuzz.cpp LIBS engine)

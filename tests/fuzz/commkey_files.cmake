# The communication-key group file and key files as the agent reads them, from arbitrary bytes.
qn_fuzz_target(commkey_files SOURCE ${CMAKE_CURRENT_LIST_DIR}/commkey_files_fuzz.cpp LIBS cpe_agent)

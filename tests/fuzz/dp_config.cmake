# Dispatch module 3's requests (flow and rule listings, rule text writes, LAN counts).
qn_fuzz_target(dp_config SOURCE ${CMAKE_CURRENT_LIST_DIR}/dp_config_fuzz.cpp LIBS qnconn)

# The tunnel SYN option walk over arbitrary TCP headers.
qn_fuzz_target(ltt_syn_options SOURCE ${CMAKE_CURRENT_LIST_DIR}/ltt_syn_options_fuzz.cpp LIBS engine)

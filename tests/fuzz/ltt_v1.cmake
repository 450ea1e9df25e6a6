# LAN datagrams of arbitrary bytes sent into an established version 1 tunnel, or starting one.
qn_fuzz_target(ltt_v1 SOURCE ${CMAKE_CURRENT_LIST_DIR}/ltt_v1_fuzz.cpp LIBS engine)

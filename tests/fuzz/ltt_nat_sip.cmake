# The SIP rewrite for tunnel NAT on arbitrary datagrams and buffer room.
qn_fuzz_target(ltt_nat_sip SOURCE ${CMAKE_CURRENT_LIST_DIR}/ltt_nat_sip_fuzz.cpp LIBS engine)

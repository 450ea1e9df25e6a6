# The command client's readers of the datapath's listings, flow lines and LAN count replies.
qn_fuzz_target(rtc_policy_text SOURCE ${CMAKE_CURRENT_LIST_DIR}/rtc_policy_text_fuzz.cpp LIBS librtc)

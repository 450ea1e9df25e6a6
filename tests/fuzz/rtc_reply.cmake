# Datapath replies as the runtime-configuration client's link and connection reads parse them.
qn_fuzz_target(rtc_reply SOURCE ${CMAKE_CURRENT_LIST_DIR}/rtc_reply_fuzz.cpp LIBS librtc tessel)

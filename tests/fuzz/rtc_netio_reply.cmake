# Datapath replies as the runtime-configuration client's interface, LAN and WAN reads parse them.
qn_fuzz_target(rtc_netio_reply SOURCE ${CMAKE_CURRENT_LIST_DIR}/rtc_netio_reply_fuzz.cpp LIBS librtc tessel)

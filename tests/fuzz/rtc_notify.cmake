qn_fuzz_target(rtc_notify SOURCE ${CMAKE_CURRENT_LIST_DIR}/rtc_notify_fuzz.cpp LIBS librtc)

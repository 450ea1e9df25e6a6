# The command client's rule statistics reply handler and its two engine-information readers.
qn_fuzz_target(rtc_engine_text SOURCE ${CMAKE_CURRENT_LIST_DIR}/rtc_engine_text_fuzz.cpp LIBS librtc tessel)

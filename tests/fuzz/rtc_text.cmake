# The command client's readers of datapath texts: set entry lists, set differences, the tunnel
# dump, the settings text's load time and the /proc tunnel table and cmd file.
qn_fuzz_target(rtc_text SOURCE ${CMAKE_CURRENT_LIST_DIR}/rtc_text_fuzz.cpp LIBS librtc tessel)

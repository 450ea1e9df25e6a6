# The probe client's reply handling: DNS answers (with the name reader) and ICMP echo replies.
qn_fuzz_target(probe_reply SOURCE ${CMAKE_CURRENT_LIST_DIR}/probe_reply_fuzz.cpp LIBS cpe_agent)

# The controller's communication-key notification and key-info task, converted to group records.
qn_fuzz_target(commkey_notify SOURCE ${CMAKE_CURRENT_LIST_DIR}/commkey_notify_fuzz.cpp LIBS cpe_agent)

# Bytes from a control-socket peer, served by the real server code over a socket pair.
qn_fuzz_target(ctrl_frame SOURCE ${CMAKE_CURRENT_LIST_DIR}/ctrl_frame_fuzz.cpp LIBS service)

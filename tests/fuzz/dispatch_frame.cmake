qn_fuzz_target(dispatch_frame SOURCE ${CMAKE_CURRENT_LIST_DIR}/dispatch_frame.cpp LIBS tessel)

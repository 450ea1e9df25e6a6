qn_fuzz_target(sock_diag_reply SOURCE ${CMAKE_CURRENT_LIST_DIR}/sock_diag_reply.cpp LIBS tessel)

# Dispatch module 9's text commands (rate limits).
qn_fuzz_target(ratelimit_cmd SOURCE ${CMAKE_CURRENT_LIST_DIR}/ratelimit_cmd.cpp LIBS qnconn)

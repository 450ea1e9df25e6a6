# The NETIO text converters.
qn_fuzz_target(netio_convert SOURCE ${CMAKE_CURRENT_LIST_DIR}/netio_convert.cpp LIBS qnconn)

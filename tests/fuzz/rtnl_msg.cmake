# rtnetlink route, link and neighbour messages and dump answers as the client parses them.
qn_fuzz_target(rtnl_msg SOURCE ${CMAKE_CURRENT_LIST_DIR}/rtnl_msg_fuzz.cpp LIBS librtc tessel)

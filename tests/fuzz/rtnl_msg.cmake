# rtnetlink route and link messages as the netlink monitor and the route dump parse them.
qn_fuzz_target(rtnl_msg SOURCE ${CMAKE_CURRENT_LIST_DIR}/rtnl_msg_fuzz.cpp LIBS cpe_agent)

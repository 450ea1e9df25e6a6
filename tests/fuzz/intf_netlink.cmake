qn_fuzz_target(intf_netlink SOURCE ${CMAKE_CURRENT_LIST_DIR}/intf_netlink_fuzz.cpp LIBS service)

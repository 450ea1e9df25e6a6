# The controller's tunnel, link, link address and path change messages into the datapath's records.
qn_fuzz_target(conn_link_conf SOURCE ${CMAKE_CURRENT_LIST_DIR}/conn_link_conf_fuzz.cpp LIBS cpe_agent)

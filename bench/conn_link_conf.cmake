# TunnelRttItem and LinkItem conversions into the datapath's records beside unpacking the items.
qn_benchmark(conn_link_conf SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/conn_link_conf_bench.cpp LIBS cpe_agent)

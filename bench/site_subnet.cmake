# A peer site's all reply of 10,000 prefixes through the PeerSubnet worker beside one "ipset
# restore" of the same prefixes and beside one dispatch request per prefix; a driver that needs
# root and makes its own network namespace.
qn_benchmark(site_subnet SOURCES ${CMAKE_CURRENT_LIST_DIR}/site_subnet_bench.cpp LIBS cpe_agent qnconn)

# A 100000-entry filterConfig.conf from file to the kernel set (the agent's reader and
# conversion, then the datapath's IMC 23 handler) beside one "ipset restore" of the same
# entries; a driver that needs root and makes its own network namespace.
qn_benchmark(agent_ipfilter SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_ipfilter_bench.cpp LIBS cpe_agent qnconn)

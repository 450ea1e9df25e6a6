# The agent's fill of one access name over IMC module 6 in batches, against one request per
# entry, both answered by the datapath's own handler in the same process.
qn_benchmark(acs_fill SOURCES ${CMAKE_CURRENT_LIST_DIR}/acs_fill_bench.cpp LIBS cpe_agent qnconn)
